/*
 * Declares the live implementation of CommandBodies, which answers each desktop command from the
 * five managed states. The states sit in a ManagedStates value owned elsewhere and filled in by
 * the setup. LiveCommandBodies keeps only a reference to that value, so the value must outlive the
 * bodies, and each state can be used as soon as its field is set.
 */
#pragma once
// The desktop commands' bodies bound to the live managed states.
#include "capture_coordinator/capture_coordinator.hpp"
#include "lib/command_dispatcher.hpp"
#include "raw_input/raw_input.hpp"
#include "runtime/runtime.hpp"
#include "storage/storage.hpp"
#include "window_capture/window_capture.hpp"

#include <memory>

namespace mz::shell {

// The five managed states, registered by the setup; empty until then.
struct ManagedStates {
    runtime::RuntimeState runtime;
    raw_input::RawInputStateRef raw_input;
    window_capture::SharedWindowCaptureState window_capture;
    std::shared_ptr<capture_coordinator::CaptureCoordinatorState> coordinator;
    storage::SharedStorageLocationState storage;
};

class LiveCommandBodies final : public CommandBodies {
public:
    explicit LiveCommandBodies(ManagedStates& states)
        : m_states(states)
    {
    }
    // Lets the dispatcher find out whether a command's state is set before it calls a body that
    // dereferences that state.
    bool has_state(ManagedState state) const override;
    std::string scenario_open(std::string scenario_name) override;
    std::expected<std::string, std::string> desktop_runtime_connection() override;
    std::expected<std::string, std::string> desktop_window_capture_status() override;
    std::string desktop_raw_input_status() override;
    std::string desktop_storage_location_status() override;
    std::string desktop_capture_coordinator_status() override;
    std::expected<std::string, std::string> desktop_capture_coordinator_set_enabled(bool enabled, CaptureSwitch origin) override;
    std::expected<std::string, std::string> desktop_set_storage_location(std::optional<std::string> path) override;
    std::expected<std::string, std::string> desktop_export_capture_diagnostics(std::string path) override;
    std::expected<std::string, std::string> desktop_collect_capture_diagnostics() override;
    std::expected<void, std::string> desktop_append_frontend_log(std::string entry) override;

private:
    // A reference, not a copy, so states stored after construction are seen by later calls.
    ManagedStates& m_states;
};

} // namespace mz::shell
