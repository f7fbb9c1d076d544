/*
 * Checks `route_call`, which takes a JSON command message from the front end, checks plugin
 * commands against a permission table, answers some of them from `PluginContext` and the desktop,
 * and hands the rest to a dispatcher callback. The `route` helper wires up a `FakeDesktop`, a
 * context and two callbacks. Its dispatcher records every command, answers one name, throws for
 * another and declines the rest. Its answer callback must run exactly once per message. The cases
 * cover allowed and refused plugin calls, malformed and deeply nested messages, and text that is
 * not UTF-8. Each of these must end in an answer, never in a crash.
 */
#include "fakes/bridge_router.hpp"
#include "fakes/hostile_json.hpp"
#include "shell/plugins.hpp"

#include <gtest/gtest.h>

namespace mz::shell {
namespace {

using fakes::FakeDesktop;

// Collects one message's answer, the fake desktop's calls and the commands the dispatcher saw.
struct Routed {
    desktop::CallAnswer answer;
    std::vector<std::string> calls;
    std::vector<std::string> commands;
};

// `picked` is the path the fake dialog returns, and `links` are the deep links the context reports
// as current.
Routed route(const std::string& message, std::optional<std::string> picked = std::string("/picked"),
    std::vector<std::string> links = {})
{
    FakeDesktop d;
    d.picked = std::move(picked);
    PluginContext context;
    context.version = "1.4.21";
    context.current_links = std::move(links);
    Routed out;
    int answers = 0;
    route_call(
        d, context, message,
        [&](std::string_view name, std::optional<std::string_view> args) -> std::optional<desktop::CallAnswer> {
            // Each command is recorded as its name plus the raw argument text, or "<bytes>" when
            // it came without arguments.
            out.commands.push_back(std::string(name) + (args ? " " + std::string(*args) : " <bytes>"));
            if (name == "desktop_runtime_connection")
                return desktop::CallAnswer { false, "\"runtime.starting\"" };
            if (name == "desktop_failing")
                throw std::runtime_error("disk on fire");
            // Declining a name makes `route_call` answer "Command ... not found", and names are
            // matched case-sensitively.
            return std::nullopt;
        },
        [&](desktop::CallAnswer a) {
            ++answers;
            out.answer = std::move(a);
        });
    // A missing or repeated answer fails here.
    EXPECT_EQ(answers, 1) << message;
    out.calls = d.calls;
    return out;
}

TEST(PluginRouting, PluginCallsPassThePermissionTableAndCommandsTheDispatcher)
{
    struct Case {
        const char* message;
        bool ok;
        const char* json;
    };
    // Window resizing and process exit are refused by the permission table. `open_url` lets
    // `steam:` through but refuses `file:`. A directory dialog returns the picked path.
    const Case cases[] = {
        { R"({"cmd":"plugin:window|set_size","args":{}})", false, R"("Command plugin:window|set_size not allowed by ACL")" },
        { R"({"cmd":"plugin:process|exit","args":{}})", false, R"("Command plugin:process|exit not allowed by ACL")" },
        { R"({"cmd":"plugin:window|show","args":{}})", true, "null" },
        { R"({"cmd":"plugin:app|version"})", true, R"("1.4.21")" },
        { R"({"cmd":"plugin:media|base_url","args":{}})", true, R"("http://127.0.0.1:5000/token")" },
        { R"({"cmd":"plugin:opener|open_url","args":{"url":"steam://run/824270"}})", true, "null" },
        { R"({"cmd":"plugin:opener|open_url","args":{"url":"file:///etc/passwd"}})", false,
            R"("Not allowed to open url file:///etc/passwd")" },
        { R"({"cmd":"plugin:dialog|open","args":{"options":{"directory":true}}})", true, R"("/picked")" },
        { R"({"cmd":"plugin:dialog|save","args":{"options":{"defaultPath":"/tmp/diag.json"}}})", true, "null" },
        { R"({"cmd":"desktop_runtime_connection","args":{}})", false, R"("runtime.starting")" },
        { R"({"cmd":"Desktop_runtime_connection","args":{}})", false, R"("Command Desktop_runtime_connection not found")" },
        { R"({"nope":1})", false, R"("malformed command message")" },
    };
    for (const auto& c : cases) {
        auto r = route(c.message);
        EXPECT_EQ(r.answer.ok, c.ok) << c.message;
        EXPECT_EQ(r.answer.json, c.json) << c.message;
    }
    // A refused URL never reaches the desktop.
    EXPECT_EQ(route(R"({"cmd":"plugin:opener|open_url","args":{"url":"file:///x"}})").calls.size(), 0u);
    // Only the file name of `defaultPath` reaches the save dialog.
    EXPECT_EQ(route(R"({"cmd":"plugin:dialog|save","args":{"options":{"defaultPath":"/tmp/diag.json"}}})").calls,
        std::vector<std::string> { "save:diag.json" });
}

TEST(PluginRouting, ABytesPayloadReachesTheDispatcherWithoutArguments)
{
    auto r = route(R"({"cmd":"desktop_append_frontend_log","bytes":true})");
    ASSERT_EQ(r.commands.size(), 1u);
    EXPECT_EQ(r.commands[0], "desktop_append_frontend_log <bytes>");
}

TEST(PluginRouting, MalformedInputGetsAnErrorAnswerAndNeverEndsTheProgram)
{
    struct Case {
        const char* message;
        std::optional<std::string> picked;
        std::vector<std::string> links;
        bool ok;
        std::string json;
    };
    const std::string bad_name = "/home/p/\xff\xfe"
                                 "clips";
    // `bytes` must be exactly `true`; "yes", 1, null and {} are malformed. A picked path that is
    // not UTF-8 is refused, and its bad bytes are replaced in the error. Options that are not an
    // object, or array arguments, give an ok `null`. Bad bytes in current links are replaced.
    const Case cases[] = {
        { R"({"cmd":"desktop_runtime_connection","bytes":"yes"})", {}, {}, false, R"("malformed command message")" },
        { R"({"cmd":"desktop_runtime_connection","bytes":1})", {}, {}, false, R"("malformed command message")" },
        { R"({"cmd":"desktop_runtime_connection","bytes":null})", {}, {}, false, R"("malformed command message")" },
        { R"({"cmd":"plugin:window|show","bytes":{}})", {}, {}, false, R"("malformed command message")" },
        { R"({"cmd":"plugin:dialog|open","args":{"options":{"directory":true}}})", bad_name, {}, false,
            "\"the chosen path cannot be used: its name is not valid UTF-8 (/home/p/\xef\xbf\xbd\xef\xbf\xbd"
            "clips)\"" },
        { R"({"cmd":"plugin:dialog|open","args":{"options":"x"}})", std::nullopt, {}, true, "null" },
        { R"({"cmd":"plugin:dialog|save","args":[1,2]})", {}, {}, true, "null" },
        { R"({"cmd":"plugin:deep-link|get_current"})", {}, { "mirelo://x\xc3" }, true, "[\"mirelo://x\xef\xbf\xbd\"]" },
        { R"({"cmd":"desktop_failing","args":{}})", {}, {}, false, R"("command failed: disk on fire")" },
        { "not json", {}, {}, false, R"("malformed command message")" },
    };
    for (const auto& c : cases) {
        auto r = route(c.message, c.picked, c.links);
        EXPECT_EQ(r.answer.ok, c.ok) << c.message;
        EXPECT_EQ(r.answer.json, c.json) << c.message;
    }
    // An empty array for `bytes` is malformed too.
    EXPECT_EQ(fakes::route_bridge_message(R"({"cmd":"plugin:app|version","bytes":[]})").json, R"("malformed command message")");
}

TEST(PluginRouting, DeepOrIllFormedMessagesAreRefusedBeforeAnyHandlerRuns)
{
    // Each hostile value goes into both a dispatcher command and a plugin command.
    for (const auto& hostile : fakes::hostile_json_values()) {
        for (const char* name : { "desktop_capture_coordinator_status", "plugin:dialog|save" }) {
            auto r = route(std::string(R"({"cmd":")") + name + R"(","args":)" + hostile.value + "}");
            EXPECT_FALSE(r.answer.ok) << hostile.name;
            EXPECT_EQ(r.answer.json, hostile.too_deep ? R"("malformed command message: JSON nested deeper than 128 levels")" : R"("malformed command message")")
                << hostile.name << " " << name;
            // Neither the dispatcher nor the desktop may run for a refused message.
            EXPECT_TRUE(r.commands.empty() && r.calls.empty()) << hostile.name;
        }
    }
    // The deepest message accepted: its arguments reach the command as they came.
    auto deepest_args = std::string(127, '[') + std::string(127, ']');
    // 127 brackets plus the outer object make 128 levels, which is accepted. The extra bracket
    // below makes 129, which is refused.
    auto r = route(R"({"cmd":"desktop_capture_coordinator_status","args":)" + deepest_args + "}");
    EXPECT_EQ(r.commands, std::vector<std::string> { "desktop_capture_coordinator_status " + deepest_args });
    r = route(R"({"cmd":"desktop_capture_coordinator_status","args":[)" + deepest_args + "]}");
    EXPECT_EQ(r.answer.json, R"("malformed command message: JSON nested deeper than 128 levels")");
}

} // namespace
} // namespace mz::shell
