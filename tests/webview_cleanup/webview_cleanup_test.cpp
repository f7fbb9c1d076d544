/*
 * Tests the cleanup of orphaned web view helper processes. FakeTable feeds
 * cleanup_orphaned_webviews a process snapshot, command lines and terminate results, and records
 * what it was asked for, so each case can check which pids were signalled and whether command
 * lines were read at all. Further tests cover the path normalization used to find the data folder
 * in a command line, and, against the real system process table, that a start time that no longer
 * matches prevents a kill.
 */
#include "webview_cleanup/webview_cleanup.hpp"

#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace mz::webview_cleanup;

// Data folder the cleanup looks for in helper command lines.
constexpr const char* kFolder = "/home/u/.local/share/com.mirelozandit.desktop";

class FakeTable final : public ProcessTable {
public:
    // The running program presents itself as pid 100 under this name, so snapshot rows with
    // another pid and the same name stand for a second instance.
    std::optional<std::string> own_executable_name() override { return std::string("mirelo-zandit-desktop"); }
    std::uint32_t own_pid() override { return 100; }
    std::optional<std::vector<ProcessFacts>> snapshot() override { return processes; }
    std::map<std::uint32_t, std::string> command_lines(const std::vector<std::uint32_t>&) override
    {
        // The count lets tests prove that command lines are only fetched when an orphan candidate
        // exists.
        ++command_line_queries;
        return lines;
    }
    bool terminate(const ProcessFacts& process) override
    {
        terminated.push_back(process.pid);
        // Every call is recorded, even one reported as failed.
        return process.pid != failing;
    }
    std::vector<ProcessFacts> processes;
    std::map<std::uint32_t, std::string> lines;
    std::vector<std::uint32_t> terminated;
    int command_line_queries = 0;
    // Pid whose termination reports failure; 0 matches no pid the tests use.
    std::uint32_t failing = 0;
};

std::string line_for(const std::string& folder)
{
    // A helper command line naming "<folder>/webview" as its data directory.
    return "/usr/lib/webkit/WebKitWebProcess --data=" + folder + "/webview 12";
}

TEST(WebviewCleanup, TerminatesOrphansAndTheirDescendantsInAscendingOrder)
{
    FakeTable table;
    // A child (40) listed before its orphaned parent (50); a live program's web view (60) stays.
    table.processes = { { 1, 0, "systemd" }, { 7, 1, "some-browser" }, { 40, 50, "WebKitWebProcess" },
        { 50, 999, "WebKitNetworkProcess" }, { 60, 7, "WebKitWebProcess" }, { 100, 1, "mirelo-zandit-desktop" } };
    // Pid 50's parent 999 is not in the snapshot, so 50 is an orphan and 40 is its descendant;
    // 60's parent 7 is alive.
    table.lines = { { 40, line_for(kFolder) }, { 50, line_for(kFolder) }, { 60, line_for(kFolder) } };
    table.failing = 50;
    // Only successful terminations count: 50 fails, so 1 of the 2 attempts is counted.
    EXPECT_EQ(cleanup_orphaned_webviews(table, kFolder), 1u);
    // 40 comes before 50 even though it is the child, because targets are taken in ascending pid
    // order.
    EXPECT_EQ(table.terminated, (std::vector<std::uint32_t> { 40, 50 }));
}

TEST(WebviewCleanup, ObstaclesTerminateNothing)
{
    {
        FakeTable table; // another instance runs
        // The name matches ours apart from letter case and the pid differs from 100, so another
        // instance is running and nothing is touched.
        table.processes = { { 50, 999, "WebKitWebProcess" }, { 101, 1, "MIRELO-ZANDIT-DESKTOP" } };
        table.lines = { { 50, line_for(kFolder) } };
        EXPECT_EQ(cleanup_orphaned_webviews(table, kFolder), 0u);
        EXPECT_EQ(table.command_line_queries, 0);
    }
    {
        FakeTable table; // parents all alive: no command-line query at all
        // Pid 50's parent 7 exists, so no process is an orphan candidate.
        table.processes = { { 7, 1, "x" }, { 50, 7, "WebKitWebProcess" } };
        EXPECT_EQ(cleanup_orphaned_webviews(table, kFolder), 0u);
        EXPECT_EQ(table.command_line_queries, 0);
    }
    {
        FakeTable table; // a folder of another application that starts with ours
        table.processes = { { 50, 999, "WebKitWebProcess" } };
        // A folder name with our folder as its prefix must not match.
        table.lines = { { 50, line_for(std::string(kFolder) + "2") } };
        EXPECT_EQ(cleanup_orphaned_webviews(table, kFolder), 0u);
        EXPECT_TRUE(table.terminated.empty());
    }
}

TEST(WebviewCleanup, FolderMatchingIgnoresCaseAndSeparatorStyle)
{
    // Trailing slashes are dropped and letters lowercased.
    auto folder = normalize_path_for_match("/Home/U/.local/share/com.mirelozandit.desktop///");
    EXPECT_EQ(folder, "/home/u/.local/share/com.mirelozandit.desktop");
    // Backslashes count as separators, and letter case is ignored on the command-line side too.
    EXPECT_TRUE(command_line_names_folder(normalize_path_for_match("x \\HOME\\u\\.local\\share\\com.mirelozandit.desktop\\a"), folder));
    EXPECT_TRUE(command_line_names_folder(folder, folder));
    // A quote right after the folder still ends the folder name, while an "x" right after it does
    // not.
    EXPECT_TRUE(command_line_names_folder(folder + "x " + folder + "\"", folder));
    EXPECT_FALSE(command_line_names_folder(folder + "x", folder));
    // A string made only of separators normalizes to empty.
    EXPECT_EQ(normalize_path_for_match("\\\\"), "");
}

TEST(WebviewCleanup, ACleanLinuxStartFindsNothing)
{
    // On a machine with no orphaned helpers the real process table yields no terminations.
    EXPECT_EQ(cleanup_orphaned_webviews(), 0u);
}

TEST(WebviewCleanup, AProcessIdReusedSinceTheSnapshotIsNeverSignalled)
{
    pid_t child = ::fork();
    // The child waits in pause() until a signal ends it.
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    auto table = system_process_table();
    auto snapshot = table->snapshot();
    ASSERT_TRUE(snapshot);
    auto facts = std::find_if(snapshot->begin(), snapshot->end(),
        [&](const ProcessFacts& p) { return p.pid == std::uint32_t(child); });
    ASSERT_NE(facts, snapshot->end());
    // A start time of 0 would make the reuse check below meaningless.
    ASSERT_NE(facts->start_time, 0u);

    // Another process under the same id: the snapshot's start time no longer matches.
    ProcessFacts reused = *facts;
    // A different start time under the same pid is what a process that took over the id would
    // show.
    reused.start_time += 1;
    EXPECT_FALSE(table->terminate(reused));
    // WNOHANG returns 0 while the child is still running, so it was not signalled.
    EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), 0) << "the process under the reused id was killed";

    EXPECT_TRUE(table->terminate(*facts));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // With matching facts the child is killed, and by SIGKILL.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

} // namespace
