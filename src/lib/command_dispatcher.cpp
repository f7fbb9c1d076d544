/*
 * Answers one desktop command call by testing its name against the eleven known names in turn.
 * Arguments parses the JSON payload once and reads keys by type, turning an absent key, a wrong
 * type or a bytes payload into rejection text. Each branch takes its arguments first and then
 * checks its managed states through CommandBodies::has_state, so a bad argument is reported before
 * a missing state, then hands the values to the body. Successes carry the body's JSON text;
 * rejections carry the error text dumped as one JSON string.
 */
#include "lib/command_dispatcher.hpp"

#include "lib/json_input.hpp"

namespace mz {
namespace {

using nlohmann::json;

// Wraps the rejection text so it has its own type inside std::expected.
struct Rejection {
    std::string text;
};

class Arguments {
public:
    // A call without JSON sets m_bytes, so every lookup rejects. A payload that fails to parse
    // becomes null, so each key reads as absent: required keys give "missing required key",
    // optional ones give their default.
    Arguments(std::string_view command, std::optional<std::string_view> payload)
        : m_command(command)
        , m_bytes(!payload)
    {
        if (payload) {
            m_value = parse_outside_json(*payload).value_or(json());
        }
    }

    // E.g. {"scenarioName": 5} on scenario_open gives "invalid args `scenarioName` for command
    // `scenario_open`: invalid type: integer `5`, expected a string".
    std::expected<std::string, Rejection> string(std::string_view key)
    {
        auto v = lookup(key);
        if (!v)
            return std::unexpected(v.error());
        if (!*v)
            return std::unexpected(missing(key));
        if (!(*v)->is_string())
            return std::unexpected(wrong_type(key, **v, "a string"));
        return (*v)->get<std::string>();
    }

    // Unlike optional_boolean, a null value here is a wrong type: "invalid type: null, expected a
    // boolean".
    std::expected<bool, Rejection> boolean(std::string_view key)
    {
        auto v = lookup(key);
        if (!v)
            return std::unexpected(v.error());
        if (!*v)
            return std::unexpected(missing(key));
        if (!(*v)->is_boolean())
            return std::unexpected(wrong_type(key, **v, "a boolean"));
        return (*v)->get<bool>();
    }

    // Absent and null both give false.
    std::expected<bool, Rejection> optional_boolean(std::string_view key)
    {
        auto v = lookup(key);
        if (!v)
            return std::unexpected(v.error());
        if (!*v || (*v)->is_null())
            return false;
        if (!(*v)->is_boolean())
            return std::unexpected(wrong_type(key, **v, "a boolean"));
        return (*v)->get<bool>();
    }

    // Absent and null both give no value.
    std::expected<std::optional<std::string>, Rejection> optional_string(std::string_view key)
    {
        auto v = lookup(key);
        if (!v)
            return std::unexpected(v.error());
        if (!*v || (*v)->is_null())
            return std::optional<std::string> {};
        if (!(*v)->is_string())
            return std::unexpected(wrong_type(key, **v, "a string"));
        return std::optional<std::string>((*v)->get<std::string>());
    }

private:
    // nullptr: the key is absent. Fails for a bytes payload.
    std::expected<const json*, Rejection> lookup(std::string_view key)
    {
        // Rejects even for optional keys, so a bytes payload fails every command that reads any
        // argument.
        if (m_bytes)
            return std::unexpected(Rejection { prefix(key) + "command " + std::string(m_command) + " expected a value for key "
                + std::string(key) + " but the IPC call used a bytes payload" });
        // A payload that is valid JSON but not an object, such as an array, reads as if every key
        // were absent.
        if (!m_value.is_object())
            return nullptr;
        auto it = m_value.find(key);
        return it == m_value.end() ? nullptr : &*it;
    }

    std::string prefix(std::string_view key) const
    {
        return "invalid args `" + std::string(key) + "` for command `" + std::string(m_command) + "`: ";
    }

    Rejection missing(std::string_view key) const
    {
        return { prefix(key) + "command " + std::string(m_command) + " missing required key " + std::string(key) };
    }

    Rejection wrong_type(std::string_view key, const json& found, std::string_view expected) const
    {
        std::string what;
        // Describes the value found; dump keeps a string's quotes, so "x" shows as string "x".
        // Objects and any other kind fall to "map".
        switch (found.type()) {
        case json::value_t::string: what = "string " + found.dump(); break;
        case json::value_t::boolean: what = "boolean `" + found.dump() + "`"; break;
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: what = "integer `" + found.dump() + "`"; break;
        case json::value_t::number_float: what = "floating point `" + found.dump() + "`"; break;
        case json::value_t::null: what = "null"; break;
        case json::value_t::array: what = "sequence"; break;
        default: what = "map"; break;
        }
        return { prefix(key) + "invalid type: " + what + ", expected " + std::string(expected) };
    }

    std::string_view m_command;
    bool m_bytes;
    json m_value;
};

std::string state_name_text(std::string_view field, std::string_view command)
{
    return "state not managed for field `" + std::string(field) + "` on command `" + std::string(command)
        + "`. You must call `.manage()` before using this command";
}

CommandAnswer success(std::string json_text)
{
    return { true, std::move(json_text) };
}

CommandAnswer reject_text(std::string_view text)
{
    // Dumping quotes and escapes the text, so the answer is always a JSON string, e.g. a"b becomes
    // "a\"b".
    return { false, json(std::string(text)).dump() };
}

// Takes one managed state; nullopt when present.
std::optional<CommandAnswer> need_state(CommandBodies& bodies, ManagedState state, std::string_view field, std::string_view command)
{
    if (bodies.has_state(state))
        return std::nullopt;
    return reject_text(state_name_text(field, command));
}

// A body's success text is passed on as JSON as it stands; its error text is wrapped as a JSON
// string.
CommandAnswer from(std::expected<std::string, std::string> result)
{
    return result ? success(std::move(*result)) : reject_text(result.error());
}

// Returns the rejection from dispatch_command at once; on success var stays a std::expected, so
// the branch reads it as *var.
#define MZ_TAKE(var, expr)                                                                                                       \
    auto var = (expr);                                                                                                           \
    if (!var)                                                                                                                    \
        return reject_text(var.error().text);

// Needs the locals `bodies` and `name` of dispatch_command in scope.
#define MZ_STATE(state, field)                                                                                                   \
    if (auto missing = need_state(bodies, state, field, name))                                                                   \
        return *missing;

} // namespace

std::string command_not_found_text(std::string_view name)
{
    return "Command " + std::string(name) + " not found";
}

std::optional<CommandAnswer> dispatch_command(const CommandCall& call, CommandBodies& bodies)
{
    auto name = call.name;
    // The eleven names are 13 to 39 bytes long; anything else is declined before any work.
    if (name.size() < 13 || name.size() > 39)
        return std::nullopt;
    // The payload is parsed here even for commands that read no argument.
    Arguments args(name, call.json);

    if (name == "scenario_open") {
        MZ_TAKE(scenario, args.string("scenarioName"))
        return success(bodies.scenario_open(std::move(*scenario)));
    }
    if (name == "desktop_runtime_connection") {
        MZ_STATE(ManagedState::Runtime, "state")
        return from(bodies.desktop_runtime_connection());
    }
    if (name == "desktop_window_capture_status") {
        MZ_STATE(ManagedState::WindowCapture, "state")
        return from(bodies.desktop_window_capture_status());
    }
    if (name == "desktop_raw_input_status") {
        MZ_STATE(ManagedState::RawInput, "state")
        return success(bodies.desktop_raw_input_status());
    }
    if (name == "desktop_storage_location_status") {
        MZ_STATE(ManagedState::StorageLocation, "state")
        return success(bodies.desktop_storage_location_status());
    }
    if (name == "desktop_capture_coordinator_status") {
        MZ_STATE(ManagedState::CaptureCoordinator, "state")
        return success(bodies.desktop_capture_coordinator_status());
    }
    // "enabled" is required; "automatic" absent or null gives false and so CaptureSwitch::ByUser.
    if (name == "desktop_capture_coordinator_set_enabled") {
        MZ_TAKE(enabled, args.boolean("enabled"))
        MZ_TAKE(automatic, args.optional_boolean("automatic"))
        MZ_STATE(ManagedState::CaptureCoordinator, "state")
        return from(bodies.desktop_capture_coordinator_set_enabled(*enabled,
            *automatic ? CaptureSwitch::Automatic : CaptureSwitch::ByUser));
    }
    // An absent or null path reaches the body as nullopt.
    if (name == "desktop_set_storage_location") {
        MZ_TAKE(path, args.optional_string("path"))
        MZ_STATE(ManagedState::StorageLocation, "state")
        auto result = bodies.desktop_set_storage_location(std::move(*path));
        if (result)
            return success(std::move(*result));
        // The error is already a JSON object; send it as it is.
        return CommandAnswer { false, std::move(result.error()) };
    }
    // Checks three states in this order and names the first one missing; the written file's plain
    // path is sent back as a JSON string.
    if (name == "desktop_export_capture_diagnostics") {
        MZ_TAKE(path, args.string("path"))
        MZ_STATE(ManagedState::CaptureCoordinator, "coordinator")
        MZ_STATE(ManagedState::RawInput, "rawInput")
        MZ_STATE(ManagedState::WindowCapture, "windowCapture")
        auto result = bodies.desktop_export_capture_diagnostics(std::move(*path));
        if (!result)
            return reject_text(result.error());
        return success(json(*result).dump());
    }
    if (name == "desktop_collect_capture_diagnostics") {
        MZ_STATE(ManagedState::CaptureCoordinator, "coordinator")
        MZ_STATE(ManagedState::RawInput, "rawInput")
        MZ_STATE(ManagedState::WindowCapture, "windowCapture")
        auto result = bodies.desktop_collect_capture_diagnostics();
        if (!result)
            return reject_text(result.error());
        // The report's JSON text is dumped as one JSON string, not embedded as an object.
        return success(json(*result).dump());
    }
    if (name == "desktop_append_frontend_log") {
        MZ_TAKE(entry, args.string("entry"))
        MZ_STATE(ManagedState::CaptureCoordinator, "coordinator")
        auto result = bodies.desktop_append_frontend_log(std::move(*entry));
        // A successful append answers with JSON null.
        return result ? success("null") : reject_text(result.error());
    }
    // Reached by a name of allowed length that matches none of the eleven.
    return std::nullopt;
}

} // namespace mz
