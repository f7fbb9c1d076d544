#pragma once
// The bridge's message router as one plain function: a message in, the answer out. Nothing stands behind
// it (no window, dialogs cancelled, every desktop command unknown), so it suits feeding arbitrary input.
#include "fakes/desktop_fake.hpp"
#include "shell/plugins.hpp"

namespace mz::fakes {

inline desktop::CallAnswer route_bridge_message(const std::string& message_json)
{
    FakeDesktop d;
    d.picked.reset();
    shell::PluginContext context;
    context.version = "0.0.0";
    desktop::CallAnswer answer { false, "" };
    shell::route_call(
        d, context, message_json,
        [](std::string_view, std::optional<std::string_view>) { return std::optional<desktop::CallAnswer> {}; },
        [&](desktop::CallAnswer a) { answer = std::move(a); });
    return answer;
}

} // namespace mz::fakes
