#pragma once
// The framework plugin calls the web UI may make ("plugin:<name>|<command>"), after the permission check
// of window "main": window actions, dialogs, the opener, the application's facts, deep links, the process
// restart, the updater and the managed-video address.
#include "platform/desktop/desktop.hpp"

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace mz::shell {

struct PluginContext {
    std::string version;
    std::string product_name;
    std::string identifier;
    // Links of this launch's command line (cold start), then the latest forwarded one.
    std::vector<std::string> current_links;
    // Runs the stop sequence, then replaces the process with a fresh start of the same program.
    std::function<void()> restart;
    // The updater's operations; answer JSON text or an error text.
    std::function<void(std::string command, const nlohmann::json& args, desktop::CallResponder)> updater;
};

// JSON text of a value holding texts that came from outside (command-line links, file names), which may
// hold invalid UTF-8: U+FFFD takes the place of those bytes instead of the dump failing.
std::string dump_outside_text(const nlohmann::json& value);

// Answers one permitted plugin call.
void handle_plugin_call(desktop::Desktop& desktop, PluginContext& context, const std::string& key, const nlohmann::json& args,
    desktop::CallResponder reply);

// Routes one bridge message: plugin calls through the permission table, everything else through the
// desktop command table. `command` answers a desktop command, or nothing when the name is unknown.
void route_call(desktop::Desktop& desktop, PluginContext& context, const std::string& message_json,
    const std::function<std::optional<desktop::CallAnswer>(std::string_view name, std::optional<std::string_view> args)>& command,
    desktop::CallResponder reply);

} // namespace mz::shell
