/*
 * Implements the command bodies behind dispatch_command with fixed answers, so tests can drive the
 * command table without the desktop runtime. Some overrides append a text tag to `calls`, and
 * tests read that list back to see which bodies ran, in what order and with which arguments. Three
 * public fields steer the answers: `missing_states`, `calls` and `runtime`. Only the
 * storage-location and diagnostics-export bodies branch on their input.
 */
#pragma once
// Command bodies that record their calls and answer fixed values.
#include "lib/command_dispatcher.hpp"

#include <set>
#include <string>
#include <vector>

namespace mz::fakes {

class FakeCommandBodies final : public CommandBodies {
public:
    // has_state reports a state as present unless it is in this set, so an empty set means every
    // state is present.
    std::set<ManagedState> missing_states;
    std::vector<std::string> calls;
    // Starts as an error, so the runtime-connection body fails unless a test assigns a value
    // first.
    std::expected<std::string, std::string> runtime = std::unexpected(std::string("runtime.starting"));

    bool has_state(ManagedState state) const override { return !missing_states.contains(state); }
    std::string scenario_open(std::string name) override
    {
        calls.push_back("scenario_open:" + name);
        return R"({"status":"scenario_unmapped"})";
    }
    std::expected<std::string, std::string> desktop_runtime_connection() override
    {
        calls.push_back("runtime");
        return runtime;
    }
    // These status bodies record nothing in `calls` and return constant JSON.
    std::expected<std::string, std::string> desktop_window_capture_status() override { return R"({"enabled":false})"; }
    std::string desktop_raw_input_status() override { return R"({"enabled":false})"; }
    std::string desktop_storage_location_status() override { return R"({"custom":false})"; }
    std::string desktop_capture_coordinator_status() override { return R"({"phase":"disabled"})"; }
    std::expected<std::string, std::string> desktop_capture_coordinator_set_enabled(bool enabled, CaptureSwitch origin) override
    {
        // The tag for enabled=true with origin Automatic is "set_enabled:true:automatic"; any
        // other origin adds no suffix.
        calls.push_back(std::string(enabled ? "set_enabled:true" : "set_enabled:false")
            + (origin == CaptureSwitch::Automatic ? ":automatic" : ""));
        return R"({"phase":"waiting_for_kovaak"})";
    }
    std::expected<std::string, std::string> desktop_set_storage_location(std::optional<std::string> path) override
    {
        calls.push_back("set_storage:" + path.value_or("<none>"));
        // Only the exact path "small" gives the insufficient-space error; any other path, or none,
        // succeeds.
        if (path && *path == "small")
            return std::unexpected(std::string(R"({"availableBytes":1,"code":"storage_location.insufficient_space","requiredBytes":2})"));
        return R"({"custom":true})";
    }
    std::expected<std::string, std::string> desktop_export_capture_diagnostics(std::string path) override
    {
        calls.push_back("export:" + path);
        // A relative path such as "diag.zip" is still recorded, then refused; an absolute path is
        // echoed back as the answer.
        if (!path.starts_with("/"))
            return std::unexpected(std::string("diag.path_not_absolute"));
        return path;
    }
    std::expected<std::string, std::string> desktop_collect_capture_diagnostics() override
    {
        return R"({"schemaVersion":"capture_diagnostics.v11"})";
    }
    std::expected<void, std::string> desktop_append_frontend_log(std::string entry) override
    {
        calls.push_back("log:" + entry);
        return {};
    }
};

} // namespace mz::fakes
