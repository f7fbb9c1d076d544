// The real window under Xvfb: the page loads from the app origin, the bridge carries commands and events
// both ways, and navigation never leaves the application.
#include "platform/desktop/desktop.hpp"

#include "fakes/private_xvfb.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace mz::desktop;

// A private Xvfb: the shared display of a busy test run can refuse a new connection.
const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new mz::fakes::PrivateDisplayEnvironment("1280x1024x24"));

constexpr const char* kPage = R"HTML(<!DOCTYPE html><html><body><script>
(async () => {
  const ipc = window.__MZ_IPC__;
  const seen = [];
  await ipc.listen('test://event', (e) => seen.push(e.payload));
  const echoed = await ipc.invoke('echo', { text: 'héllo "quoted"' });
  let refused = null;
  try { await ipc.invoke('fail', {}); } catch (error) { refused = error; }
  await ipc.invoke('emit', {});
  await new Promise((r) => setTimeout(r, 50));
  await ipc.invoke('done', { echoed, refused, seen, hasIpcInFrame: typeof window.__MZ_IPC__ });
})();
</script></body></html>)HTML";

TEST(Desktop, PageAndBridgeRoundTrip)
{
    nlohmann::json done;
    std::vector<std::string> commands;
    Hooks hooks;
    hooks.setup = [](Desktop&) -> std::optional<std::string> { return std::nullopt; };
    hooks.page = [](std::string_view) { return PageResponse { 200, "text/html", std::nullopt, kPage }; };
    hooks.call = [&](Desktop& desktop, std::string message, CallResponder reply) {
        auto m = nlohmann::json::parse(message);
        std::string cmd = m["cmd"];
        commands.push_back(cmd);
        if (cmd == "echo")
            reply({ true, m["args"]["text"].dump() });
        else if (cmd == "fail")
            reply({ false, "\"nope\"" });
        else if (cmd == "emit") {
            desktop.emit("test://event", R"({"n":1,"s":"</script>"})");
            reply({ true, "null" });
        } else if (cmd == "done") {
            done = m["args"];
            reply({ true, "null" });
            desktop.quit();
        }
    };
    RunOptions options;
    options.application_id = "com.mirelozandit.desktop.test" + std::to_string(::getpid());
    options.window.title = "test";
    char arg0[] = "desktop_tests";
    char* argv[] = { arg0, nullptr };
    options.argc = 1;
    options.argv = argv;
    // A stuck page must not hang the test run.
    g_timeout_add_seconds(60, [](gpointer) -> gboolean { std::abort(); }, nullptr);
    EXPECT_EQ(run_desktop(std::move(options), std::move(hooks)), 0);
    EXPECT_EQ(commands, (std::vector<std::string> { "echo", "fail", "emit", "done" }));
    EXPECT_EQ(done["echoed"], "héllo \"quoted\"");
    EXPECT_EQ(done["refused"], "nope");
    ASSERT_EQ(done["seen"].size(), 1u);
    EXPECT_EQ(done["seen"][0]["s"], "</script>");
}

} // namespace
