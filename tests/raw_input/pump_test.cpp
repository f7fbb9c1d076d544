#include "raw_input/pump.hpp"

#include "fakes/fake_clock.hpp"
#include "fakes/processes_fake.hpp"
#include "fakes/raw_input_fake.hpp"

#include <gtest/gtest.h>

namespace mz::raw_input {
namespace {

using namespace std::chrono_literals;
using platform::RawInputItem;

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr const char* kGame = "FPSAimTrainer-Win64-Shipping.exe";

struct PumpFixture : ::testing::Test {
    fakes::FakeClock clock;
    fakes::FakeRawInputBackend backend;
    fakes::FakeProcessLister processes;
    TelemetryRef telemetry;
    Receiver<RawInputMessage> points;
    Sender<Sender<SnapshotReply>> requests;
    Receiver<StartupReply> startup;
    std::shared_ptr<PumpWakeCell> wake_cell = std::make_shared<PumpWakeCell>();
    std::unique_ptr<RawInputPump> pump;

    explicit PumpFixture(std::size_t queue_capacity = kPointQueueCapacity)
    {
        clock.set_utc_ms(kNow);
        telemetry = std::make_shared<RawInputTelemetry>(clock);
        auto [points_tx, points_rx] = make_channel<RawInputMessage>(queue_capacity);
        auto [requests_tx, requests_rx] = make_channel<Sender<SnapshotReply>>(1);
        auto [startup_tx, startup_rx] = make_channel<StartupReply>(1);
        points = std::move(points_rx);
        requests = std::move(requests_tx);
        startup = std::move(startup_rx);
        pump = std::make_unique<RawInputPump>(PumpArgs { std::make_shared<std::atomic<bool>>(false), std::move(points_tx),
            std::move(requests_rx), telemetry, std::move(startup_tx), wake_cell, &backend, &processes });
    }

    void start()
    {
        ASSERT_TRUE(pump->start_up());
        auto answer = startup.try_recv();
        ASSERT_EQ(answer.status, RecvStatus::Value);
        ASSERT_TRUE(answer.value->has_value());
    }

    // Runs the scan that finds (or misses) the game.
    void scan(bool game_running)
    {
        processes.set_running(kGame, game_running);
        clock.advance_ms(500);
        pump->run_pass(0ms);
    }

    void feed(std::int32_t dx, std::int32_t dy, std::uint16_t flags = 0)
    {
        backend.hub()->push_mouse(dx, dy, flags);
        pump->run_pass(0ms);
    }

    std::vector<RawInputMessage> sent()
    {
        std::vector<RawInputMessage> out;
        while (true) {
            auto got = points.try_recv();
            if (got.status != RecvStatus::Value)
                return out;
            out.push_back(std::move(*got.value));
        }
    }

    std::vector<RawPoint> sent_points()
    {
        std::vector<RawPoint> out;
        for (auto& m : sent()) {
            if (auto* p = std::get_if<RawPoint>(&m))
                out.push_back(*p);
        }
        return out;
    }

    records::RawInputStatus status() { return build_raw_input_status(*telemetry, true); }
};

TEST_F(PumpFixture, StartsRegisteredAndDiscardsInputUntilTheGameIsFound)
{
    start();
    EXPECT_TRUE(telemetry->input_registered);
    EXPECT_EQ(backend.opens(), 1);

    feed(5, 5);
    clock.advance_ms(499);
    feed(1, 1, platform::RawLeftDown);
    EXPECT_EQ(processes.snapshots(), 0) << "no scan before 500 ms";
    EXPECT_TRUE(sent().empty());
    auto s = status();
    EXPECT_EQ(s.gate_discarded_events, 2u);
    EXPECT_EQ(s.gate_last_discard_ms, kNow + 499);
    EXPECT_FALSE(s.last_wm_input_seen_ms);
    EXPECT_TRUE(s.capture_healthy);

    scan(false);
    feed(1, 1);
    EXPECT_EQ(status().gate_discarded_events, 3u);
    EXPECT_FALSE(status().kovaak_process_present);
    EXPECT_TRUE(sent().empty());
}

TEST_F(PumpFixture, SumsMotionPerStampAndSendsButtonChangesAtOnce)
{
    start();
    scan(true);
    EXPECT_TRUE(status().kovaak_process_present);
    const std::int64_t t = kNow + 500;

    feed(1, 2);
    feed(3, 4);
    feed(-1, 0);
    EXPECT_TRUE(sent().empty()) << "motion waits for a later stamp";
    clock.advance_ms(1);
    feed(0, 0, platform::RawLeftDown | platform::RawRightDown);
    feed(7, 0);
    clock.advance_ms(1);
    feed(0, 0, platform::RawLeftUp);
    EXPECT_EQ(sent_points(),
        (std::vector<RawPoint> {
            { t, 3, 6, 0 },
            { t + 1, 0, 0, 1 },
            { t + 1, 0, 0, 3 },
            { t + 1, 7, 0, 3 },
            { t + 2, 0, 0, 2 },
        }));
    EXPECT_EQ(status().last_wm_input_seen_ms, t + 2);
}

TEST_F(PumpFixture, APressWithMotionSendsTheButtonFirstAndTheMotionCarriesIt)
{
    start();
    scan(true);
    const std::int64_t t = kNow + 500;
    feed(4, -2, platform::RawLeftDown);
    EXPECT_EQ(sent_points(), (std::vector<RawPoint> { { t, 0, 0, 1 } }));
    feed(0, 0, platform::RawLeftDown); // no change, nothing sent
    EXPECT_TRUE(sent_points().empty());
    clock.advance_ms(1);
    feed(1, 0);
    EXPECT_EQ(sent_points(), (std::vector<RawPoint> { { t, 4, -2, 1 } }));
}

TEST_F(PumpFixture, OverflowingMotionIsDroppedForTheRestOfItsStamp)
{
    start();
    scan(true);
    const std::int64_t t = kNow + 500;
    feed(INT32_MAX, 0);
    feed(1, 0);
    feed(5, 0, platform::RawMiddleDown);
    auto s = status();
    EXPECT_EQ(s.dropped_points, 2u);
    EXPECT_EQ(s.snapshot_error_code, "raw_input_normalization_failed");
    EXPECT_EQ(s.snapshot_error, "raw_input_normalization_failed");
    clock.advance_ms(1);
    feed(2, 0);
    pump->teardown();
    EXPECT_EQ(sent_points(), (std::vector<RawPoint> { { t, 0, 0, 4 }, { t + 1, 2, 0, 4 } }));
}

TEST_F(PumpFixture, GameExitSendsPendingMotionAndFlushAndResetsButtons)
{
    start();
    scan(true);
    const std::int64_t t = kNow + 500;
    feed(0, 0, platform::RawLeftDown);
    feed(3, 3);
    scan(false);
    auto messages = sent();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(std::get<RawPoint>(messages[1]), (RawPoint { t, 3, 3, 1 }));
    EXPECT_TRUE(std::holds_alternative<FlushMessage>(messages[2]));

    scan(true);
    feed(1, 0);
    clock.advance_ms(1);
    feed(1, 0);
    EXPECT_EQ(sent_points(), (std::vector<RawPoint> { { t + 1000, 1, 0, 0 } })) << "buttons start at 0 again";
}

TEST_F(PumpFixture, TeardownFlushesUnregistersAndClosesTheQueue)
{
    start();
    scan(true);
    feed(2, 2);
    EXPECT_EQ(backend.open_sources(), 1);
    pump->teardown();
    EXPECT_EQ(backend.open_sources(), 0);
    EXPECT_FALSE(telemetry->input_registered);
    EXPECT_FALSE(telemetry->kovaak_process_present);
    auto messages = sent();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<RawPoint>(messages[0]));
    EXPECT_TRUE(std::holds_alternative<FlushMessage>(messages[1]));
    EXPECT_EQ(points.try_recv().status, RecvStatus::Closed);
}

TEST_F(PumpFixture, PassesSnapshotRequestsAfterThePendingPoint)
{
    start();
    scan(true);
    feed(2, 2);
    auto [reply_tx, reply_rx] = make_channel<SnapshotReply>(1);
    ASSERT_TRUE(requests.try_send(std::move(reply_tx)));
    clock.advance_ms(3);
    pump->run_pass(0ms);
    auto messages = sent();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<RawPoint>(messages[0]));
    auto& barrier = std::get<BarrierMessage>(messages[1]);
    EXPECT_EQ(barrier.covered_through_ms, kNow + 503);
}

struct TinyQueuePump : PumpFixture {
    TinyQueuePump()
        : PumpFixture(1)
    {
    }
};

TEST_F(TinyQueuePump, AnswersBusyWhenThePointQueueIsFullAndCountsDrops)
{
    start();
    scan(true);
    feed(0, 0, platform::RawLeftDown);
    feed(0, 0, platform::RawLeftUp);
    EXPECT_EQ(status().dropped_points, 1u);
    EXPECT_EQ(status().snapshot_error_code, std::nullopt) << "queue drops are counted, not recorded";

    auto [reply_tx, reply_rx] = make_channel<SnapshotReply>(1);
    ASSERT_TRUE(requests.try_send(std::move(reply_tx)));
    pump->run_pass(0ms);
    auto reply = reply_rx.try_recv();
    ASSERT_EQ(reply.status, RecvStatus::Value);
    EXPECT_EQ(*reply.value, SnapshotReply(std::unexpected(std::string("raw_snapshot_busy"))));

    points = {};
    auto [reply2_tx, reply2_rx] = make_channel<SnapshotReply>(1);
    ASSERT_TRUE(requests.try_send(std::move(reply2_tx)));
    pump->run_pass(0ms);
    EXPECT_EQ(*reply2_rx.try_recv().value, SnapshotReply(std::unexpected(std::string("raw_snapshot_unavailable"))));
}

TEST_F(PumpFixture, ProbeFailuresAreCountedEachTimeAndRecordedOnce)
{
    start();
    processes.set_failing(true);
    clock.advance_ms(500);
    pump->run_pass(0ms);
    clock.advance_ms(500);
    pump->run_pass(0ms);
    auto s = status();
    EXPECT_EQ(s.probe_failures, 2u);
    EXPECT_EQ(s.snapshot_failures, 1u);
    EXPECT_EQ(s.snapshot_error_code, "kovaak_process_probe_failed");
    EXPECT_FALSE(s.capture_healthy);

    processes.set_failing(false);
    scan(true);
    s = status();
    EXPECT_FALSE(s.snapshot_error_code);
    EXPECT_TRUE(s.capture_healthy);
    EXPECT_EQ(s.last_probe_ok_at_ms, kNow + 1500);
}

TEST_F(PumpFixture, UnreadableInputIsRecordedAndClearedByTheNextGoodEvent)
{
    start();
    scan(true);
    backend.hub()->push(RawInputItem { RawInputItem::Kind::DataFailed, {}, "malformed raw event" });
    pump->run_pass(0ms);
    EXPECT_EQ(status().snapshot_error_code, "raw_input_data_failed");
    EXPECT_FALSE(status().capture_healthy);
    feed(1, 0);
    EXPECT_FALSE(status().snapshot_error_code);
    EXPECT_EQ(status().snapshot_failures, 1u);
}

TEST_F(PumpFixture, StampsStandStillWhenTheWallClockGoesBack)
{
    start();
    scan(true);
    feed(1, 0);
    clock.set_utc_ms(kNow - 60'000);
    feed(1, 0);
    clock.set_utc_ms(kNow + 501);
    feed(1, 0);
    EXPECT_EQ(sent_points(), (std::vector<RawPoint> { { kNow + 500, 2, 0, 0 } }));
}

TEST_F(PumpFixture, RegistrationFailureIsReportedAndRecorded)
{
    backend.fail_open(platform::RawInputOpenError { platform::RawInputOpenError::Kind::Registration, "XInput 2 unavailable" });
    EXPECT_FALSE(pump->start_up());
    EXPECT_EQ(startup.try_recv().value->error(), "raw_input_registration_failed");
    EXPECT_EQ(status().snapshot_error_code, "raw_input_registration_failed");
    EXPECT_FALSE(status().capture_healthy);
}

TEST_F(PumpFixture, OtherStartUpFailuresAreOnlyReported)
{
    backend.fail_open(platform::RawInputOpenError { platform::RawInputOpenError::Kind::Setup, "cannot connect to the X display" });
    EXPECT_FALSE(pump->start_up());
    EXPECT_EQ(startup.try_recv().value->error(), "cannot connect to the X display");
    EXPECT_EQ(status().snapshot_failures, 0u);
}

} // namespace
} // namespace mz::raw_input
