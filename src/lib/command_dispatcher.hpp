#pragma once
// The table of the eleven desktop commands the web UI calls. The dispatcher matches the name exactly,
// takes the arguments by key (and the managed states) in the table's order, runs the body and answers
// once. Bodies live with their subsystems; the shell binds them to the live states through
// CommandBodies, so the dispatcher itself holds no state and takes no lock.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace mz {

enum class ManagedState { Runtime, CaptureCoordinator, RawInput, WindowCapture, StorageLocation };

struct CommandCall {
    std::string_view name;
    // The JSON payload as text; nullopt when the call carried a raw byte body.
    std::optional<std::string_view> json;
};

struct CommandAnswer {
    bool ok = false;
    std::string json; // success: the result as JSON text; rejection: the error value as JSON text
};

// Who switches capture: the user, or the UI's start-up, which yields to a stored "off".
enum class CaptureSwitch { ByUser, Automatic };

// Results are JSON texts produced by each record's own writer; error texts are plain text.
class CommandBodies {
public:
    virtual ~CommandBodies() = default;
    virtual bool has_state(ManagedState state) const = 0;

    virtual std::string scenario_open(std::string scenario_name) = 0;
    virtual std::expected<std::string, std::string> desktop_runtime_connection() = 0;
    virtual std::expected<std::string, std::string> desktop_window_capture_status() = 0;
    virtual std::string desktop_raw_input_status() = 0;
    virtual std::string desktop_storage_location_status() = 0;
    virtual std::string desktop_capture_coordinator_status() = 0;
    virtual std::expected<std::string, std::string> desktop_capture_coordinator_set_enabled(bool enabled, CaptureSwitch origin) = 0;
    // The error is the StorageLocationError's JSON object text.
    virtual std::expected<std::string, std::string> desktop_set_storage_location(std::optional<std::string> path) = 0;
    // Success: the path of the written file (plain text).
    virtual std::expected<std::string, std::string> desktop_export_capture_diagnostics(std::string path) = 0;
    // Success: the report's JSON text.
    virtual std::expected<std::string, std::string> desktop_collect_capture_diagnostics() = 0;
    virtual std::expected<void, std::string> desktop_append_frontend_log(std::string entry) = 0;
};

// nullopt: the name is not one of the eleven; the caller answers "Command <name> not found".
std::optional<CommandAnswer> dispatch_command(const CommandCall& call, CommandBodies& bodies);

// "Command <name> not found"
std::string command_not_found_text(std::string_view name);

} // namespace mz
