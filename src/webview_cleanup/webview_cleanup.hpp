#pragma once
// Removes web-view helper processes that an earlier, crashed run of the program left behind: processes of
// the web-view engine whose command line names this application's web-view folder and whose parent is
// gone (or is itself being removed). Does nothing while another instance of the program runs.
//
// On Linux the engine's helpers (WebKitWebProcess, WebKitNetworkProcess) end together with the program,
// so a normal start finds nothing to remove; the selection still guards against leftovers.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace mz::webview_cleanup {

struct ProcessFacts {
    std::uint32_t pid = 0;
    std::uint32_t parent_pid = 0;
    std::string name; // executable file name
    std::uint64_t start_time = 0; // since boot, in clock ticks: tells a reused process id apart
};

// What the clean-up needs of the system; the Linux one reads /proc and kills through a pidfd.
class ProcessTable {
public:
    virtual ~ProcessTable() = default;
    virtual std::optional<std::string> own_executable_name() = 0;
    virtual std::uint32_t own_pid() = 0;
    // One snapshot of every process; nullopt when it cannot be taken.
    virtual std::optional<std::vector<ProcessFacts>> snapshot() = 0;
    // Command lines of the given processes (absent when unreadable).
    virtual std::map<std::uint32_t, std::string> command_lines(const std::vector<std::uint32_t>& pids) = 0;
    // True when the process was terminated. A process whose start time is not the snapshot's (its id
    // has been reused since) is left alone.
    virtual bool terminate(const ProcessFacts& process) = 0;
};

// The process table of this system.
std::unique_ptr<ProcessTable> system_process_table();

// The engine's helper process names.
bool is_webview_process_name(std::string_view name);

// Lower-cased, "/" for "\", trailing separators removed.
std::string normalize_path_for_match(std::string_view text);

// True when the command line names `folder` followed by its end, a blank, a quote or a separator.
bool command_line_names_folder(std::string_view command_line, std::string_view folder);

// The ids chosen for termination, ascending. Pure: the selection is repeated until nothing new is chosen.
std::vector<std::uint32_t> select_orphans(const std::vector<ProcessFacts>& webviews, const std::set<std::uint32_t>& alive,
    const std::map<std::uint32_t, std::string>& command_lines, std::string_view folder);

// The number of processes terminated; 0 on every obstacle.
std::uint32_t cleanup_orphaned_webviews(ProcessTable& table, const std::filesystem::path& webview_folder);

// With the real process table and the web view's data folder of this application.
std::uint32_t cleanup_orphaned_webviews();

// The web view's data folder: $XDG_DATA_HOME (else ~/.local/share) / com.mirelozandit.desktop.
std::optional<std::filesystem::path> webview_data_folder();

} // namespace mz::webview_cleanup
