#pragma once
// One start of the companion-program pair: environment, readiness, desktop-runtime.json.
#include "runtime/process_pair.hpp"
#include "runtime/runtime.hpp"

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mz::runtime {

using EnvironmentEntries = std::vector<std::pair<std::string, std::string>>;

struct SpawnSettings {
    platform::ProcessLauncher& launcher;
    platform::RandomSource& random;
    std::chrono::milliseconds readiness_timeout { 45'000 };
    StopTimings stop {};
    // Set when the program closes: a readiness wait under way gives up at its next look (every
    // `cancel_poll`) and stops what the attempt started, so no child outlives the program.
    const std::atomic<bool>* cancel = nullptr;
    std::chrono::milliseconds cancel_poll { 20 };
};

// The error of an attempt given up because the program closes.
inline constexpr const char* kStartAbandoned = "start abandoned: the program is closing";

// The origins the local runtime accepts requests from: the two development servers and the embedded UI.
inline constexpr const char* kCorsOrigins = "http://localhost:3000,http://localhost:3001,mirelo-zandit://localhost";

EnvironmentEntries sidecar_environment(const std::string& token, const std::filesystem::path& data_root,
    const std::optional<std::filesystem::path>& resource_root);
EnvironmentEntries runtime_environment(const std::string& token, const std::filesystem::path& data_root, const std::string& sidecar_url,
    const std::optional<CaptureControlEndpoint>& endpoint, const std::optional<std::filesystem::path>& resource_root);

// The pretty JSON of desktop-runtime.json (two keys, two-space indent, no final line feed).
std::string desktop_runtime_config_text(const std::string& base_url, const std::string& token);
// Writes desktop-runtime.json in the data root (atomically, owner-only: it holds the token).
std::optional<std::string> write_desktop_runtime_config(const std::filesystem::path& data_root, const std::string& base_url,
    const std::string& token);

// One start attempt. Blocks up to the readiness timeout for each child, or until `cancel` is set. On an
// error every child this call started has been stopped.
std::expected<std::unique_ptr<RuntimeProcessPair>, std::string> spawn_runtime_pair(const RuntimeLaunchConfig& config,
    const std::filesystem::path& data_root, const std::optional<CaptureControlEndpoint>& endpoint, const SpawnSettings& settings);

} // namespace mz::runtime
