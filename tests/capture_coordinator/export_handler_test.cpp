// handle_export against a test-played capture worker: refusals, the export road, busy, timeout,
// revalidation of a repeated request and the managed paths.
#include "capture_coordinator/export_harness.hpp"

#include "records/receipt_reader.hpp"
#include "replay/receipt_capture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace mz::export_test {
namespace {

using namespace std::chrono_literals;
using records::CapturePhase;
namespace fs = std::filesystem;

// Turns a success into the fixed text "<answered>", so EXPECT_EQ against an error string fails
// with a readable value instead of calling error() on a result that holds an answer.
std::string error_of(const ExportResult& result)
{
    return result ? std::string("<answered>") : result.error();
}

// Flips one byte of a file in place.
void flip_byte(const fs::path& path, std::size_t at)
{
    // Opening with in|out keeps the existing bytes and length. XOR with 0x01 always changes the
    // byte, so the file's fingerprint stops matching its receipt while its size stays the same.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(std::streamoff(at));
    char c = 0;
    file.get(c);
    file.seekp(std::streamoff(at));
    file.put(char(c ^ 0x01));
}

TEST(HandleExport, WritesTheClipAndItsReceiptAndAnswersFromIt)
{
    ExportHarness h;
    // handle_export blocks until the worker answers, so it runs on another thread. Meanwhile this
    // thread plays the worker: serve_next takes the queued command and hands it to the export
    // server.
    auto pending = h.export_async(ExportHarness::call());
    h.serve_next();
    auto answer = pending.get();
    ASSERT_TRUE(answer) << answer.error();

    auto clip = h.clip_path("r1");
    // The receipt sits beside the clip and is named after the request id.
    auto receipt = wc::read_capture_receipt(clip.parent_path() / "video-r1.receipt.json");
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ(receipt->file, *wc::file_fingerprint(clip));
    // The default window starts 2'000 ms after kAnchorUtcMs. At 10'000 units of 100 ns per
    // millisecond that is 20'000'000 past the anchor PTS, which is the 50020000000 the log shows.
    EXPECT_EQ(receipt->replay.requested_start_100ns, kAnchorPts + 20'000'000);
    // The 2 s window covers 2 × 60 buffered frames, so 120 packets.
    EXPECT_EQ(receipt->replay.packet_count, 120u);
    // The answer equals what export_answer builds from the receipt on disk, which lets a repeated
    // request be answered from the receipt alone.
    EXPECT_EQ(*answer, *cc::export_answer(*receipt));
    auto text = answer->dump();
    std::vector<std::size_t> at;
    // These are the offsets of each key in the dumped text. Sorted offsets show the keys are
    // written in this alphabetical order, and the first key at offset 1 puts captureSessionId
    // right after the opening brace.
    for (const char* key : { "\"captureSessionId\"", "\"file\"", "\"ok\"", "\"replay\"", "\"requestDigest\"",
             "\"requestedEndEpochMs\"", "\"requestedStartEpochMs\"", "\"type\":\"exportReplayResult\"" })
        at.push_back(text.find(key));
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << text;
    EXPECT_EQ(at.front(), 1u) << text;
    EXPECT_NE(text.find("\"requestedStartEpochMs\":1700000002000"), std::string::npos);

    auto log = h.native_log();
    // Only presence is checked, not order. run=7 is the run id that ExportHarness::call fills in.
    for (const char* line : { "[capture-export] handle_export: id=r1 run=7 session=", "pts window 50020000000..50040000000 path=",
             "[capture-export] handle_export: queued, waiting for mux worker", "[capture-export] wait_for_export: receipt packets=120",
             "[capture-export] mux: ok packets=120", "[capture-export] handle_export: receipt published " })
        EXPECT_NE(log.find(line), std::string::npos) << line;
    // The in-flight count is back to zero once the answer is out.
    EXPECT_EQ(h.in_flight(), 0u);
}

TEST(HandleExport, ARepeatedRequestIsRevalidatedWithoutTheWorker)
{
    ExportHarness h;
    auto first = h.export_async(ExportHarness::call());
    h.serve_next();
    auto answer = first.get();
    ASSERT_TRUE(answer) << answer.error();

    // export_now runs on this thread and nobody serves the channel, so it can only return by
    // revalidating the clip and receipt already on disk.
    auto again = h.export_now(ExportHarness::call());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *answer);
    EXPECT_EQ(h.commands.try_recv().status, RecvStatus::Timeout); // nothing was queued

    // Same id, other window: a conflict; same id in another run: a new export.
    EXPECT_EQ(error_of(h.export_now(ExportHarness::call("r1", kAnchorUtcMs + 2'000, kAnchorUtcMs + 4'001))),
        "existing capture artifact conflicts with the export request");
    // Run 8 writes under runs/8, where no artifact for r1 exists yet, so this request goes through
    // the worker.
    auto other_run = ExportHarness::call();
    other_run.run_id = 8;
    auto elsewhere = h.export_async(other_run);
    h.serve_next();
    EXPECT_TRUE(elsewhere.get());

    // After one byte of the clip changes, the same request fails on the fingerprint instead of
    // being answered.
    flip_byte(h.clip_path("r1"), 100);
    EXPECT_EQ(error_of(h.export_now(ExportHarness::call())), "existing capture artifact fingerprint does not match its receipt");
}

TEST(HandleExport, HalfOrForeignArtifactsAreNotTrusted)
{
    ExportHarness h;
    auto first = h.export_async(ExportHarness::call());
    h.serve_next();
    ASSERT_TRUE(first.get());
    auto clip = h.clip_path("r1");
    auto receipt = clip.parent_path() / "video-r1.receipt.json";

    // The clip moved away and a link put in its place: not followed.
    fs::rename(clip, h.root / "moved.mp4");
    EXPECT_EQ(error_of(h.export_now(ExportHarness::call())), "existing capture artifact is incomplete");
    // A symlink at the clip path that points to the intact file is refused the same way, so the
    // check does not follow links.
    fs::create_symlink(h.root / "moved.mp4", clip);
    EXPECT_EQ(error_of(h.export_now(ExportHarness::call())), "existing capture artifact is incomplete");
    fs::remove(clip);
    // A directory in place of the clip is refused as well.
    fs::create_directory(clip);
    EXPECT_EQ(error_of(h.export_now(ExportHarness::call())), "existing capture artifact is incomplete");
    fs::remove(clip);
    // Restores the clip so that only the receipt is broken in the step below.
    fs::rename(h.root / "moved.mp4", clip);

    // The temporary stream truncates the receipt to a version field alone. It closes at the end of
    // the statement, before the next call reads the file.
    std::ofstream(receipt, std::ios::trunc) << R"({"version":"capture_receipt.v1"})";
    EXPECT_EQ(error_of(h.export_now(ExportHarness::call())), "capture receipt is malformed");
}

TEST(HandleExport, RefusesOutsideACaptureOfTheSameSession)
{
    ExportHarness h;
    // None of these phases accepts an export, and each answers the same control code.
    for (auto phase : { CapturePhase::Disabled, CapturePhase::WaitingForKovaak, CapturePhase::Degraded, CapturePhase::Error }) {
        h.set_phase(phase);
        EXPECT_EQ(error_of(h.export_now(ExportHarness::call())), "capture_unavailable");
    }
    // The log names the refusing phase; WaitingForKovaak is one of the phases tried above.
    EXPECT_NE(h.native_log().find("[capture-export] handle_export: phase=WaitingForKovaak rejects export"), std::string::npos);

    // Capturing with no session, and Capturing with a different session, both refuse with a
    // session mismatch.
    h.set_phase(CapturePhase::Capturing, std::nullopt);
    EXPECT_EQ(error_of(h.export_now(ExportHarness::call())), "capture_session_mismatch");
    h.set_phase(CapturePhase::Capturing, "ffff");
    EXPECT_EQ(error_of(h.export_now(ExportHarness::call())), "capture_session_mismatch");
    auto log = h.native_log();
    // The log renders the current session as None or Some("…"), followed by the requested session.
    EXPECT_NE(log.find("session mismatch current=None requested=" + std::string(kSession)), std::string::npos);
    EXPECT_NE(log.find("session mismatch current=Some(\"ffff\") requested="), std::string::npos);

    // Finalizing still accepts an export for the same session.
    h.set_phase(CapturePhase::Finalizing);
    auto accepted = h.export_async(ExportHarness::call());
    h.serve_next();
    EXPECT_TRUE(accepted.get());
}

TEST(HandleExport, RequestIdsAndPathsOutsideTheDataRootAreInvalid)
{
    ExportHarness h;
    auto with_id = [](std::string id) { return ExportHarness::call(std::move(id)); };
    // An id of 65 characters, a dot, a parent-directory step, a newline and an empty id are each
    // refused as path-invalid.
    for (auto request : { with_id(std::string(65, 'a')), with_id("a.b"), with_id("../x"), with_id("a\nb"), with_id("") })
        EXPECT_EQ(error_of(h.export_now(request)), "managed_path_invalid") << request.request_id;
    EXPECT_EQ(h.native_log().find("a\nb"), std::string::npos); // refused before it is logged
    // Run id 0 is refused in the same way as a bad request id.
    auto run_zero = ExportHarness::call();
    run_zero.run_id = 0;
    EXPECT_EQ(error_of(h.export_now(run_zero)), "managed_path_invalid");

    // A runs folder that links out of the data root: nothing is created behind the link.
    fakes::TempDir outside;
    fs::create_directories(h.root / "data");
    // data/runs points outside the data root.
    fs::create_directory_symlink(outside.path(), h.root / "data" / "runs");
    EXPECT_EQ(error_of(h.export_now(ExportHarness::call())), "managed_path_invalid");
    // The refusal comes before any folder or file is created through the link.
    EXPECT_TRUE(fs::is_empty(outside.path()));

    // A run folder that links out.
    fs::remove(h.root / "data" / "runs");
    fs::create_directories(h.root / "data" / "runs");
    // runs is now a real folder, but run 7's folder links outside the data root.
    fs::create_directory_symlink(outside.path(), h.root / "data" / "runs" / "7");
    EXPECT_EQ(error_of(h.export_now(ExportHarness::call())), "managed_path_invalid");

    // A relative data root is refused, even with a fresh request id.
    h.coordinator->data_root = "relative/root";
    EXPECT_EQ(error_of(h.export_now(ExportHarness::call("r2"))), "managed_path_invalid");

    // A request id of 64 characters is fine.
    h.coordinator->data_root = h.root / "data2";
    auto longest = h.export_async(with_id(std::string(64, 'Z')));
    h.serve_next();
    EXPECT_TRUE(longest.get());
}

TEST(HandleExport, EveryMappingFailureAnswersCaptureWindowInvalid)
{
    // Each case changes the capture state, the window, or both. The default window asks for 1 s to
    // 2 s after the anchor.
    struct Case {
        const char* name;
        std::function<void(wc::WindowCaptureState&)> change;
        std::int64_t start_ms = kAnchorUtcMs + 1'000;
        std::int64_t end_ms = kAnchorUtcMs + 2'000;
    };
    // "too long" asks for 300'001 ms, 1 ms over the 300 s that the mapping test accepts. "before
    // the first frame" starts 5 ms ahead of the first frame at kAnchorPts. In "start overflow",
    // the millisecond offset times 10'000 exceeds int64.
    std::vector<Case> cases = {
        { "too long", {}, kAnchorUtcMs, kAnchorUtcMs + 300'001 },
        { "no anchor", [](auto& s) { s.clock_anchor.reset(); } },
        { "fallback clock",
            [](auto& s) { s.clock_anchor->clock_source = "utc_epoch_ms+monotonic_fallback+wgc_system_relative_time"; } },
        { "no first frame",
            [](auto& s) { (void)s.telemetry->with_locked([](wc::CaptureTelemetry& t) { t.first_srt_100ns.reset(); }); } },
        { "poisoned telemetry", [](auto& s) { s.telemetry->poison_for_test(); } },
        { "before the first frame", {}, kAnchorUtcMs - 5, kAnchorUtcMs + 1'000 },
        { "start overflow", {}, std::numeric_limits<std::int64_t>::max() - 10, std::numeric_limits<std::int64_t>::max() },
    };
    for (auto& c : cases) {
        // Each case gets a fresh harness, so one case's change cannot leak into the next.
        ExportHarness h;
        if (c.change)
            (void)h.capture->with_locked([&](wc::WindowCaptureState& s) { c.change(s); });
        EXPECT_EQ(error_of(h.export_now(ExportHarness::call("r1", c.start_ms, c.end_ms))), "capture_window_invalid") << c.name;
        // A refused window leaves no export marked in flight.
        EXPECT_EQ(h.in_flight(), 0u) << c.name;
    }
}

TEST(HandleExport, BusyWhileACommandWaitsAndWhileAMuxRuns)
{
    ExportHarness h;
    // A command still waiting in the worker's slot.
    auto waiting = h.capture->with_locked([](wc::WindowCaptureState& s) {
        return wc::queue_replay_export(s, kAnchorPts, kAnchorPts + 10'000'000, "/nowhere/x.mp4");
    });
    ASSERT_TRUE(waiting && *waiting);
    // A full slot answers busy at once, without waiting.
    EXPECT_EQ(error_of(h.export_now(ExportHarness::call("r1"))), "capture_export_busy");
    (void)h.commands.try_recv();

    // A mux still writing the first clip.
    Gate gate;
    // The writer waits at the gate, so the first mux stays running.
    h.hold_writer_at(gate);
    auto first = h.export_async(ExportHarness::call("r2"));
    h.serve_next();
    gate.wait_entered();
    // While that mux runs, exactly one export is in flight.
    EXPECT_EQ(h.in_flight(), 1u);
    auto second = h.export_async(ExportHarness::call("r3"));
    // The second command does reach the server, which turns it away because a mux is already
    // running.
    h.serve_next();
    EXPECT_EQ(error_of(second.get()), "capture_export_busy");
    EXPECT_NE(h.native_log().find("[capture-export] worker: busy reject"), std::string::npos);
    // Opening the gate lets the first clip finish and be answered.
    gate.release();
    EXPECT_TRUE(first.get());
}

TEST(HandleExport, AnExportAskedTheMomentTheLastIsAnsweredIsServedWhileThatThreadStillEnds)
{
    Gate ending; // outlives the harness, whose teardown joins the threads waiting on it
    ExportHarness h;
    // Declared after h, so it is destroyed first, before h's teardown joins the threads still
    // waiting on ending.
    OpenAtEnd release_ending { ending };
    // Each mux thread lingers after its answer, as one ending on a busy machine does.
    h.spawner = [&ending](std::function<void()> body) {
        return spawn_named_thread("", [&ending, body = std::move(body)] {
            body();
            ending.wait_open();
        });
    };
    // Each request is sent only after the previous answer, while that mux thread is still waiting
    // on ending. All three must still be served and written.
    for (const char* id : { "r1", "r2", "r3" }) {
        auto pending = h.export_async(ExportHarness::call(id));
        h.serve_next();
        auto answer = pending.get();
        ASSERT_TRUE(answer) << id << ": " << answer.error();
        EXPECT_TRUE(fs::exists(h.clip_path(id))) << id;
    }
}

TEST(HandleExport, AMuxThatNeverRepliesTimesOutAndItsLateClipStillGetsAReceipt)
{
    ExportHarness h;
    Gate gate;
    h.hold_writer_at(gate);
    h.coordinator->monitor_stop->store(true); // shutdown: the wait drains until its own deadline
    auto pending = h.export_async(ExportHarness::call());
    h.serve_next();
    gate.wait_entered();
    // The fake clock moves only here, 5 s per step. The real 5 ms wait gives the export thread
    // time to see each step before the next one.
    while (pending.wait_for(5ms) != std::future_status::ready)
        h.clock.advance_ms(5'000);
    // The writer is still held, yet the wait gives up once the fake clock passes its deadline.
    EXPECT_EQ(error_of(pending.get()), "capture_export_timed_out");
    auto log = h.native_log();
    EXPECT_NE(log.find("[capture-export] wait_for_export: timed out"), std::string::npos);
    auto drain = std::string("wait_for_export: shutdown requested, draining in-flight mux until receipt or export timeout");
    EXPECT_NE(log.find(drain), std::string::npos);
    // The first and last occurrences match, so the drain notice is logged once across all the
    // wake-ups.
    EXPECT_EQ(log.find(drain), log.rfind(drain)); // once
    // The in-flight mark is cleared on timeout even though the mux is still held.
    EXPECT_EQ(h.in_flight(), 0u);

    // Once released, the mux finishes its clip with no one left waiting for the reply.
    gate.release();
    h.server->wait_for_running();
    EXPECT_NE(h.native_log().find("[capture-export] mux: response channel closed before delivery"), std::string::npos);
    // The late clip got its receipt, so the same request is answered from disk without queueing
    // anything.
    auto retry = h.export_now(ExportHarness::call());
    ASSERT_TRUE(retry) << retry.error();
    EXPECT_EQ(h.commands.try_recv().status, RecvStatus::Timeout);
}

TEST(HandleExport, MuxFailuresAnswerTheirControlCodes)
{
    ExportHarness h;
    // Past the end of what the buffer holds.
    auto uncovered = h.export_async(ExportHarness::call("r1", kAnchorUtcMs + 9'000, kAnchorUtcMs + 12'000));
    h.serve_next();
    // The IncompleteCoverage kind maps to capture_coverage_gap.
    EXPECT_EQ(error_of(uncovered.get()), "capture_coverage_gap");
    EXPECT_NE(h.native_log().find("[capture-export] worker: input build failed kind=IncompleteCoverage"), std::string::npos);
    EXPECT_NE(h.native_log().find("wait_for_export: mux failed kind=IncompleteCoverage"), std::string::npos);

    // The writer throws a non-standard type: the mux logs an unknown payload, and the request
    // answers capture_export_failed.
    h.writer = [](wc::ReplayExportInput, fs::path,
                   wc::ClipCompanion*) -> std::expected<wc::ReplayExportOutcome, wc::ReplayExportError> { throw 7; };
    auto panicked = h.export_async(ExportHarness::call("r2"));
    h.serve_next();
    EXPECT_EQ(error_of(panicked.get()), "capture_export_failed");
    EXPECT_NE(h.native_log().find("[capture-export] mux: PANICKED: unknown panic payload"), std::string::npos);

    // A mux thread that cannot start closes the reply channel.
    h.server->wait_for_running();
    // This spawner always fails, so the command's reply sender is dropped without an answer.
    h.spawner = [](std::function<void()>) -> std::expected<JoinableThread, std::string> {
        return std::unexpected(std::string("no threads"));
    };
    auto unstarted = h.export_async(ExportHarness::call("r3"));
    h.serve_next();
    EXPECT_EQ(error_of(unstarted.get()), "capture_export_failed");
    EXPECT_NE(h.native_log().find("wait_for_export: mux worker dropped the channel"), std::string::npos);

    // The next export works.
    h.spawner = nullptr;
    h.writer = [](wc::ReplayExportInput input, fs::path path, wc::ClipCompanion* receipt) {
        return wc::export_replay_mp4(std::move(input), path, platform::system_file_ops(), receipt);
    };
    auto next = h.export_async(ExportHarness::call("r4"));
    h.serve_next();
    EXPECT_TRUE(next.get());
}

TEST(HandleExport, WorkerGoneOrStoppedAnswersCaptureUnavailable)
{
    ExportHarness h;
    // A closed command channel answers capture_unavailable.
    h.commands.close();
    EXPECT_EQ(error_of(h.export_now(ExportHarness::call("r1"))), "capture_unavailable");
    (void)h.capture->with_locked([](wc::WindowCaptureState& s) { s.worker.reset(); });
    // With no worker handle at all, the answer is the same control code.
    EXPECT_EQ(error_of(h.export_now(ExportHarness::call("r2"))), "capture_unavailable");
    // A poisoned capture state answers with its own text rather than a control code.
    h.capture->poison_for_test();
    EXPECT_EQ(error_of(h.export_now(ExportHarness::call("r3"))), "window capture state is unavailable");
}

} // namespace
} // namespace mz::export_test
