#pragma once
// `scenario_open`: finds a KovaaK's scenario file by name in the folders where the game keeps them and
// asks Steam to start the game on it through a steam://run/ link. Every call starts from scratch.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mz::scenario_launch {

struct ScenarioOpenResult {
    std::string status; // "scenario_dispatched", "deep_link_dispatch_failed", "scenario_unmapped"
    std::optional<std::string> scenario_name;
    std::optional<std::string> display_name;
};

// {"status":…,"scenario_name":…,"display_name":…}
std::string to_json(const ScenarioOpenResult& result);

// Opens a link with the desktop's handler; true when the opener ran and exited with status 0.
class LinkOpener {
public:
    virtual ~LinkOpener() = default;
    virtual bool open(const std::string& link) = 0;
};

// Runs `xdg-open <link>` (an argument list, never a shell), killed after `limit`.
class XdgOpener final : public LinkOpener {
public:
    explicit XdgOpener(std::chrono::milliseconds limit = std::chrono::seconds(15))
        : m_limit(limit)
    {
    }
    bool open(const std::string& link) override;

private:
    std::chrono::milliseconds m_limit;
};

struct ScenarioEnvironment {
    std::optional<std::string> scenarios_dir; // KOVAAK_SCENARIOS_DIR
    std::optional<std::string> install_dir;   // KOVAAK_INSTALL_DIR
    std::optional<std::string> home;          // HOME
    // Read from the process environment.
    static ScenarioEnvironment from_process();
};

ScenarioOpenResult scenario_open(std::string_view name, const ScenarioEnvironment& env, LinkOpener& opener);
// With the process environment and xdg-open.
ScenarioOpenResult scenario_open(std::string_view name);

// The folders searched, in order: the two variables, then every Steam library's KovaaK's install.
std::vector<std::filesystem::path> candidate_scenario_dirs(const ScenarioEnvironment& env);

// Words split at Unicode white space, joined with one blank, lower-cased.
std::string normalize_scenario_name(std::string_view text);

// Unreserved bytes kept, every other byte as %XX (upper-case hex).
std::string percent_encode_text(std::string_view text);

} // namespace mz::scenario_launch
