/*
 * Finds and kills WebKit helper processes left behind by an earlier run of the program.
 * cleanup_orphaned_webviews snapshots the process table and backs off when another process carries
 * the program's executable name. It reads command lines only when some helper's parent is missing
 * from the snapshot. select_orphans keeps helpers that name the program's web view data folder and
 * whose parent is gone or itself selected, and each is terminated through the ProcessTable.
 * webview_data_folder derives that folder from XDG_DATA_HOME or HOME.
 */
#include "webview_cleanup/webview_cleanup.hpp"

#include <algorithm>
#include <cstdlib>

namespace mz::webview_cleanup {

namespace {

bool equals_ascii_nocase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

} // namespace

bool is_webview_process_name(std::string_view name)
{
    return name == "WebKitWebProcess" || name == "WebKitNetworkProcess" || name == "WebKitGPUProcess";
}

std::string normalize_path_for_match(std::string_view text)
{
    std::string out;
    // Both sides pass through this, so "/Home/U/Data/" and "/home/u/data" match: backslashes
    // become '/', letters are lowercased and trailing slashes are dropped.
    for (char c : text)
        out += c == '\\' ? '/' : char(std::tolower(static_cast<unsigned char>(c)));
    while (!out.empty() && out.back() == '/')
        out.pop_back();
    return out;
}

bool command_line_names_folder(std::string_view command_line, std::string_view folder)
{
    // An empty folder would be found in every command line.
    if (folder.empty())
        return false;
    std::size_t pos = 0;
    while ((pos = command_line.find(folder, pos)) != std::string_view::npos) {
        auto after = pos + folder.size();
        if (after == command_line.size())
            return true;
        char next = command_line[after];
        // The match must end at a boundary, so "/x/data" matches "/x/data/cache" or "/x/data" but
        // not "/x/data2"; a match without a boundary resumes the search past it.
        if (next == ' ' || next == '"' || next == '/' || next == '\\')
            return true;
        pos = after;
    }
    return false;
}

std::vector<std::uint32_t> select_orphans(const std::vector<ProcessFacts>& webviews, const std::set<std::uint32_t>& alive,
    const std::map<std::uint32_t, std::string>& command_lines, std::string_view folder)
{
    auto normalized_folder = normalize_path_for_match(folder);
    std::set<std::uint32_t> selected;
    if (normalized_folder.empty())
        return {};
    // Passes repeat until nothing is added because a helper may be seen before its helper parent
    // is selected. If A's parent is dead and B's parent is A, A is picked in one pass and B in
    // that pass or the next.
    bool grew = true;
    while (grew) {
        grew = false;
        for (const auto& p : webviews) {
            if (selected.contains(p.pid))
                continue;
            auto line = command_lines.find(p.pid);
            if (line == command_lines.end())
                continue;
            if (!command_line_names_folder(normalize_path_for_match(line->second), normalized_folder))
                continue;
            // The own id is in `alive`, so helpers whose parent is this process are never
            // selected.
            if (!alive.contains(p.parent_pid) || selected.contains(p.parent_pid)) {
                selected.insert(p.pid);
                grew = true;
            }
        }
    }
    // The set gives the ids in ascending order.
    return { selected.begin(), selected.end() };
}

std::uint32_t cleanup_orphaned_webviews(ProcessTable& table, const std::filesystem::path& webview_folder)
{
    auto own_name = table.own_executable_name();
    // Without its own name the program cannot tell whether another instance runs, so it does
    // nothing.
    if (!own_name || own_name->empty())
        return 0;
    auto processes = table.snapshot();
    if (!processes)
        return 0;
    auto own_pid = table.own_pid();
    // Seeded with the own id in case the snapshot misses this process.
    std::set<std::uint32_t> alive { own_pid };
    std::vector<ProcessFacts> webviews;
    for (const auto& p : *processes) {
        alive.insert(p.pid);
        // Another instance of the program is running: its web views are not orphans.
        if (p.pid != own_pid && equals_ascii_nocase(p.name, *own_name))
            return 0;
        if (is_webview_process_name(p.name))
            webviews.push_back(p);
    }
    if (webviews.empty())
        return 0;
    // Reading command lines is skipped unless at least one helper has lost its parent.
    bool any_orphan = std::any_of(webviews.begin(), webviews.end(),
        [&](const ProcessFacts& p) { return !alive.contains(p.parent_pid); });
    if (!any_orphan)
        return 0;
    std::vector<std::uint32_t> pids;
    for (const auto& p : webviews)
        pids.push_back(p.pid);
    auto lines = table.command_lines(pids);
    if (lines.empty())
        return 0;
    std::uint32_t killed = 0;
    for (auto pid : select_orphans(webviews, alive, lines, webview_folder.string())) {
        auto facts = std::find_if(webviews.begin(), webviews.end(), [&](const ProcessFacts& p) { return p.pid == pid; });
        if (table.terminate(*facts))
            ++killed;
    }
    return killed;
}

std::optional<std::filesystem::path> webview_data_folder()
{
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg == '/')
        return std::filesystem::path(xdg) / "com.mirelozandit.desktop";
    const char* home = std::getenv("HOME");
    if (home && *home == '/')
        return std::filesystem::path(home) / ".local" / "share" / "com.mirelozandit.desktop";
    return std::nullopt;
}

} // namespace mz::webview_cleanup
