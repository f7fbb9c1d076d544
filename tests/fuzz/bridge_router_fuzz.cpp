// The bridge's message router over any message the page can post: exactly one answer, always JSON,
// and a desktop command is handed on with its arguments as JSON text.
#include "fuzz_support.hpp"

#include "fakes/desktop_fake.hpp"
#include "shell/plugins.hpp"

#include <nlohmann/json.hpp>

MZ_FUZZ_SEEDS({ R"({"cmd":"plugin:app|version"})", R"({"cmd":"plugin:app|version","bytes":[]})", R"({"cmd":"plugin:deep-link|get_current"})",
    R"({"cmd":"plugin:dialog|save","args":{"options":{"defaultPath":"/tmp/diag.json"}}})", R"({"cmd":"plugin:dialog|open","args":{"options":"x"}})",
    R"({"cmd":"plugin:opener|open_url","args":{"url":"steam://run/824270"}})", R"({"cmd":"plugin:opener|open_url","args":{"url":"file:///x"}})",
    R"({"cmd":"plugin:window|show","bytes":{}})", R"({"cmd":"plugin:process|restart"})", R"({"cmd":"plugin:updater|check","args":{}})",
    R"({"cmd":"desktop_runtime_connection","args":{"a":[1,"\u00e9"]}})", R"({"cmd":"desktop_append_frontend_log","bytes":true})", R"({"nope":1})" })

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    mz::fakes::FakeDesktop desktop;
    desktop.picked.reset();
    mz::shell::PluginContext context;
    context.version = "0.0.0";
    context.current_links = { "mirelozandit://auth/callback?ticket=\xC3" };
    int restarts = 0;
    context.restart = [&] { ++restarts; };
    context.updater = [](std::string, const nlohmann::json& args, mz::desktop::CallResponder reply) { reply({ true, args.dump() }); };

    std::string handed_on;
    int answers = 0;
    mz::desktop::CallAnswer answer;
    mz::shell::route_call(desktop, context, std::string(mz::fuzz::text(data, size)),
        [&](std::string_view, std::optional<std::string_view> args) {
            handed_on = args ? std::string(*args) : "null";
            return std::optional<mz::desktop::CallAnswer> {};
        },
        [&](mz::desktop::CallAnswer a) {
            ++answers;
            answer = std::move(a);
        });
    mz::fuzz::check(answers == 1);
    mz::fuzz::check(nlohmann::json::accept(answer.json));
    mz::fuzz::check(handed_on.empty() || nlohmann::json::accept(handed_on));
    mz::fuzz::check(restarts <= 1);
    return 0;
}
