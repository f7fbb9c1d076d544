// Linked as every installed program is: without the test hooks.
#include "fakes/desktop_fake.hpp"
#include "fakes/temp_dir.hpp"
#include "shell/plugins.hpp"
#include "shell/test_hooks.hpp"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace mz::shell {
namespace {

// The answers file names another path than the one the fake desktop picks, so the answer shows
// which of the two served the dialog.
TEST(TestHooksAbsent, BothVariablesSetStillLeaveTheWindowUndrivenAndTheDialogToTheUser)
{
    fakes::TempDir work;
    auto answers = work / "answers";
    std::ofstream(answers) << "/chosen/by/another/program\n";
    ::setenv("MZ_TEST_AUTOMATION", "1", 1);
    ::setenv("MZ_TEST_DIALOG_ANSWER_FILE", answers.c_str(), 1);
    fakes::FakeDesktop d;
    d.picked = "/picked/by/the/user";
    PluginContext context;
    desktop::CallAnswer answer { false, "" };
    // A directory-open dialog call, routed while both variables are set; the first callback
    // answers nothing of its own.
    route_call(
        d, context, R"({"cmd":"plugin:dialog|open","args":{"options":{"directory":true}}})",
        [](std::string_view, std::optional<std::string_view>) { return std::optional<desktop::CallAnswer> {}; },
        [&](desktop::CallAnswer a) { answer = std::move(a); });
    ::unsetenv("MZ_TEST_AUTOMATION");
    ::unsetenv("MZ_TEST_DIALOG_ANSWER_FILE");
    // Checked after the variables are cleared, yet automation stays off in this build, the dialog
    // answer is the user's pick, and the answers file is left as written.
    EXPECT_FALSE(automation_requested());
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.json, R"("/picked/by/the/user")");
    std::stringstream left;
    left << std::ifstream(answers).rdbuf();
    EXPECT_EQ(left.str(), "/chosen/by/another/program\n");
}

} // namespace
} // namespace mz::shell
