#include "shell/plugins.hpp"

#include <gtest/gtest.h>

namespace mz::shell {
namespace {

class FakeDesktop final : public desktop::Desktop {
public:
    void show_main() override { calls.push_back("show"); }
    void hide_main() override { calls.push_back("hide"); }
    void focus_main() override { calls.push_back("focus"); }
    bool main_visible() override { return true; }
    void minimize_main() override { calls.push_back("minimize"); }
    void toggle_maximize_main() override { calls.push_back("toggle_maximize"); }
    bool main_maximized() override { return false; }
    void close_main() override { calls.push_back("close"); }
    void start_dragging_main() override { calls.push_back("drag"); }
    void emit(std::string_view, std::string) override { }
    void post(std::function<void()> task) override { task(); }
    std::string media_base_url() override { return "http://127.0.0.1:5000/token"; }
    void pick_folder(std::string, std::function<void(std::optional<std::string>)> done) override { done(std::string("/picked")); }
    void save_file(std::string, std::string name, std::function<void(std::optional<std::string>)> done) override
    {
        calls.push_back("save:" + name);
        done(std::nullopt);
    }
    bool open_url(const std::string& url) override
    {
        calls.push_back("open:" + url);
        return true;
    }
    void quit() override { }
    std::vector<std::string> calls;
};

struct Routed {
    desktop::CallAnswer answer;
    std::vector<std::string> calls;
    std::vector<std::string> commands;
};

Routed route(const std::string& message)
{
    FakeDesktop d;
    PluginContext context;
    context.version = "1.4.21";
    Routed out;
    route_call(d, context, message, [&](std::string_view name, std::optional<std::string_view> args) -> std::optional<desktop::CallAnswer> {
        out.commands.push_back(std::string(name) + (args ? " " + std::string(*args) : " <bytes>"));
        if (name == "desktop_runtime_connection")
            return desktop::CallAnswer { false, "\"runtime.starting\"" };
        return std::nullopt;
    }, [&](desktop::CallAnswer a) { out.answer = std::move(a); });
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
    const Case cases[] = {
        { R"({"cmd":"plugin:window|set_size","args":{}})", false, R"("Command plugin:window|set_size not allowed by ACL")" },
        { R"({"cmd":"plugin:process|exit","args":{}})", false, R"("Command plugin:process|exit not allowed by ACL")" },
        { R"({"cmd":"plugin:window|show","args":{}})", true, "null" },
        { R"({"cmd":"plugin:app|version"})", true, R"("1.4.21")" },
        { R"({"cmd":"plugin:media|base_url","args":{}})", true, R"("http://127.0.0.1:5000/token")" },
        { R"({"cmd":"plugin:opener|open_url","args":{"url":"steam://run/824270"}})", true, "null" },
        { R"({"cmd":"plugin:opener|open_url","args":{"url":"file:///etc/passwd"}})", false, R"("Not allowed to open url file:///etc/passwd")" },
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
    EXPECT_EQ(route(R"({"cmd":"plugin:opener|open_url","args":{"url":"file:///x"}})").calls.size(), 0u);
    EXPECT_EQ(route(R"({"cmd":"plugin:dialog|save","args":{"options":{"defaultPath":"/tmp/diag.json"}}})").calls,
        std::vector<std::string> { "save:diag.json" });
}

TEST(PluginRouting, ABytesPayloadReachesTheDispatcherWithoutArguments)
{
    auto r = route(R"({"cmd":"desktop_append_frontend_log","bytes":true})");
    ASSERT_EQ(r.commands.size(), 1u);
    EXPECT_EQ(r.commands[0], "desktop_append_frontend_log <bytes>");
}

} // namespace
} // namespace mz::shell
