/*
 * Routes one message from the web page's bridge. route_call wraps the work so that exactly one
 * answer is sent and no exception leaves the GTK callback. route_checked then parses and validates
 * the JSON message. Names starting with plugin: go through the permission check to
 * handle_plugin_call, and all other names go to the supplied command function. Each answer is a
 * CallAnswer pair of a success flag and JSON text, and every error is a JSON string. Plugin calls
 * are answered from the Desktop, from the PluginContext the shell fills, or from its updater
 * callback.
 */
#include "shell/plugins.hpp"

#include "app_config/permissions.hpp"
#include "lib/command_dispatcher.hpp"
#include "lib/json_input.hpp"
#include "lib/native_log.hpp"
#include "lib/text.hpp"
#include "shell/test_hooks.hpp"

#include <exception>
#include <memory>
#include <utility>

namespace mz::shell {

using desktop::CallAnswer;
using nlohmann::json;

// Dumps compactly (indent -1) with ensure_ascii off. The replace handler puts U+FFFD in place of
// invalid UTF-8 bytes instead of throwing.
std::string dump_outside_text(const json& value)
{
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

std::string dump(const json& value)
{
    return dump_outside_text(value);
}

CallAnswer ok(const json& value)
{
    return { true, dump(value) };
}

// The payload is the text as a JSON string, so the page receives, for example, "failed to open
// url" with its quotes.
CallAnswer error(std::string_view text)
{
    return { false, dump(json(std::string(text))) };
}

// A chosen path is handed back only when it is valid UTF-8: the page could not name it otherwise, and a
// lossy copy would point somewhere else.
CallAnswer chosen_path(const std::optional<std::string>& path)
{
    if (!path)
        return ok(nullptr);
    // Comparing the path with its repaired copy detects invalid bytes. The message shows the
    // repaired form.
    if (replace_invalid_utf8(*path) != *path)
        return error("the chosen path cannot be used: its name is not valid UTF-8 (" + replace_invalid_utf8(*path) + ")");
    return ok(*path);
}

std::optional<std::string> string_arg(const json& args, const char* key)
{
    // A non-object, a missing key and a non-string value all give nothing, so callers treat the
    // three alike.
    if (args.is_object() && args.contains(key) && args[key].is_string())
        return args[key].get<std::string>();
    return std::nullopt;
}

} // namespace

void handle_plugin_call(desktop::Desktop& d, PluginContext& context, const std::string& key, const json& args,
    desktop::CallResponder reply)
{
    // Window actions the UI's own frame needs.
    if (key == "plugin:window|show")
        return d.show_main(), reply(ok(nullptr));
    if (key == "plugin:window|set_focus")
        return d.focus_main(), reply(ok(nullptr));
    if (key == "plugin:window|minimize")
        return d.minimize_main(), reply(ok(nullptr));
    if (key == "plugin:window|toggle_maximize" || key == "plugin:window|internal_toggle_maximize")
        return d.toggle_maximize_main(), reply(ok(nullptr));
    // Close answers first and only then closes the window; the other window actions act first and
    // answer afterwards.
    if (key == "plugin:window|close")
        return reply(ok(nullptr)), d.close_main();
    if (key == "plugin:window|start_dragging")
        return d.start_dragging_main(), reply(ok(nullptr));
    if (key == "plugin:window|is_maximized")
        return reply(ok(d.main_maximized()));
    if (key == "plugin:window|is_visible")
        return reply(ok(d.main_visible()));

    if (key == "plugin:app|version")
        return reply(ok(context.version));
    if (key == "plugin:app|name")
        return reply(ok(context.product_name));
    if (key == "plugin:app|identifier")
        return reply(ok(context.identifier));

    if (key == "plugin:deep-link|get_current")
        return reply(context.current_links.empty() ? ok(nullptr) : ok(context.current_links));

    if (key == "plugin:media|base_url") {
        auto url = d.media_base_url();
        // An empty base URL is reported as the managed video server being unavailable.
        return reply(url.empty() ? error("managed video server is unavailable") : ok(url));
    }

    if (key == "plugin:opener|open_url") {
        auto url = string_arg(args, "url");
        if (!url)
            return reply(error("invalid args `url` for command `open_url`: missing required key url"));
        // Checked with opener_url_allowed before any handler starts, so a refused URL never
        // reaches open_url.
        if (!app_config::opener_url_allowed(*url))
            return reply(error("Not allowed to open url " + *url));
        return reply(d.open_url(*url) ? ok(nullptr) : error("failed to open url"));
    }

    if (key == "plugin:dialog|open" || key == "plugin:dialog|save") {
        // Options may be nested under "options" or sent at the top level of args; either way the
        // title defaults to empty.
        const json& options = args.is_object() && args.contains("options") ? args["options"] : args;
        auto title = string_arg(options, "title").value_or("");
        auto done = [reply](std::optional<std::string> path) { reply(chosen_path(path)); };
        // A scripted answer from the test hooks replaces the real dialog but still goes through
        // the same UTF-8 check.
        if (auto scripted = scripted_dialog_answer())
            return done(std::move(*scripted));
        if (key == "plugin:dialog|open")
            return d.pick_folder(title, std::move(done));
        auto suggested = string_arg(options, "defaultPath").value_or("");
        auto slash = suggested.find_last_of('/');
        // Only the file-name part of defaultPath is suggested. For example, /home/u/clip.mp4
        // becomes clip.mp4, and a value with no slash is used whole.
        return d.save_file(title, slash == std::string::npos ? suggested : suggested.substr(slash + 1), std::move(done));
    }

    if (key == "plugin:process|restart") {
        // The answer goes out before the restart is posted to the main loop. Without a restart
        // function, the call still succeeds and nothing else happens.
        reply(ok(nullptr));
        if (context.restart)
            d.post(context.restart);
        return;
    }

    if (key.starts_with("plugin:updater|") && context.updater)
        return context.updater(key.substr(15), args, std::move(reply));

    reply(error(key + " is not available on this platform"));
}

namespace {

void route_checked(desktop::Desktop& d, PluginContext& context, const std::string& message_json,
    const std::function<std::optional<CallAnswer>(std::string_view, std::optional<std::string_view>)>& command,
    desktop::CallResponder reply)
{
    auto parsed = parse_outside_json(message_json);
    // Only a too-deep parse error is reported by name. Any other parse failure leaves a null
    // value, which fails the object check below with the generic message.
    if (!parsed && parsed.error() == JsonInputError::TooDeep)
        return reply(error("malformed command message: " + json_input_error_text(parsed.error())));
    json message = parsed ? std::move(*parsed) : json();
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string())
        return reply(error("malformed command message"));
    std::string name = message["cmd"];
    if (message.contains("bytes") && !message["bytes"].is_boolean())
        return reply(error("malformed command message"));
    // When "bytes" is true, the command gets no argument text (nullopt) instead of the dumped
    // args.
    bool bytes = message.contains("bytes") && message["bytes"].get<bool>();
    // Missing args default to an empty object, so a command receives the text {}.
    json args = message.contains("args") ? message["args"] : json::object();

    if (name.starts_with("plugin:")) {
        // The bridge only ever runs in window "main" on the application's own origin.
        if (auto allowed = app_config::check_plugin_command(name, "main", true); !allowed)
            return reply(error(allowed.error()));
        return handle_plugin_call(d, context, name, args, std::move(reply));
    }
    std::string args_text = args.dump();
    auto answer = command(name, bytes ? std::nullopt : std::optional<std::string_view>(args_text));
    // Nothing from the command function means the name is unknown, and the not-found text is sent.
    if (!answer)
        return reply(error(command_not_found_text(name)));
    reply(std::move(*answer));
}

} // namespace

void route_call(desktop::Desktop& d, PluginContext& context, const std::string& message_json,
    const std::function<std::optional<CallAnswer>(std::string_view, std::optional<std::string_view>)>& command,
    desktop::CallResponder reply)
{
    // The page's message crosses into GTK's callback here: nothing may escape, and the page gets exactly
    // one answer even when a handler fails after answering.
    auto answered = std::make_shared<bool>(false);
    // The flag is shared, so every copy of once sees the first answer; any later answer is
    // dropped.
    desktop::CallResponder once = [answered, reply = std::move(reply)](CallAnswer a) {
        if (!std::exchange(*answered, true))
            reply(std::move(a));
    };
    try {
        // If a handler has already replied and then throws, the failure is logged but not sent,
        // because once drops the second answer.
        route_checked(d, context, message_json, command, once);
    } catch (const std::exception& e) {
        append_native_log(std::string("[bridge] command failed: ") + e.what());
        once(error(std::string("command failed: ") + e.what()));
    } catch (...) {
        append_native_log("[bridge] command failed");
        once(error("command failed"));
    }
}

} // namespace mz::shell
