#include "raw_input/snapshot_worker.hpp"

#include "fakes/fake_clock.hpp"
#include "fakes/faulty_file_ops.hpp"
#include "fakes/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

namespace mz::raw_input {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kNow = 1'700'000'000'000;

struct WorkerFixture : ::testing::Test {
    fakes::TempDir dir;
    fakes::FakeClock clock;
    fakes::FaultyFileOps ops;
    std::filesystem::path path = dir / "raw-input" / "buffer.bin";
    TelemetryRef telemetry;

    WorkerFixture()
    {
        clock.set_utc_ms(kNow);
        telemetry = std::make_shared<RawInputTelemetry>(clock);
    }

    RawSnapshotWorker make() { return RawSnapshotWorker(path, telemetry, ops); }

    void put_file(std::span<const RawPoint> points, std::uint8_t version = 2)
    {
        auto bytes = encode_raw_snapshot(points);
        bytes[4] = std::byte { version };
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }

    std::vector<RawPoint> file_points()
    {
        auto read = read_raw_snapshot_file(path);
        EXPECT_TRUE(read) << read.error().message;
        return read ? read->points : std::vector<RawPoint> {};
    }

    records::RawInputStatus status() { return build_raw_input_status(*telemetry, true); }

    static Received<RawInputMessage> message(RawInputMessage m) { return { RecvStatus::Value, std::move(m) }; }
    static Received<RawInputMessage> timeout() { return { RecvStatus::Timeout, std::nullopt }; }
    static Received<RawInputMessage> closed() { return { RecvStatus::Closed, std::nullopt }; }

    // Sends a barrier through the worker and returns its reply.
    SnapshotReply snapshot(RawSnapshotWorker& worker, std::int64_t covered = kNow)
    {
        auto [tx, rx] = make_channel<SnapshotReply>(1);
        worker.handle(message(BarrierMessage { covered, std::move(tx) }));
        auto reply = rx.try_recv();
        EXPECT_EQ(reply.status, RecvStatus::Value);
        return reply.value ? std::move(*reply.value) : std::unexpected(std::string("no reply"));
    }
};

TEST(RawSnapshotRing, RefusesOlderPointsAndEvictsBeyondTheCaps)
{
    std::deque<RawPoint> ring;
    EXPECT_EQ(push_raw_point(ring, { 100, 1, 0, 0 }).kind, PushResult::Kind::Stored);
    EXPECT_EQ(push_raw_point(ring, { 99, 1, 0, 0 }).kind, PushResult::Kind::Refused);
    EXPECT_EQ(push_raw_point(ring, { 100 + kRetentionMs + 1, 1, 0, 0 }).kind, PushResult::Kind::Stored);
    EXPECT_EQ(ring.size(), 1u) << "points beyond the retention are removed silently";

    std::deque<RawPoint> full(kMaxPoints, RawPoint { 5, 1, 0, 0 });
    full.front().timestamp_ms = 4;
    auto pushed = push_raw_point(full, { 6, 1, 0, 0 });
    EXPECT_EQ(pushed.kind, PushResult::Kind::StoredEvicted);
    EXPECT_EQ(pushed.evicted_timestamp_ms, 4);
    EXPECT_EQ(full.size(), kMaxPoints);
}

TEST_F(WorkerFixture, WithoutAFileNothingIsWrittenUntilASnapshotIsAsked)
{
    auto worker = make();
    ASSERT_TRUE(worker.load());
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(status().snapshot_failures, 0u);
    worker.handle(timeout());
    EXPECT_FALSE(std::filesystem::exists(path));

    auto receipt = snapshot(worker, kNow - 3);
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ(receipt->point_count, 0u);
    EXPECT_EQ(std::filesystem::file_size(path), 12u);
    EXPECT_EQ(receipt->covered_through_epoch_ms, kNow - 3);
    EXPECT_EQ(receipt->capture_session_start_epoch_ms, telemetry->anchor.utc_epoch_ms);
    EXPECT_EQ(receipt->snapshot_at_epoch_ms, kNow);
    EXPECT_EQ(receipt->clock_source, "utc_epoch_ms+qpc_guard");
    EXPECT_FALSE(receipt->queue_drop_first_epoch_ms);
    EXPECT_FALSE(receipt->queue_drop_last_epoch_ms);
    EXPECT_FALSE(receipt->ring_expired_through_epoch_ms);
}

TEST_F(WorkerFixture, WritesThirtySecondsAfterNewPointsOrAtOnceOnASnapshot)
{
    auto worker = make();
    ASSERT_TRUE(worker.load());
    worker.handle(message(RawPoint { kNow, 3, 4, 0 }));
    EXPECT_TRUE(worker.dirty());
    EXPECT_EQ(worker.next_wait(), 1000ms);
    clock.advance_ms(29'500);
    EXPECT_EQ(worker.next_wait(), 500ms);
    worker.handle(message(RawPoint { kNow + 29'500, 1, 0, 0 }));
    EXPECT_FALSE(std::filesystem::exists(path)) << "the deadline runs from the first unsaved point";
    clock.advance_ms(500);
    EXPECT_EQ(worker.next_wait(), 0ms);
    worker.handle(timeout());
    EXPECT_EQ(file_points(), (std::vector<RawPoint> { { kNow, 3, 4, 0 }, { kNow + 29'500, 1, 0, 0 } }));
    EXPECT_FALSE(worker.dirty());
    EXPECT_FALSE(worker.deadline_ns());

    // A snapshot answered while points are unsaved writes them all and leaves no deadline.
    worker.handle(message(RawPoint { kNow + 30'000, 0, 0, 1 }));
    auto receipt = snapshot(worker);
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->point_count, 3u);
    EXPECT_FALSE(worker.deadline_ns());
    EXPECT_EQ(status().last_snapshot_points, 3u);
}

TEST_F(WorkerFixture, CountsRefusedPointsInTheReceipt)
{
    auto worker = make();
    ASSERT_TRUE(worker.load());
    worker.handle(message(RawPoint { kNow, 1, 0, 0 }));
    worker.handle(message(RawPoint { kNow - 7, 1, 0, 0 }));
    worker.handle(message(RawPoint { kNow - 2, 1, 0, 0 }));
    auto receipt = snapshot(worker);
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->queue_dropped_points, 2u);
    EXPECT_EQ(receipt->queue_drop_first_epoch_ms, kNow - 7);
    EXPECT_EQ(receipt->queue_drop_last_epoch_ms, kNow - 2);
    EXPECT_EQ(receipt->point_count, 1u);
}

TEST_F(WorkerFixture, PointsAgeOutWithoutNewInputAndEachExpiryRewritesTheFile)
{
    auto worker = make();
    ASSERT_TRUE(worker.load());
    worker.handle(message(RawPoint { kNow, 1, 0, 0 }));
    worker.handle(message(RawPoint { kNow + 1000, 2, 0, 0 }));
    ASSERT_TRUE(snapshot(worker));

    clock.advance_ms(kRetentionMs + 1);
    worker.handle(timeout());
    EXPECT_EQ(file_points(), (std::vector<RawPoint> { { kNow + 1000, 2, 0, 0 } }));
    EXPECT_EQ(status().expired_points, 1u);

    clock.advance_ms(1000);
    worker.handle(timeout());
    EXPECT_TRUE(file_points().empty());
    auto receipt = snapshot(worker);
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->ring_expired_points, 2u);
    EXPECT_EQ(receipt->ring_expired_through_epoch_ms, kNow + 1001);
    EXPECT_EQ(status().buffered_points, 0u);
}

TEST_F(WorkerFixture, AFailedWriteIsRetriedFiveSecondsLaterAndASnapshotAnswersFailed)
{
    auto worker = make();
    ASSERT_TRUE(worker.load());
    ops.fail_at(fakes::FileStep::Write, 1, ENOSPC);
    worker.handle(message(RawPoint { kNow, 1, 0, 0 }));
    auto reply = snapshot(worker);
    EXPECT_EQ(reply, SnapshotReply(std::unexpected(std::string("raw_snapshot_failed"))));
    EXPECT_EQ(status().snapshot_error_code, "trace_snapshot_failed");
    EXPECT_FALSE(status().capture_healthy);
    EXPECT_TRUE(worker.dirty());
    EXPECT_EQ(worker.next_wait(), 1000ms);

    clock.advance_ms(4999);
    worker.handle(timeout());
    EXPECT_FALSE(std::filesystem::exists(path));
    clock.advance_ms(1);
    worker.handle(timeout());
    EXPECT_EQ(file_points().size(), 1u);
    EXPECT_FALSE(status().snapshot_error_code);
}

TEST_F(WorkerFixture, FlushAndTheClosedQueueWriteOnlyUnsavedPoints)
{
    auto worker = make();
    ASSERT_TRUE(worker.load());
    worker.handle(message(FlushMessage {}));
    EXPECT_FALSE(std::filesystem::exists(path));
    worker.handle(message(RawPoint { kNow, 1, 0, 0 }));
    worker.handle(message(FlushMessage {}));
    EXPECT_EQ(file_points().size(), 1u);
    worker.handle(message(RawPoint { kNow + 1, 0, 0, 2 }));
    EXPECT_FALSE(worker.handle(closed()));
    EXPECT_EQ(file_points().size(), 2u);
}

TEST_F(WorkerFixture, StartUpRecoversTheRingAndRewritesAVersionOneFile)
{
    put_file(std::vector<RawPoint> { { kNow - 10, 5, 0, 0 }, { kNow - 10, 3, 1, 1 } }, 1);
    auto worker = make();
    ASSERT_TRUE(worker.load());
    auto read = read_raw_snapshot_file(path);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->version, 2);
    EXPECT_EQ(read->points, (std::vector<RawPoint> { { kNow - 10, 0, 0, 1 }, { kNow - 10, 8, 1, 1 } }));
    EXPECT_EQ(status().buffered_points, 2u);
    EXPECT_EQ(status().snapshot_failures, 0u);
}

TEST_F(WorkerFixture, AFailedRewriteOfAVersionOneFileEndsTheWorkerAndKeepsTheFile)
{
    put_file(std::vector<RawPoint> { { kNow - 10, 5, 0, 0 } }, 1);
    ops.fail_at(fakes::FileStep::Open, 1, EACCES);
    auto worker = make();
    EXPECT_FALSE(worker.load());
    EXPECT_EQ(read_raw_snapshot_file(path)->version, 1);
}

TEST_F(WorkerFixture, BadAndStaleFilesAreSetAsideAndReplacedByAnEmptyOne)
{
    struct Case {
        const char* name;
        std::function<void()> prepare;
        const char* code;
        std::string message;
    };
    std::vector<Case> cases = {
        { "header",
            [&] {
                put_file({});
                std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out).seekp(5).put(1);
            },
            "trace_snapshot_invalid", "failed to read raw input snapshot: unsupported raw input snapshot header" },
        { "truncated",
            [&] {
                put_file(std::vector<RawPoint> { { kNow, 1, 0, 0 } });
                std::filesystem::resize_file(path, 31);
            },
            "trace_snapshot_failed", "failed to read raw input snapshot: truncated raw input snapshot" },
        { "stale", [&] { put_file(std::vector<RawPoint> { { kNow + 6000, 1, 0, 0 } }); }, "trace_snapshot_clock_domain_stale",
            "raw input snapshot tail " + std::to_string(kNow + 6000) + " is ahead of wall clock" },
        { "far future", [&] { put_file(std::vector<RawPoint> { { INT64_MAX, 1, 0, 0 } }); }, "trace_snapshot_clock_domain_stale",
            "raw input snapshot tail " + std::to_string(INT64_MAX) + " is ahead of wall clock" },
        { "unmigratable", [&] { put_file(std::vector<RawPoint> { { kNow, INT32_MAX, 0, 0 }, { kNow, 1, 0, 0 } }, 1); },
            "trace_snapshot_invalid", "failed to migrate raw input snapshot: raw input normalization failed: AggregateOverflow" },
    };
    for (const auto& c : cases) {
        telemetry = std::make_shared<RawInputTelemetry>(clock);
        c.prepare();
        auto worker = make();
        auto plan = worker.recover();
        EXPECT_TRUE(plan.write_due) << c.name;
        EXPECT_EQ(status().snapshot_error_code, c.code) << c.name;
        EXPECT_EQ(status().snapshot_error, c.message) << c.name;
        EXPECT_EQ(status().snapshot_failures, 1u) << c.name;
        EXPECT_TRUE(worker.ring().empty()) << c.name;
        EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
        EXPECT_TRUE(std::filesystem::exists(path.parent_path() / "buffer.bin.invalid")) << c.name;

        ASSERT_TRUE(worker.finish_load(plan)) << c.name;
        EXPECT_EQ(std::filesystem::file_size(path), 12u) << c.name << ": a valid empty file replaces it";
        EXPECT_FALSE(status().snapshot_error_code) << c.name;
    }
}

TEST_F(WorkerFixture, RecordsTheStartUpErrorWhenTheEmptyWriteFailsToo)
{
    put_file(std::vector<RawPoint> { { kNow + 6000, 1, 0, 0 } });
    ops.fail_at(fakes::FileStep::Open, 1, EACCES);
    auto worker = make();
    ASSERT_TRUE(worker.load());
    EXPECT_EQ(status().snapshot_failures, 2u);
    EXPECT_EQ(status().snapshot_error_code, "trace_snapshot_failed");
}

TEST_F(WorkerFixture, AFileFromTheSameRunSurvivesARestart)
{
    put_file(std::vector<RawPoint> { { kNow - kRetentionMs - 100, 9, 0, 0 }, { kNow - 1000, 1, 2, 0 } });
    auto worker = make();
    ASSERT_TRUE(worker.load());
    EXPECT_EQ(worker.ring(), (std::deque<RawPoint> { { kNow - 1000, 1, 2, 0 } }));
    EXPECT_EQ(status().expired_points, 1u);
    EXPECT_EQ(status().buffered_points, 1u);
    EXPECT_EQ(file_points(), (std::vector<RawPoint> { { kNow - 1000, 1, 2, 0 } })) << "the expiry rewrote the file";
}

} // namespace
} // namespace mz::raw_input
