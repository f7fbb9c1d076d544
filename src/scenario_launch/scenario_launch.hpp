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

// Runs `xdg-open <link>` (an argument list, never a shell) in a session of its own. Without a
// recognised desktop `xdg-open` waits for the handler it starts (Steam itself), so only the hand-off is
// waited for: an opener that fails within `wait` is a failure, one still running then is left to run.
class XdgOpener final : public LinkOpener {
public:
    explicit XdgOpener(std::filesystem::path program = "xdg-open", std::chrono::milliseconds wait = std::chrono::seconds(3))
        : m_program(std::move(program))
        , m_wait(wait)
    {
    }
    bool open(const std::string& link) override;

private:
    std::filesystem::path m_program;
    std::chrono::milliseconds m_wait;
};

struct ScenarioEnvironment {
    std::optional<std::string> scenarios_dir; // KOVAAK_SCENARIOS_DIR
    std::optional<std::string> install_dir; // KOVAAK_INSTALL_DIR
    std::optional<std::string> home; // HOME
    std::optional<std::string> xdg_data_home; // XDG_DATA_HOME
    // Read from the process environment.
    static ScenarioEnvironment from_process();
};

ScenarioOpenResult scenario_open(std::string_view name, const ScenarioEnvironment& env, LinkOpener& opener);
// With the process environment and xdg-open.
ScenarioOpenResult scenario_open(std::string_view name);

// The folders searched, in order: the two variables, then every Steam library's KovaaK's install.
// Steam installs are looked for where Steam on Linux keeps them: the folder named by its registry file,
// the ~/.steam links, the XDG data folder, the Flatpak and the Snap installs; libraries come from each
// install's library list and its config's extra install folders. Duplicates are dropped by real path.
std::vector<std::filesystem::path> candidate_scenario_dirs(const ScenarioEnvironment& env);

// Steam's files read from their text, as `candidate_scenario_dirs` reads each one it finds. A text that
// is not UTF-8 names nothing; only absolute folders are named.
namespace steam {
// ~/.steam/registry.vdf: the folders its SteamPath keys name.
std::vector<std::string> registry_steam_paths(std::string_view text);
// A Steam root's steamapps/libraryfolders.vdf: every folder named in it (keys and labels passed over).
std::vector<std::string> library_folders(std::string_view text);
// A Steam root's config/config.vdf: the folders its BaseInstallFolder_<n> keys name.
std::vector<std::string> base_install_folders(std::string_view text);
// A library's steamapps/appmanifest_824270.acf: the game's scenario folder in that library, from the
// manifest's installdir; nothing without one, or when the installdir leads out of steamapps/common.
std::optional<std::filesystem::path> scenario_dir_of_manifest(std::string_view text, const std::filesystem::path& library);
} // namespace steam

// Words split at Unicode white space, joined with one blank, lower-cased.
std::string normalize_scenario_name(std::string_view text);

// Unreserved bytes kept, every other byte as %XX (upper-case hex).
std::string percent_encode_text(std::string_view text);

} // namespace mz::scenario_launch
