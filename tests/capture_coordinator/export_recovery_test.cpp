// An export that fails or dies between its clip and its receipt, and duplicates of one request: nothing
// may block the request afterwards, no clip may stand without its receipt after a failed answer, and
// the files of a killed export go at the next start.
#include "capture_coordinator/export_harness.hpp"

#include "fakes/faulty_file_ops.hpp"
#include "platform/fs/write_step.hpp"
#include "sanitizers/sanitizer_build.hpp"
#include "replay/receipt_capture.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace mz::export_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using fakes::FileStep;

// A user's own things in the run folder: a file, an empty folder and a link to the file.
void put_user_files(const fs::path& run)
{
    fs::create_directories(run / "empty");
    std::ofstream(run / "notes.txt") << "my notes";
    fs::create_symlink(run / "notes.txt", run / "notes-link");
}

void expect_user_files_intact(const fs::path& run)
{
    std::ifstream in(run / "notes.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "my notes");
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(run / "empty")) && fs::is_empty(run / "empty"));
    EXPECT_TRUE(fs::is_symlink(run / "notes-link"));
    EXPECT_EQ(fs::read_symlink(run / "notes-link"), run / "notes.txt");
}

// Entries below `dir` whose name contains `marker`.
std::vector<std::string> entries_with(const fs::path& dir, std::string_view marker)
{
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->path().filename().string().find(marker) != std::string::npos)
            found.push_back(it->path().lexically_relative(dir).string());
    return found;
}

bool present(const fs::path& path)
{
    return fs::symlink_status(path).type() != fs::file_type::not_found;
}

// Asks for the export while a worker thread serves every command that arrives; the answer and the
// number of commands served.
struct Served {
    ExportResult answer;
    int commands = 0;
};
Served export_served(ExportHarness& h, const cc::ExportReplayCall& call, platform::FileOps& ops = platform::system_file_ops())
{
    ServingWorker worker(h);
    auto answer = cc::handle_export(call, h.coordinator, ops);
    return { std::move(answer), worker.served() };
}

TEST(ExportRecovery, AFailedReceiptStepLeavesNoClipWithoutItsReceiptAndTheRetryCompletes)
{
    struct Fault {
        FileStep step;
        int nth;
        int error;
    };
    struct Case {
        const char* name;
        std::vector<Fault> faults;
        bool receipt_stays; // the receipt reached its name before the failure
        bool clip_too = false; // the clip is written through the failing operations as well
    };
    const Case cases[] = {
        { "disk full creating the receipt", { { FileStep::Open, 1, ENOSPC } }, false },
        { "disk full writing the receipt", { { FileStep::Write, 1, ENOSPC } }, false },
        { "receipt sync failed", { { FileStep::Fsync, 1, EIO } }, false },
        { "receipt close failed", { { FileStep::Close, 1, EIO } }, false },
        { "receipt rename failed", { { FileStep::Rename, 1, ENOSPC } }, false },
        // The clip, already published, cannot be taken back either: the retry finds it without a receipt.
        // (Unlink 1 removes the receipt's partial file.)
        { "receipt rename failed, clip not removable", { { FileStep::Rename, 1, ENOSPC }, { FileStep::Unlink, 2, EACCES } }, false, true },
        { "folder sync after the receipt failed", { { FileStep::FsyncDir, 1, EIO } }, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExportHarness h;
        const fs::path run = h.root / "data" / "runs" / "7";
        put_user_files(run);
        fakes::FaultyFileOps full;
        for (const auto& f : c.faults)
            full.fail_at(f.step, f.nth, f.error);
        if (c.clip_too)
            h.clip_ops = &full;

        auto failed = export_served(h, ExportHarness::call(), full);
        h.clip_ops = &platform::system_file_ops();
        EXPECT_FALSE(failed.answer);
        EXPECT_EQ(failed.commands, 1);
        const fs::path clip = h.clip_path("r1");
        const fs::path receipt = clip.parent_path() / "video-r1.receipt.json";
        const bool stranded = c.faults.size() > 1;
        EXPECT_EQ(present(clip), c.receipt_stays || stranded);
        EXPECT_EQ(present(receipt), c.receipt_stays);
        EXPECT_EQ(entries_with(h.root.path(), ".partial"), std::vector<std::string> {});

        // Space is back: the same request completes, exporting again unless the receipt was in place.
        auto retry = export_served(h, ExportHarness::call());
        ASSERT_TRUE(retry.answer) << retry.answer.error();
        EXPECT_EQ(retry.commands, c.receipt_stays ? 0 : 1);
        auto stored = wc::read_capture_receipt(receipt);
        ASSERT_TRUE(stored) << stored.error();
        EXPECT_EQ(stored->file, *wc::file_fingerprint(clip));
        EXPECT_EQ(*retry.answer, *cc::export_answer(*stored));
        auto again = export_served(h, ExportHarness::call());
        EXPECT_TRUE(again.answer && *again.answer == *retry.answer);
        EXPECT_EQ(entries_with(h.root.path(), ".partial"), std::vector<std::string> {});
        expect_user_files_intact(run);
    }
}

TEST(ExportRecovery, TenConcurrentDuplicatesAllGetTheOneExportsAnswer)
{
    ExportHarness h;
    Gate gate;
    h.hold_writer_at(gate);
    ServingWorker worker(h);
    std::vector<std::future<ExportResult>> answers;
    for (int i = 0; i < 10; ++i)
        answers.push_back(h.export_async(ExportHarness::call()));
    gate.wait_entered();
    std::this_thread::sleep_for(50ms); // the duplicates arrive while the first clip is being written
    gate.release();
    std::vector<ExportResult> got;
    for (auto& answer : answers)
        got.push_back(answer.get());
    for (const auto& answer : got) {
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(*answer, *got.front());
    }
    EXPECT_EQ(worker.served(), 1);
    EXPECT_EQ(h.in_flight(), 0u);
}

// A writer that reports its clip written but never prepares or publishes the receipt: the export fails,
// answered or late, its clip is taken back and the retry exports again.
TEST(ExportRecovery, AWriterThatLeavesTheReceiptUnpublishedFailsWithoutLeavingItsClip)
{
    for (const bool late : { false, true }) {
        SCOPED_TRACE(late ? "after the waiter gave up" : "answered");
        ExportHarness h;
        const fs::path run = h.root / "data" / "runs" / "7";
        put_user_files(run);
        Gate gate;
        if (late)
            h.hold_writer_at(gate);
        const auto real = h.writer;
        h.writer = [real](wc::ReplayExportInput input, fs::path path, wc::ClipCompanion*) {
            return real(std::move(input), std::move(path), nullptr);
        };

        auto pending = h.export_async(ExportHarness::call());
        h.serve_next();
        if (late) {
            gate.wait_entered();
            while (pending.wait_for(5ms) != std::future_status::ready)
                h.clock.advance_ms(5'000);
            EXPECT_EQ(pending.get().error(), "capture_export_timed_out");
            gate.release();
            h.server->wait_for_running();
        } else {
            auto answer = pending.get();
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error(), "capture receipt was not published");
        }
        const fs::path clip = h.clip_path("r1");
        EXPECT_FALSE(present(clip));
        EXPECT_FALSE(present(clip.parent_path() / "video-r1.receipt.json"));
        EXPECT_EQ(entries_with(h.root.path(), ".partial"), std::vector<std::string> {});
        const auto log = h.native_log();
        EXPECT_NE(log.find("[capture-export] receipt failed, clip withdrawn " + clip.string()), std::string::npos);
        EXPECT_EQ(log.find("late receipt failed: capture receipt was not published") != std::string::npos, late);

        h.writer = real;
        auto retry = export_served(h, ExportHarness::call());
        ASSERT_TRUE(retry.answer) << retry.answer.error();
        EXPECT_EQ(retry.commands, 1);
        EXPECT_EQ(wc::read_capture_receipt(clip.parent_path() / "video-r1.receipt.json")->file, *wc::file_fingerprint(clip));
        expect_user_files_intact(run);
    }
}

// ---- killed during the export ----

int g_kill_at = 0;
int g_steps = 0;

void kill_at_step(platform::WriteStep)
{
    if (++g_steps == g_kill_at)
        ::raise(SIGKILL);
}

// Runs one export into `data` in a child process killed at its `kill_at`-th file step (never with 0).
// The steps of a whole run, or -1 when the child was killed.
int export_in_child(const fs::path& data, const fs::path& scratch, int kill_at)
{
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("TMPDIR", scratch.c_str(), 1); // the child's own temporary folder goes with the test's
        int code = 1;
        {
            ExportHarness h;
            h.coordinator->data_root = data;
            g_kill_at = kill_at;
            platform::set_write_step_hook_for_test(&kill_at_step);
            auto pending = h.export_async(ExportHarness::call());
            h.serve_next();
            code = pending.get() ? 0 : 2;
            platform::set_write_step_hook_for_test(nullptr);
        }
        ::_exit(code == 0 ? std::min(g_steps, 250) : 251);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        return -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) < 250) << "child status " << status;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 0;
}

TEST(ExportRecovery, AnExportKilledAtAnyStepLeavesNothingAfterTheNextStartAndItsRetry)
{
    if (sanitizers::kThreadSanitizer)
        GTEST_SKIP() << "each child starts the export's threads after fork, which the thread sanitizer ends";
    fakes::TempDir scratch;
    int partials_seen = 0, stranded_clips_seen = 0, kills = 0;
    for (int kill_at = 1; kill_at < 250; ++kill_at) {
        SCOPED_TRACE("killed at step " + std::to_string(kill_at));
        const fs::path data = scratch / ("data-" + std::to_string(kill_at));
        const fs::path run = data / "runs" / "7";
        put_user_files(run);
        const int steps = export_in_child(data, scratch.path(), kill_at);
        if (steps >= 0) {
            EXPECT_GT(kill_at, 10);
            break;
        }
        ++kills;
        partials_seen += !entries_with(data, ".mp4.partial-").empty();
        stranded_clips_seen += present(run / "video-r1.mp4") && !present(run / "video-r1.receipt.json");

        // The next start removes the dead export's partial clip.
        ExportHarness h;
        cc::CoordinatorEnvironment env;
        env.clock = &h.clock;
        auto started = cc::create_capture_coordinator(data, nullptr, h.capture, env);
        cc::shutdown_capture_coordinator(*started);
        EXPECT_EQ(entries_with(data, ".mp4.partial-"), std::vector<std::string> {});

        h.coordinator->data_root = data;
        auto retry = export_served(h, ExportHarness::call());
        ASSERT_TRUE(retry.answer) << retry.answer.error();
        auto stored = wc::read_capture_receipt(run / "video-r1.receipt.json");
        ASSERT_TRUE(stored) << stored.error();
        EXPECT_EQ(stored->file, *wc::file_fingerprint(run / "video-r1.mp4"));
        EXPECT_EQ(entries_with(data, ".partial"), std::vector<std::string> {});
        expect_user_files_intact(run);
        fs::remove_all(data);
    }
    EXPECT_GT(kills, 10);
    EXPECT_GT(partials_seen, 0);
    EXPECT_GT(stranded_clips_seen, 0);
}

} // namespace
} // namespace mz::export_test
