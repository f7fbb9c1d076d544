// The bridge's message router over any message the page can post: exactly one answer, always JSON,
// and a desktop command is handed on with its arguments as JSON text.
#include "fuzz_support.hpp"

#include "fakes/desktop_fake.hpp"
#include "fakes/hostile_json.hpp"
#include "shell/plugins.hpp"

#include <nlohmann/json.hpp>

namespace {

std::vector<std::string> seeds(std::vector<std::string> messages)
{
    // Deep nesting and ill-formed UTF-8 in a command's and a plugin call's arguments.
    // Shallow enough to fit the fuzzer's input length limit, still far past the nesting limit.
    for (const auto& hostile : mz::fakes::hostile_json_values(600)) {
        messages.push_back(R"({"cmd":"desktop_capture_coordinator_status","args":)" + hostile.value + "}");
        messages.push_back(R"({"cmd":"plugin:updater|check","args":)" + hostile.value + "}");
    }
    return messages;
}

} // namespace

MZ_FUZZ_SEEDS(seeds({ R"({"cmd":"plugin:app|version"})", R"({"cmd":"plugin:app|version","bytes":[]})",
    R"({"cmd":"plugin:deep-link|get_current"})", R"({"cmd":"plugin:dialog|save","args":{"options":{"defaultPath":"/tmp/diag.json"}}})",
    R"({"cmd":"plugin:dialog|open","args":{"options":"x"}})", R"({"cmd":"plugin:opener|open_url","args":{"url":"steam://run/824270"}})",
    R"({"cmd":"plugin:opener|open_url","args":{"url":"file:///x"}})", R"({"cmd":"plugin:window|show","bytes":{}})",
    R"({"cmd":"plugin:process|restart"})", R"({"cmd":"plugin:updater|check","args":{}})",
    R"({"cmd":"desktop_runtime_connection","args":{"a":[1,"\u00e9"]}})", R"({"cmd":"desktop_append_frontend_log","bytes":true})",
    R"({"nope":1})" }))

namespace {

// Routes one message as the page's bridge does and checks the answer: exactly one, always JSON.
void route_and_check(const std::string& message)
{
    mz::fakes::FakeDesktop desktop;
    desktop.picked.reset();
    mz::shell::PluginContext context;
    context.version = "0.0.0";
    context.current_links = { "mirelozandit://auth/callback?ticket=\xC3" };
    int restarts = 0;
    context.restart = [&] { ++restarts; };
    context.updater = [](std::string, const nlohmann::json& args, mz::desktop::CallResponder reply) {
        reply({ true, args.dump() });
    };

    std::string handed_on;
    int answers = 0;
    mz::desktop::CallAnswer answer;
    mz::shell::route_call(
        desktop, context, message,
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
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Once per run, the first input 100,000 levels down in a command's arguments: inputs under the
    // fuzzer's length limit never reach the depth that once overflowed the stack, and past the nesting
    // limit every input meets the same refusal.
    std::string input(mz::fuzz::text(data, size));
    static const bool deep_routed = [&] {
        route_and_check(R"({"cmd":"desktop_capture_coordinator_status","args":)" + std::string(100'000, '[') + input
            + std::string(100'000, ']') + "}");
        return true;
    }();
    (void)deep_routed;
    route_and_check(input);
    return 0;
}
