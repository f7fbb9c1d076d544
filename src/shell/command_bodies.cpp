/*
 * Implements each desktop command body by forwarding to the module that owns the matching managed
 * state in the shared ManagedStates, then turning that module's result into the JSON text the
 * command table answers with. Failures come back as the unexpected side of std::expected and carry
 * the module's error text; for storage, that text is error JSON. Most bodies dereference their
 * state directly, so a caller must have seen has_state true for that state first. scenario_open
 * needs no managed state and builds its environment and opener anew on each call.
 */
#include "shell/command_bodies.hpp"

#include "app_config/build_settings.hpp"
#include "diagnostics/diagnostics.hpp"
#include "lib/frontend_log.hpp"
#include "records/raw_input_status.hpp"
#include "records/window_capture_status.hpp"
#include "scenario_launch/scenario_launch.hpp"

namespace mz::shell {

bool LiveCommandBodies::has_state(ManagedState state) const
{
    // A state counts as present once the setup has stored a non-null handle for it. Every
    // enumerator returns inside the switch, so the trailing false only covers a value outside the
    // enumeration.
    switch (state) {
    case ManagedState::Runtime: return m_states.runtime != nullptr;
    case ManagedState::CaptureCoordinator: return m_states.coordinator != nullptr;
    case ManagedState::RawInput: return m_states.raw_input != nullptr;
    case ManagedState::WindowCapture: return m_states.window_capture != nullptr;
    case ManagedState::StorageLocation: return m_states.storage != nullptr;
    }
    return false;
}

std::string LiveCommandBodies::scenario_open(std::string scenario_name)
{
    // Each call reads the process environment again and uses xdg-open. Every outcome, including a
    // failed dispatch or an unmapped name, comes back as JSON text rather than as an error.
    return scenario_launch::to_json(scenario_launch::scenario_open(scenario_name));
}

std::expected<std::string, std::string> LiveCommandBodies::desktop_runtime_connection()
{
    // The runtime handle is passed without being dereferenced. An error from the runtime module is
    // handed on unchanged as the unexpected text.
    auto connection = runtime::desktop_runtime_connection(m_states.runtime);
    if (!connection)
        return std::unexpected(connection.error());
    return runtime::desktop_runtime_connection_json(*connection);
}

std::expected<std::string, std::string> LiveCommandBodies::desktop_window_capture_status()
{
    auto status = window_capture::desktop_window_capture_status(*m_states.window_capture);
    if (!status)
        return std::unexpected(status.error());
    return records::respond_window_capture_status(std::move(*status));
}

std::string LiveCommandBodies::desktop_raw_input_status()
{
    return records::respond_raw_input_status(raw_input::lock_raw_input_state(*m_states.raw_input));
}

std::string LiveCommandBodies::desktop_storage_location_status()
{
    return storage::storage_location_status_json(storage::desktop_storage_location_status(*m_states.storage));
}

std::string LiveCommandBodies::desktop_capture_coordinator_status()
{
    return records::respond_coordinator_status(capture_coordinator::capture_coordinator_status(*m_states.coordinator));
}

std::expected<std::string, std::string> LiveCommandBodies::desktop_capture_coordinator_set_enabled(bool enabled, CaptureSwitch origin)
{
    auto& coordinator = *m_states.coordinator;
    // Only an automatic enable goes through enable_capture_unless_turned_off. Every other case
    // sets the flag directly: an enable from any other origin, and a disable from any origin. For
    // example, (false, Automatic) takes set_capture_enabled(coordinator, false).
    auto status = enabled && origin == CaptureSwitch::Automatic ? capture_coordinator::enable_capture_unless_turned_off(coordinator)
                                                                : capture_coordinator::set_capture_enabled(coordinator, enabled);
    if (!status)
        return std::unexpected(status.error());
    return records::respond_coordinator_status(*status);
}

std::expected<std::string, std::string> LiveCommandBodies::desktop_set_storage_location(std::optional<std::string> path)
{
    auto status = storage::desktop_set_storage_location(*m_states.storage, path);
    // Unlike the other bodies, which pass their error text through untouched, a storage failure is
    // turned into error JSON here.
    if (!status)
        return std::unexpected(storage::storage_location_error_json(status.error()));
    return storage::storage_location_status_json(*status);
}

namespace {
// Built anew for each diagnostics call and carrying only the build's version string; every other
// field keeps its default.
diagnostics::DiagnosticsEnvironment diagnostics_environment()
{
    diagnostics::DiagnosticsEnvironment env;
    env.app_version = std::string(app_config::build::kVersion);
    return env;
}
} // namespace

std::expected<std::string, std::string> LiveCommandBodies::desktop_export_capture_diagnostics(std::string path)
{
    return diagnostics::desktop_export_capture_diagnostics(path, diagnostics_environment(), *m_states.coordinator,
        *m_states.raw_input, *m_states.window_capture);
}

std::expected<std::string, std::string> LiveCommandBodies::desktop_collect_capture_diagnostics()
{
    return diagnostics::desktop_collect_capture_diagnostics(diagnostics_environment(),
        diagnostics::diagnostics_sources(*m_states.coordinator, *m_states.raw_input, *m_states.window_capture));
}

std::expected<void, std::string> LiveCommandBodies::desktop_append_frontend_log(std::string entry)
{
    // The log's folder is taken from the coordinator's data root at each call.
    return append_frontend_log(capture_coordinator::coordinator_data_root(*m_states.coordinator), entry);
}

} // namespace mz::shell
