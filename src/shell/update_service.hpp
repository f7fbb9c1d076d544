#pragma once
// The updater plugin's operations for the page, run off the main thread: check the feed, download and
// verify the package (progress as "updater://download-progress" events), then install it in place of the
// program's folder; the page restarts the program through the process plugin.
#include "platform/desktop/desktop.hpp"
#include "shell/updater.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

namespace mz::shell {

// Each check and download runs on a detached thread of this name.
inline constexpr const char* kUpdateThreadName = "mirelo-zandit-update";

class UpdateService {
public:
    // `install_dir`: the folder holding the running executable, replaced by an update.
    UpdateService(desktop::Desktop& desktop, std::string running_version, std::filesystem::path install_dir,
        UpdateFeed feed = UpdateFeed::configured(), std::shared_ptr<UpdateFetcher> fetcher = nullptr);
    ~UpdateService();

    // `command`: "check", "download", "download_and_install" or "install".
    void handle(std::string command, const nlohmann::json& args, desktop::CallResponder reply);

    // Removes, off the calling thread, the workspace an update that did not finish left beside the
    // install folder (remove_left_update_workspaces). Called once at the start.
    void remove_left_workspaces();

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
};

} // namespace mz::shell
