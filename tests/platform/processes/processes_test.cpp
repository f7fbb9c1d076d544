#include "platform/processes/processes.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace mz::platform {
namespace {

TEST(ProcessNames, TakeTheLastComponentOfEitherSeparator)
{
    struct Case {
        const char* argv0;
        const char* name;
    };
    for (auto c : { Case { "/usr/bin/sleep", "sleep" },
             Case { "Z:\\games\\FPSAimTrainer\\Binaries\\Win64\\FPSAimTrainer-Win64-Shipping.exe", "FPSAimTrainer-Win64-Shipping.exe" },
             Case { "C:/mixed\\path/Game.exe", "Game.exe" }, Case { "plain", "plain" }, Case { "trailing/", "" } }) {
        EXPECT_EQ(process_image_name(c.argv0), c.name) << c.argv0;
    }
}

TEST(ProcessNames, MatchIgnoringAsciiCaseOnly)
{
    EXPECT_TRUE(process_name_matches("fpsaimtrainer.EXE", "FPSAimTrainer.exe"));
    EXPECT_FALSE(process_name_matches("FPSAimTrainer.exe ", "FPSAimTrainer.exe"));
    EXPECT_FALSE(process_name_matches("FPSAimTrainer.exf", "FPSAimTrainer.exe"));
    EXPECT_FALSE(process_name_matches("\xc3\x89", "\xc3\xa9")) << "no case folding beyond ASCII";
}

TEST(ProcessLister, FindsThisProcessUnderItsImageName)
{
    auto processes = system_process_lister().list();
    ASSERT_TRUE(processes) << processes.error().text();
    bool found = false;
    for (const auto& p : *processes)
        found = found || (p.pid == ::getpid() && p.name == "platform_processes_tests");
    EXPECT_TRUE(found);
}

} // namespace
} // namespace mz::platform
