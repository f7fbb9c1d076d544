/*
 * Tests the window capture entry points (start, stop, status and the coordinator queries) against
 * a harness that wires a fake capture platform, fake clock, environment map, scripted encoder and
 * a recording export server into CaptureServices. CaptureHarness builds those services with short
 * waits; a test that needs other services calls rebuild before it starts anything. Worker tests
 * start capture, take the session the platform opened, emit frames on it and then wait on counters
 * in the shared encoder script or export log. Timing tests stretch one worker wait to a minute, so
 * that only a wake, not the wait running out, can end it within a fraction of that time.
 */
#include "window_capture/window_capture.hpp"

#include "fakes/capture_fake.hpp"
#include "fakes/fake_clock.hpp"
#include "fakes/temp_dir.hpp"
#include "lib/native_log.hpp"
#include "window_capture/export_handoff.hpp"
#include "window_capture/fake_encoder.hpp"
#include "window_capture/frame_arrival.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <thread>

namespace mz::window_capture {
namespace {

namespace cap = platform::capture;
using namespace std::chrono_literals;
using records::EncoderFailureKind;

// Nonzero handle used by every start meant to get past the handle check; passing 0 instead is
// refused as a null window.
constexpr cap::WindowHandle kWindow = 0x4200007;

// Shared by the harness and every server that make_export_server builds, so counts stay visible
// across a rebuild; mutex guards all three fields and changed is notified after each serve.
struct ExportLog {
    std::mutex mutex;
    std::condition_variable changed;
    // Grows by one per serve call; waiters compare it against a snapshot taken before queueing.
    int served = 0;
    // Counts wait_for_running calls; the drain-failure test expects exactly one, made by teardown.
    int waits = 0;
    // encode_width from the most recent serve, so a test can check the size the worker passed
    // along.
    std::uint32_t width = 0;
};

// Export server that writes nothing and only records calls into the ExportLog; reap_finished has
// nothing to reap.
class RecordingExportServer final : public CaptureExportServer {
public:
    explicit RecordingExportServer(std::shared_ptr<ExportLog> log)
        : m_log(std::move(log))
    {
    }
    void reap_finished() override { }
    // The command is ignored, so even an empty ExportCommandPtr counts as served; notifying while
    // holding the lock lets wait_for predicates see the new count.
    void serve(ExportCommandPtr, const ExportServeContext& context) override
    {
        std::lock_guard lock(m_log->mutex);
        ++m_log->served;
        m_log->width = context.encode_width;
        m_log->changed.notify_all();
    }
    // No notify here, since nothing waits on this counter.
    void wait_for_running() override
    {
        std::lock_guard lock(m_log->mutex);
        ++m_log->waits;
    }

private:
    std::shared_ptr<ExportLog> m_log;
};

// Members are built in declaration order, and state is built last from services(), whose lambdas
// use platform, clock, env, script and exports; moving state above them would hand the state
// references to unbuilt members.
struct CaptureHarness {
    fakes::FakeCapturePlatform platform;
    fakes::FakeClock clock;
    std::map<std::string, std::string> env;
    // Shared with every FakeEncoder the default selector makes, so a test steers the encoder
    // through this object whichever state is current.
    std::shared_ptr<testing::FakeEncoderScript> script = std::make_shared<testing::FakeEncoderScript>();
    std::function<std::expected<std::unique_ptr<CaptureEncoder>, EncoderError>(const EncoderSelectArgs&)> select;
    std::shared_ptr<ExportLog> exports = std::make_shared<ExportLog>();
    std::chrono::nanoseconds startup_wait = 5s;
    // Capacity 32 is positive, so dereferencing the expected result is sound here; capacity 0 is
    // refused, as a test below checks.
    WindowCaptureState state = *new_window_capture_state(32, services());

    // The lambdas capture this, so the harness must outlive any state built from these services;
    // the destructor stops the state first.
    CaptureServices services()
    {
        CaptureServices s;
        s.platform = &platform;
        s.clock = &clock;
        // Lookups happen when the state reads a variable, so changing env after the state is built
        // still takes effect; absent names yield nullopt.
        s.env = [this](const char* name) -> std::optional<std::string> {
            auto it = env.find(name);
            return it == env.end() ? std::nullopt : std::optional(it->second);
        };
        // A test-provided select wins; otherwise each start gets a new FakeEncoder on the shared
        // script and the telemetry the state passes in.
        s.select_encoder = [this](const EncoderSelectArgs& args) -> std::expected<std::unique_ptr<CaptureEncoder>, EncoderError> {
            if (select)
                return select(args);
            return std::make_unique<testing::FakeEncoder>(script, args.telemetry);
        };
        // The lambda holds its own copy of the exports pointer, so servers created after a rebuild
        // still log into the same ExportLog.
        s.make_export_server = [log = exports] { return std::make_unique<RecordingExportServer>(log); };
        // startup_join and stop_join bound how long start and stop block on the worker; the stop
        // test below shows the worker is detached once stop_join passes.
        s.startup_wait = 5s;
        s.startup_join = 5s;
        s.stop_join = 10s;
        // Short frame and idle waits keep the worker turning quickly, so tests that poll counters
        // finish fast.
        s.frame_wait = 5ms;
        s.idle_wait = 1ms;
        return s;
    }
    // Rebuilds the state after the test changed its services.
    void rebuild(std::function<void(CaptureServices&)> change)
    {
        // Starting from the default services means only the fields the change touches differ.
        auto s = services();
        change(s);
        // Replacing state drops the old one, which stops and joins its worker; callers rebuild
        // before starting capture.
        state = *new_window_capture_state(32, s);
    }
    records::WindowCaptureStatus status() { return window_capture_status_snapshot(state); }
    // Sets one of the worker's waits to a minute (and the stop deadline past it), so that a wake shows
    // in an end that comes within a fraction of it; returns the wait.
    std::chrono::milliseconds rebuild_with_a_long(std::chrono::milliseconds CaptureServices::* wait)
    {
        // The member pointer chooses which wait, frame_wait or idle_wait, to stretch; stop_join
        // becomes 180s so a stop that sat out the whole 60s wait would still join rather than
        // detach, and only the timing check can fail.
        rebuild([&](CaptureServices& s) {
            s.*wait = 60s;
            s.stop_join = 3 * s.*wait;
        });
        // Same value the lambda stored, handed back for the caller's time bounds.
        return 60s;
    }
    // Queues an export and waits up to `limit` for the worker to serve it; how long that took.
    std::chrono::nanoseconds time_to_serve_an_export(std::chrono::nanoseconds limit)
    {
        // Snapshot taken before queueing, so an earlier serve is not mistaken for this one.
        int before;
        {
            std::lock_guard lock(exports->mutex);
            before = exports->served;
        }
        const auto began = std::chrono::steady_clock::now();
        // The path is never written, since the recording server ignores the command.
        EXPECT_TRUE(queue_replay_export(state, 0, 1, "/nowhere/video.mp4"));
        std::unique_lock lock(exports->mutex);
        // The predicate covers both a spurious wake and a serve that notified before the wait
        // began.
        EXPECT_TRUE(exports->changed.wait_for(lock, limit, [&] { return exports->served > before; }));
        // If the wait timed out this is at least limit, so a caller checking for less than half
        // the wait fails as well.
        return std::chrono::steady_clock::now() - began;
    }
    std::chrono::nanoseconds time_to_stop()
    {
        const auto began = std::chrono::steady_clock::now();
        // Stop returns the status after teardown, which must read as disabled.
        EXPECT_FALSE(stop_window_capture(state).enabled);
        return std::chrono::steady_clock::now() - began;
    }
    // Stopping here runs before any member is destroyed, so the worker never outlives the platform
    // or script it uses; stop with no worker is harmless.
    ~CaptureHarness() { stop_window_capture(state); }
};

// A fresh state reports every counter as zero, every optional as null, empty lists, no driver
// suspicion and wide retry mode.
TEST(WindowCaptureStatus, BeforeAnyStartIsTheEmptyRecord)
{
    CaptureHarness h;
    EXPECT_EQ(records::write_window_capture_status(h.status()),
        R"({"supported":true,"enabled":false,"recording":false,"queuedFrames":0,"metadataDroppedFrames":0,)"
        R"("invalidFrames":0,"capturedFrames":0,"writerSubmittedFrames":0,"writerFirstSystemRelativeTime100ns":null,)"
        R"("writerLastSystemRelativeTime100ns":null,"encoderErrors":0,"writerDroppedFrames":0,"adapterIdentity":null,)"
        R"("encoderPath":null,"captureWidth":null,"captureHeight":null,"encodeWidth":null,"encodeHeight":null,)"
        R"("firstPacketPts100ns":null,"lastPacketPts100ns":null,"submittedPackets":0,"droppedPackets":0,)"
        R"("lastEncoderFailure":null,"lastEncoderFailureMessage":null,"lastHardwareRejection":null,)"
        R"("firstSystemRelativeTime100ns":null,"lastSystemRelativeTime100ns":null,"replayKeyframes":0,)"
        R"("replayEvictedPackets":0,"replayCoverageGaps":0,"replayBytes":0,"resizeEvents":[],)"
        R"("clockSource":"utc_epoch_ms+qpc+wgc_system_relative_time","timebaseVersion":"time_alignment.v2",)"
        R"("clockAnchorUtcMs":null,"clockAnchorQpcNs":null,"lastStartError":null,"lastStartErrorAtUtcMs":null,)"
        R"("lastAdapterAttempts":[],"gpuDriverSuspect":false,"retryMode":"wide"})");
    // All three coordinator queries read false before any capture or export has run.
    EXPECT_FALSE(resize_following_active(h.state));
    EXPECT_FALSE(capture_resize_unsupported(h.state));
    EXPECT_FALSE(export_in_flight(h.state));
}

TEST(WindowCaptureStatus, RetryModeComparesExactly)
{
    // Only the exact text "strict" selects strict mode; other spellings, a leading space included,
    // fall back to wide.
    for (auto [value, mode] : { std::pair { "strict", "strict" }, { "Strict", "wide" }, { " strict", "wide" }, { "", "wide" } }) {
        // The variable is set after the harness built its state, yet the status shows it, so the
        // mode is read from env when the status is taken.
        CaptureHarness h;
        h.env["MIRELO_ZANDIT_WGC_RETRY_MODE"] = value;
        EXPECT_EQ(h.status().retry_mode, mode) << value;
    }
}

TEST(WindowCaptureState, ZeroCapacityIsRefused)
{
    CaptureHarness h;
    EXPECT_EQ(new_window_capture_state(0, h.services()).error(), "frame queue capacity must be positive");
}

TEST(WindowCaptureStart, NullWindowIsRecordedByStart)
{
    CaptureHarness h;
    // A fixed UTC time lets the test check the failure timestamp exactly.
    h.clock.set_utc_ms(1'700'000'123'456);
    EXPECT_EQ(start_window_capture(h.state, 0).error(), "KovaaK window handle is null");
    auto status = h.status();
    EXPECT_FALSE(status.enabled);
    EXPECT_EQ(status.last_start_error, "KovaaK window handle is null");
    EXPECT_EQ(status.last_start_error_at_utc_ms, 1'700'000'123'456);
    EXPECT_TRUE(status.last_adapter_attempts.empty());
    EXPECT_FALSE(status.clock_anchor_utc_ms); // only a successful start stores the anchor
}

// One row of the start table: environment, platform setup and the expected outcome.
struct RetryCase {
    const char* name;
    std::map<std::string, std::string> env;
    std::function<void(fakes::FakeCapturePlatform&)> setup;
    std::optional<std::string> error; // nullopt: the start succeeds
    std::vector<std::string> session_devices; // devices sessions were opened on, in order
    // Expected size of last_adapter_attempts when the start fails; zero when no adapter was tried.
    std::size_t attempts = 0;
    // Expected gpu_driver_suspect on failure; true only in the software-only row.
    bool gpu_driver_suspect = false;
};

// Every error carries the message "fake failure"; the expected strings show how the start formats
// its code in hex after it.
cap::CaptureError fake_error(std::uint32_t code)
{
    return { code, "fake failure" };
}

// The three nullopts leave the adapter's later steps without errors, so a session can open on it.
fakes::FakeAdapterSpec good_adapter(std::string name, std::uint32_t luid)
{
    return { fakes::fake_hardware_adapter(std::move(name), luid), std::nullopt, std::nullopt, std::nullopt };
}

// The trailing 0 passed to fake_hardware_adapter makes the start skip this adapter as
// software/no-driver, as the expected "skip" entries show.
fakes::FakeAdapterSpec software_adapter(std::string name)
{
    auto desc = fakes::fake_hardware_adapter(std::move(name), 9, 0);
    return { desc, std::nullopt, std::nullopt, std::nullopt };
}

TEST(WindowCaptureStart, DefaultPathAndAdapterRetryTable)
{
    const std::string simulated = "simulated default device failure (MIRELO_ZANDIT_SIMULATE_DEFAULT_DEVICE_FAILURE=1)";
    // Base environment for strict rows; with adds further keys to a copy of it.
    const std::map<std::string, std::string> strict { { "MIRELO_ZANDIT_WGC_RETRY_MODE", "strict" } };
    // Takes base by value, so strict itself stays unchanged between rows.
    auto with = [](std::map<std::string, std::string> base, std::string key, std::string value) {
        base[key] = value;
        return base;
    };
    // The default session fails at the given step with kCodeInvalidArg, and one good adapter
    // stands ready in case the mode decides to retry.
    auto invalid_arg_at = [](std::string_view step) {
        return [step](fakes::FakeCapturePlatform& p) {
            p.default_session_error = fakes::fake_step_failure(step, cap::kCodeInvalidArg);
            p.adapters = { good_adapter("GPU A", 1) };
        };
    };
    // Same as invalid_arg_at but with kCodeFail, to show the retry choice depends on the code as
    // well as the step.
    auto other_code_at = [](std::string_view step) {
        return [step](fakes::FakeCapturePlatform& p) {
            p.default_session_error = fakes::fake_step_failure(step, cap::kCodeFail);
            p.adapters = { good_adapter("GPU A", 1) };
        };
    };
    auto none = [](fakes::FakeCapturePlatform&) { };

    // In wide mode an invalid argument at CreateForWindow is final while another code at
    // CreateCaptureSession retries; strict mode retries the invalid argument but not a frame pool
    // failure, and a size check never retries.
    std::vector<RetryCase> cases = {
        { "plain default path", {}, none, std::nullopt, { "Fake Software Renderer" } },
        { "GPU-less host, simulated failure, wide", { { "MIRELO_ZANDIT_SIMULATE_DEFAULT_DEVICE_FAILURE", "1" } }, none,
            "default adapter path: " + simulated + "; enumerated adapters: no hardware adapter available to retry", {} },
        { "simulated failure, strict", with(strict, "MIRELO_ZANDIT_SIMULATE_DEFAULT_DEVICE_FAILURE", "1"),
            [](auto& p) { p.adapters = { good_adapter("GPU A", 1) }; }, simulated, {} },
        { "switch values compare exactly", { { "MIRELO_ZANDIT_SIMULATE_DEFAULT_DEVICE_FAILURE", "1 " } }, none, std::nullopt,
            { "Fake Software Renderer" } },
        { "forced retry in strict mode skips the default device", with(strict, "MIRELO_ZANDIT_FORCE_ADAPTER_RETRY", "1"),
            [](auto& p) { p.adapters = { good_adapter("GPU A", 1) }; }, std::nullopt, { "GPU A" } },
        { "device creation failure, strict", strict,
            [](auto& p) {
                // Strict mode reports the default device failure as it is: no adapter is tried and
                // no session opened.
                p.default_device_error = cap::DeviceError { cap::DeviceError::Kind::Failed, fake_error(cap::kCodeUnsupported) };
            },
            "D3D11CreateDevice failed: fake failure (0x887A0004)", {} },
        { "no context returned, wide, skip then success", {},
            [](auto& p) {
                // A NoContext result in wide mode retries; Soft is skipped and the session opens
                // on GPU B.
                p.default_device_error = cap::DeviceError { cap::DeviceError::Kind::NoContext, {} };
                p.adapters = { software_adapter("Soft"), good_adapter("GPU B", 2) };
            },
            std::nullopt, { "GPU B" } },
        { "CreateForWindow invalid argument, wide: no retry", {}, invalid_arg_at(cap::kStepCreateForWindow),
            "CreateForWindow failed: fake failure (0x80070057)", { "Fake Software Renderer" } },
        { "CreateForWindow invalid argument, strict: retry", strict, invalid_arg_at(cap::kStepCreateForWindow), std::nullopt,
            { "Fake Software Renderer", "GPU A" } },
        { "CreateCaptureSession other code, wide: retry", {}, other_code_at(cap::kStepCreateCaptureSession), std::nullopt,
            { "Fake Software Renderer", "GPU A" } },
        { "frame pool other code, strict: no retry", strict, other_code_at(cap::kStepCreateFramePool),
            "Direct3D11CaptureFramePool::CreateFreeThreaded failed: fake failure (0x80004005)", { "Fake Software Renderer" } },
        { "size check message never retries", strict,
            [](auto& p) {
                // A size-check error carries only the step name and message; the message passes
                // through unchanged even with a good adapter available.
                p.default_session_error = cap::CaptureSessionError { std::string(cap::kStepWindowSizeCheck),
                    std::string("capture window has an invalid size") };
                p.adapters = { good_adapter("GPU A", 1) };
            },
            "capture window size check failed: capture window has an invalid size", { "Fake Software Renderer" } },
        { "factory failure", { { "MIRELO_ZANDIT_FORCE_ADAPTER_RETRY", "1" } },
            [](auto& p) { p.enumerate_error = fake_error(cap::kCodeFail); },
            "default adapter path: forced via MIRELO_ZANDIT_FORCE_ADAPTER_RETRY=1 (default device skipped); enumerated adapters: "
            "CreateDXGIFactory1 failed: fake failure (0x80004005)",
            {} },
        { "every adapter step recorded in order", {},
            [](auto& p) {
                // kCodeFail at CreateCaptureSession is a failure wide mode retries, so the table
                // below is walked.
                p.default_session_error = fakes::fake_step_failure(cap::kStepCreateCaptureSession, cap::kCodeFail);
                auto cast_fails = good_adapter("GPU C", 3);
                cast_fails.cast_error = fake_error(cap::kCodeNoInterface);
                auto device_fails = good_adapter("GPU D", 4);
                device_fails.device_error = cap::DeviceError { cap::DeviceError::Kind::Failed, fake_error(cap::kCodeDeviceRemoved) };
                auto no_device = good_adapter("GPU E", 5);
                no_device.device_error = cap::DeviceError { cap::DeviceError::Kind::NoDevice, {} };
                auto window_fails = good_adapter("GPU F", 6);
                window_fails.session_error = fakes::fake_step_failure(cap::kStepCreateForWindow, cap::kCodeInvalidWindowHandle);
                // The first entry's description cannot be read, so it is reported as adapter[1]
                // under GetDesc1; GPU F's CreateForWindow failure ends the walk, leaving "never
                // tried" without an attempt and six recorded.
                p.adapters = { { std::unexpected(fake_error(cap::kCodeFail)), std::nullopt, std::nullopt, std::nullopt },
                    software_adapter("Soft"), cast_fails, device_fails, no_device, window_fails, good_adapter("never tried", 7) };
            },
            "default adapter path: CreateCaptureSession failed: fake failure (0x80004005); enumerated adapters: tried: "
            "adapter[1]: GetDesc1 (GetDesc1 failed: fake failure (0x80004005)); "
            "Soft: skip (skipped (software/no-driver adapter)); "
            "GPU C: IDXGIAdapter cast (IDXGIAdapter cast failed: fake failure (0x80004002)); "
            "GPU D: D3D11CreateDevice (device creation failed (fake failure (0x887A0005))); "
            "GPU E: D3D11CreateDevice (device creation returned no device); "
            "GPU F: CreateForWindow (CreateForWindow failed (fake failure (0x80070578)))",
            { "Fake Software Renderer", "GPU F" }, 6 },
        { "only software adapters point at the driver", { { "MIRELO_ZANDIT_FORCE_ADAPTER_RETRY", "1" } },
            [](auto& p) { p.adapters = { software_adapter("Soft A"), software_adapter("Soft B") }; },
            "default adapter path: forced via MIRELO_ZANDIT_FORCE_ADAPTER_RETRY=1 (default device skipped); enumerated adapters: tried: "
            "Soft A: skip (skipped (software/no-driver adapter)); Soft B: skip (skipped (software/no-driver adapter))",
            {}, 2, true },
    };
    // A fresh harness per row, so no session, attempt or error leaks between rows.
    for (const auto& c : cases) {
        CaptureHarness h;
        // Environment replaced before setup and start so the start reads this row's switches.
        h.env = c.env;
        c.setup(h.platform);
        auto started = start_window_capture(h.state, kWindow);
        if (c.error) {
            ASSERT_FALSE(started) << c.name;
            EXPECT_EQ(started.error(), *c.error) << c.name;
            auto status = h.status();
            EXPECT_EQ(status.last_start_error, *c.error) << c.name;
            EXPECT_EQ(status.last_adapter_attempts.size(), c.attempts) << c.name;
            EXPECT_EQ(status.gpu_driver_suspect, c.gpu_driver_suspect) << c.name;
            // Each row that sets the retry key sets it to strict, so presence alone picks the
            // expected mode.
            EXPECT_EQ(status.retry_mode, c.env.contains("MIRELO_ZANDIT_WGC_RETRY_MODE") ? "strict" : "wide") << c.name;
        } else {
            ASSERT_TRUE(started) << c.name << ": " << started.error();
            EXPECT_TRUE(started->enabled) << c.name;
            EXPECT_FALSE(started->last_start_error) << c.name;
        }
        // Devices sessions were opened on, in order, checked for success and failure alike.
        EXPECT_EQ(h.platform.session_devices(), c.session_devices) << c.name;
        // A forced retry skips the default device altogether, so none is created.
        if (c.env.contains("MIRELO_ZANDIT_FORCE_ADAPTER_RETRY")) {
            EXPECT_EQ(h.platform.default_devices_created(), 0) << c.name;
        }
    }
}

// Forced retry with an unreadable first adapter and a second that fails at CreateForWindow: both
// attempts are kept, but only the readable one yields an identity.
TEST(WindowCaptureStart, AdapterAttemptsAndIdentitiesAreKept)
{
    CaptureHarness h;
    h.env["MIRELO_ZANDIT_FORCE_ADAPTER_RETRY"] = "1";
    auto broken = good_adapter("GPU F", 0x2a);
    broken.session_error = fakes::fake_step_failure(cap::kStepCreateForWindow, cap::kCodeFail);
    h.platform.adapters = { { std::unexpected(fake_error(cap::kCodeFail)), std::nullopt, std::nullopt, std::nullopt }, broken };
    ASSERT_FALSE(start_window_capture(h.state, kWindow));
    auto diagnostics = capture_start_diagnostics_snapshot(h.state);
    ASSERT_TRUE(diagnostics);
    ASSERT_EQ(diagnostics->adapter_attempts.size(), 2u);
    EXPECT_EQ(diagnostics->adapter_attempts[0],
        (records::AdapterAttempt { "adapter[1]", std::nullopt, "GetDesc1", "GetDesc1 failed: fake failure (0x80004005)" }));
    // The luid is written as 16 hex digits after "luid:", so 0x2a becomes luid:000000000000002a.
    EXPECT_EQ(diagnostics->adapter_attempts[1].luid, "luid:000000000000002a");
    ASSERT_EQ(diagnostics->adapter_identities.size(), 1u);
    // Fields besides name and luid come from fake_hardware_adapter's defaults.
    EXPECT_EQ(diagnostics->adapter_identities[0],
        (records::AdapterIdentity { "GPU F", "luid:000000000000002a", 0x8086u, std::uint64_t(1) << 30, false }));
    EXPECT_TRUE(diagnostics->force_adapter_retry);
}

// Each side may be at most 4096; 4097 is refused, and a width of 1 is too small to encode.
TEST(WindowCaptureStart, SizeGate)
{
    struct Case {
        cap::FrameSize size;
        std::optional<std::string> error;
    } cases[] = {
        { { 4097, 1080 }, "capture window exceeds the encoder size limit 4096: 4097x1080" },
        { { 1920, 4097 }, "capture window exceeds the encoder size limit 4096: 1920x4097" },
        { { 1, 500 }, "capture window is too small to encode: 1x500" },
        { { 1921, 1081 }, std::nullopt },
        { { 4096, 2 }, std::nullopt },
    };
    for (const auto& c : cases) {
        CaptureHarness h;
        h.platform.item_size = c.size;
        auto started = start_window_capture(h.state, kWindow);
        EXPECT_EQ(started.has_value(), !c.error) << c.size.width << "x" << c.size.height;
        if (c.error) {
            EXPECT_EQ(started.error(), *c.error);
            continue;
        }
        EXPECT_EQ(started->capture_width, c.size.width);
        EXPECT_EQ(started->capture_height, c.size.height);
        // Clearing the low bit rounds down to even: a 1921x1081 window encodes at 1920x1080, while
        // 4096x2 is left as it is.
        EXPECT_EQ(started->encode_width, c.size.width & ~1u);
        EXPECT_EQ(started->encode_height, c.size.height & ~1u);
    }
}

TEST(WindowCaptureStart, EncoderAndSessionStartFailures)
{
    {
        CaptureHarness h;
        h.select = [](const EncoderSelectArgs&) -> std::expected<std::unique_ptr<CaptureEncoder>, EncoderError> {
            return std::unexpected(EncoderError { "no H.264 encoder", EncoderFailureKind::EncoderSetupFailure });
        };
        // The selector's message is kept behind a fixed prefix.
        EXPECT_EQ(start_window_capture(h.state, kWindow).error(), "automatic H.264 initialization failed: no H.264 encoder");
        auto status = h.status();
        // A setup failure counts as one encoder error, but its message is kept out of
        // last_encoder_failure_message.
        EXPECT_EQ(status.last_encoder_failure, EncoderFailureKind::EncoderSetupFailure);
        EXPECT_EQ(status.encoder_errors, 1u);
        EXPECT_FALSE(status.last_encoder_failure_message);
        // The encode size was recorded before the encoder was chosen, so it survives the failure.
        EXPECT_EQ(status.encode_width, 1920u);
    }
    {
        CaptureHarness h;
        // Each platform failure reports its step name followed by the fake error and its code.
        h.platform.register_error = fake_error(cap::kCodeFail);
        EXPECT_EQ(start_window_capture(h.state, kWindow).error(), "FrameArrived registration failed: fake failure (0x80004005)");
    }
    {
        CaptureHarness h;
        h.platform.start_error = fake_error(cap::kCodeAccessDenied);
        EXPECT_EQ(start_window_capture(h.state, kWindow).error(), "StartCapture failed: fake failure (0x80070005)");
    }
    {
        CaptureHarness h;
        // An unsupported platform is refused with its own message, without trying a session.
        h.platform.supported = false;
        EXPECT_EQ(start_window_capture(h.state, kWindow).error(), "Windows.Graphics.Capture is not supported on this Windows build");
    }
}

TEST(WindowCaptureControl, SecondStartIsRefusedAndStopIsHarmless)
{
    CaptureHarness h;
    // Stop before any start returns a disabled, not-recording status.
    auto stopped = stop_window_capture(h.state); // no worker
    EXPECT_FALSE(stopped.enabled);
    EXPECT_FALSE(stopped.recording);

    h.clock.set_utc_ms(1'700'000'000'000);
    auto started = start_window_capture(h.state, kWindow);
    ASSERT_TRUE(started);
    EXPECT_TRUE(started->enabled);
    EXPECT_TRUE(started->recording);
    EXPECT_EQ(started->clock_anchor_utc_ms, 1'700'000'000'000);
    // The QPC anchor is taken from the fake clock during a successful start.
    EXPECT_EQ(started->clock_anchor_qpc_ns, records::u128(5'000'000'000'000));
    EXPECT_EQ(h.state.clock_anchor->clock_source, "utc_epoch_ms+qpc+wgc_system_relative_time");

    // A second start is refused and opens no second session, as the device count shows.
    EXPECT_EQ(start_window_capture(h.state, kWindow).error(), "window capture is already enabled");
    EXPECT_TRUE(h.state.worker);
    EXPECT_EQ(h.platform.session_devices().size(), 1u);

    auto session = h.platform.wait_for_started_session();
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->emit(1'000'000));
    // Waiting for the submit makes sure the frame is counted before stop reads the telemetry.
    ASSERT_TRUE(h.script->wait_for_submitted(1));
    auto after = stop_window_capture(h.state);
    EXPECT_FALSE(after.enabled);
    EXPECT_TRUE(session->closed());
    EXPECT_EQ(after.captured_frames, 1u); // the status still describes the stopped capture
    EXPECT_TRUE(after.clock_anchor_utc_ms);
    EXPECT_FALSE(stop_window_capture(h.state).enabled);

    ASSERT_TRUE(start_window_capture(h.state, kWindow));
    EXPECT_EQ(h.status().captured_frames, 0u); // the next start resets the telemetry
}

TEST(WindowCaptureControl, StopPastItsDeadlineDetachesTheWorkerWithALogLine)
{
    // The native log goes into a temp dir so the detach line can be read back.
    fakes::TempDir dir;
    reset_native_log_for_test();
    init_native_log(dir / "logs");
    CaptureHarness h;
    std::mutex gate_mutex;
    std::condition_variable gate_changed;
    bool open = false;
    // Blocks the worker inside the encoder's submit until the test opens the gate.
    h.script->before_submit = [&] {
        std::unique_lock lock(gate_mutex);
        gate_changed.wait(lock, [&] { return open; });
    };
    // stop_join of 1s makes stop give up quickly; the script is shared, so the gate set above
    // still applies after the rebuild.
    h.rebuild([](CaptureServices& s) { s.stop_join = 1s; });
    ASSERT_TRUE(start_window_capture(h.state, kWindow));
    auto session = h.platform.wait_for_started_session();
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->emit(1'000'000)); // the worker now hangs in the encoder

    // Stop returns after the 1s deadline with the worker detached, so state.worker is empty.
    auto stopped = stop_window_capture(h.state);
    EXPECT_FALSE(stopped.enabled);
    EXPECT_FALSE(h.state.worker);
    {
        std::lock_guard lock(gate_mutex);
        open = true;
    }
    gate_changed.notify_all();
    // Polls for up to 5s (2500 times 2ms) for the freed worker to close its session.
    for (int i = 0; i < 2500 && !session->closed(); ++i)
        std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(session->closed()); // the detached worker still tears down once it is free

    std::ifstream log(dir / "logs" / "native.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(" [window-capture] stop join timed out after 1s; worker detached (export drain or GPU hang suspected)\n"),
        std::string::npos)
        << text;
    // Reset again so later tests do not write into the removed temp directory.
    reset_native_log_for_test();
}

TEST(WindowCaptureControl, SuccessfulStartEmptiesTheStartDiagnostics)
{
    CaptureHarness h;
    // Handle 0 fails first, leaving a start error and diagnostics for the next start to clear.
    ASSERT_FALSE(start_window_capture(h.state, 0));
    EXPECT_TRUE(h.status().last_start_error);
    ASSERT_TRUE(start_window_capture(h.state, kWindow));
    EXPECT_FALSE(h.status().last_start_error);
    EXPECT_FALSE(capture_start_diagnostics_snapshot(h.state));
}

TEST(WindowCaptureWorker, FramesReachTheEncoderOnTheGrid)
{
    CaptureHarness h;
    ASSERT_TRUE(start_window_capture(h.state, kWindow));
    auto session = h.platform.wait_for_started_session();
    ASSERT_TRUE(session);
    // Frames come at T, T+100000, T+166666 and T+500000; only three submits follow, and all four
    // count as captured.
    constexpr std::int64_t T = 50'000'000'000;
    for (auto t : { T, T + 100'000, T + 166'666, T + 500'000 })
        ASSERT_TRUE(session->emit(t));
    ASSERT_TRUE(h.script->wait_for_submitted(3));
    std::vector<std::int64_t> slots;
    {
        std::lock_guard lock(h.script->mutex);
        for (const auto& f : h.script->submitted) {
            slots.push_back(f.slot_100ns);
            EXPECT_TRUE(f.had_pixels);
            EXPECT_GE(f.pending_before, 1u);
        }
    }
    // The frame 100000 after T yields no submit of its own; the one at T+500000 is submitted at
    // T+499998, three steps of 166666 from T.
    EXPECT_EQ(slots, (std::vector<std::int64_t> { T, T + 166'666, T + 499'998 }));
    auto status = h.status();
    EXPECT_EQ(status.captured_frames, 4u);
    EXPECT_EQ(status.first_system_relative_time_100ns, T);
    EXPECT_EQ(status.last_system_relative_time_100ns, T + 500'000);
}

TEST(WindowCaptureWorker, WithoutAnInputPermitFramesWaitAndTheSurplusIsDropped)
{
    CaptureHarness h;
    h.script->can_take = false;
    h.platform.buffer_pool_size = 4;
    ASSERT_TRUE(start_window_capture(h.state, kWindow));
    auto session = h.platform.wait_for_started_session();
    ASSERT_TRUE(session);
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(session->emit(1'000'000 + i * FRAME_INTERVAL_100NS));
    auto status = h.status();
    EXPECT_EQ(status.dropped_packets, 2u); // every pool buffer is queued: back-pressure, not a failure
    EXPECT_EQ(status.last_encoder_failure, EncoderFailureKind::Backpressure);
    EXPECT_EQ(status.encoder_errors, 0u);
    ASSERT_TRUE(h.script->wait_for_drains(3)); // the hardware encoder is still drained every turn
    {
        std::lock_guard lock(h.script->mutex);
        EXPECT_TRUE(h.script->submitted.empty());
    }
    // Once permits return, the four queued frames go in order, pending counts falling from 4 to 1.
    h.script->can_take = true;
    ASSERT_TRUE(h.script->wait_for_submitted(4));
    std::lock_guard lock(h.script->mutex);
    EXPECT_EQ(h.script->submitted.front().pending_before, 4u);
    EXPECT_EQ(h.script->submitted.back().pending_before, 1u);
}

TEST(WindowCaptureWorker, RuntimeFailureHaltsEncodingButNotTheWorker)
{
    CaptureHarness h;
    ASSERT_TRUE(start_window_capture(h.state, kWindow));
    auto session = h.platform.wait_for_started_session();
    ASSERT_TRUE(session);
    {
        std::lock_guard lock(h.script->mutex);
        // Set under the script's mutex because the worker reads it on another thread.
        h.script->next_submit_error = EncoderError { "hardware H.264 ProcessInput failed: boom",
            EncoderFailureKind::EncoderRuntimeFailure };
    }
    ASSERT_TRUE(session->emit(1'000'000));
    // Polls up to 1s for the worker to record the failure.
    for (int i = 0; i < 500 && h.status().encoder_errors == 0; ++i)
        std::this_thread::sleep_for(2ms);
    auto status = h.status();
    EXPECT_EQ(status.last_encoder_failure, EncoderFailureKind::EncoderRuntimeFailure);
    EXPECT_EQ(status.last_encoder_failure_message, "hardware H.264 ProcessInput failed: boom");
    EXPECT_EQ(status.encoder_errors, 1u);

    // Later frames are still counted but never reach the encoder; exports are still served.
    ASSERT_TRUE(session->emit(2'000'000));
    // Sent directly on the worker's export channel; the recording server counts even an empty
    // command.
    ASSERT_TRUE(h.state.worker->export_sender.try_send(ExportCommandPtr {}));
    {
        std::unique_lock lock(h.exports->mutex);
        ASSERT_TRUE(h.exports->changed.wait_for(lock, 5s, [&] { return h.exports->served == 1; }));
        // The export still gets the encode width after the encoder failure.
        EXPECT_EQ(h.exports->width, 1920u);
    }
    EXPECT_EQ(h.status().captured_frames, 2u);
    std::lock_guard lock(h.script->mutex);
    EXPECT_TRUE(h.script->submitted.empty());
}

TEST(WindowCaptureWorker, AQueuedExportIsServedAndAStopEndsTheWaitForAFrame)
{
    CaptureHarness h;
    // Stretches frame_wait to a minute, so only a wake can end the worker's wait quickly.
    const auto frame_wait = h.rebuild_with_a_long(&CaptureServices::frame_wait);
    ASSERT_TRUE(start_window_capture(h.state, kWindow));
    ASSERT_TRUE(h.platform.wait_for_started_session());
    // Gives the worker time to enter its wait for a frame.
    std::this_thread::sleep_for(50ms); // no frame comes: the worker waits for one
    // Each within a fraction of the wait the worker sits in.
    EXPECT_LT(h.time_to_serve_an_export(2 * frame_wait), frame_wait / 2);
    EXPECT_LT(h.time_to_stop(), frame_wait / 2);
}

TEST(WindowCaptureWorker, WithoutAnInputPermitAQueuedExportIsServedAndAnEncoderEventAndAStopEachEndTheIdleWait)
{
    CaptureHarness h;
    // Stretches idle_wait, the wait used when the encoder grants no permit.
    const auto idle_wait = h.rebuild_with_a_long(&CaptureServices::idle_wait);
    h.script->can_take = false;
    ASSERT_TRUE(start_window_capture(h.state, kWindow));
    auto session = h.platform.wait_for_started_session();
    ASSERT_TRUE(session);
    ASSERT_TRUE(h.script->wait_for_drains(1)); // the worker has found no permit and waits
    // Each within a fraction of the wait the worker sits in.
    EXPECT_LT(h.time_to_serve_an_export(2 * idle_wait), idle_wait / 2);
    const auto served = std::chrono::steady_clock::now();

    // A frame waits in the channel; an event without a permit lets it wait on, the permit takes it.
    ASSERT_TRUE(session->emit(1'000'000));
    // Drain count snapshot, so the next wait sees the drain caused by the event.
    int drains;
    {
        std::lock_guard lock(h.script->mutex);
        drains = h.script->drains;
    }
    // An event without a permit wakes the worker to drain, but the frame stays queued.
    h.script->post_event(false);
    ASSERT_TRUE(h.script->wait_for_drains(drains + 1, 2 * idle_wait));
    {
        std::lock_guard lock(h.script->mutex);
        EXPECT_TRUE(h.script->submitted.empty());
    }
    // An event with a permit lets the worker take the queued frame.
    h.script->post_event(true);
    ASSERT_TRUE(h.script->wait_for_submitted(1, 2 * idle_wait));
    const auto submitted = std::chrono::steady_clock::now();

    // Out of permits again: the stop's wake ends the next wait.
    h.script->can_take = false;
    {
        std::lock_guard lock(h.script->mutex);
        drains = h.script->drains;
    }
    ASSERT_TRUE(h.script->wait_for_drains(drains + 1, 2 * idle_wait));
    std::this_thread::sleep_for(50ms); // the worker waits again, for a minute at most
    // Served-to-submitted time below half the wait shows the events, not the minute timeout, drove
    // the worker.
    EXPECT_LT(submitted - served, idle_wait / 2);
    EXPECT_LT(h.time_to_stop(), idle_wait / 2);
    std::lock_guard lock(h.script->mutex);
    ASSERT_EQ(h.script->submitted.size(), 1u);
    // The single submit carries the frame's own time as its slot.
    EXPECT_EQ(h.script->submitted[0].slot_100ns, 1'000'000);
}

TEST(WindowCaptureWorker, RepeatedDrainFailureIsRecordedOnce)
{
    CaptureHarness h;
    {
        std::lock_guard lock(h.script->mutex);
        // Every drain fails, with no message, for as long as the worker runs.
        h.script->drain_error = EncoderError { std::nullopt, EncoderFailureKind::EncoderRuntimeFailure };
    }
    ASSERT_TRUE(start_window_capture(h.state, kWindow));
    ASSERT_TRUE(h.script->wait_for_drains(5));
    auto status = stop_window_capture(h.state);
    // Repeated drain failures count as one encoder error.
    EXPECT_EQ(status.encoder_errors, 1u);
    EXPECT_FALSE(status.last_encoder_failure_message);
    std::lock_guard lock(h.exports->mutex);
    EXPECT_EQ(h.exports->waits, 1); // teardown waited for a running export
}

TEST(WindowCaptureStart, TimeoutThenTheDetachedWorkerRecordsItsOwnFailure)
{
    CaptureHarness h;
    std::mutex gate_mutex;
    std::condition_variable gate_changed;
    bool open = false;
    // Blocks the worker while it opens the session, so start's wait for an answer runs out.
    h.platform.on_open_session = [&] {
        std::unique_lock lock(gate_mutex);
        gate_changed.wait(lock, [&] { return open; });
    };
    // Both startup waits shrink to 50ms so the timeout comes fast.
    h.rebuild([](CaptureServices& s) {
        s.startup_wait = 50ms;
        s.startup_join = 50ms;
    });
    // The channel's own timeout text follows the fixed prefix.
    EXPECT_EQ(start_window_capture(h.state, kWindow).error(), "window capture startup timed out: timed out waiting on channel");
    EXPECT_FALSE(h.state.enabled);
    EXPECT_FALSE(h.state.worker);
    EXPECT_EQ(h.status().last_start_error, "window capture startup timed out: timed out waiting on channel");
    {
        std::lock_guard lock(gate_mutex);
        open = true;
    }
    gate_changed.notify_all();
    // The worker still finishes set-up, finds nobody listening and records that instead.
    std::optional<std::string> error;
    // Polls up to 5s until the worker replaces the timeout error with its own.
    for (int i = 0; i < 2500; ++i) {
        error = h.status().last_start_error;
        if (error != "window capture startup timed out: timed out waiting on channel")
            break;
        std::this_thread::sleep_for(2ms);
    }
    // The worker found the start side gone and recorded that instead.
    EXPECT_EQ(error, "capture startup receiver closed");
}

TEST(WindowCaptureStart, WorkerEndingWithoutAnswerIsATimeout)
{
    CaptureHarness h;
    h.select = [](const EncoderSelectArgs&) -> std::expected<std::unique_ptr<CaptureEncoder>, EncoderError> {
        // The selector throws, so the worker ends without sending a startup answer.
        throw std::runtime_error("encoder crashed");
    };
    // A closed channel with no answer is reported under the same timed-out prefix.
    EXPECT_EQ(start_window_capture(h.state, kWindow).error(),
        "window capture startup timed out: channel is empty and sending half is closed");
}

TEST(WindowCaptureState, DroppingTheStateStopsAndJoinsTheWorker)
{
    CaptureHarness h;
    std::shared_ptr<fakes::FakeCaptureSession> session;
    {
        // A separate state from the same services; the harness's own state is never started here.
        auto state = *new_window_capture_state(32, h.services());
        ASSERT_TRUE(start_window_capture(state, kWindow));
        session = h.platform.wait_for_started_session();
        ASSERT_TRUE(session);
    }
    // Leaving the scope destroyed the state, which stopped the worker and closed its session.
    EXPECT_TRUE(session->closed());
}

TEST(WindowCaptureState, StatusCommandOnAPoisonedLock)
{
    CaptureHarness h;
    auto shared = make_shared_window_capture_state(*new_window_capture_state(32, h.services()));
    EXPECT_TRUE(desktop_window_capture_status(*shared));
    // Once poisoned, the status command reports the state as unavailable.
    shared->poison_for_test();
    EXPECT_EQ(desktop_window_capture_status(*shared).error(), "window capture state is unavailable");
}

TEST(WindowCaptureState, CoordinatorFacts)
{
    CaptureHarness h;
    (void)h.state.telemetry->with_locked([](CaptureTelemetry& t) { t.resize_following = true; });
    EXPECT_TRUE(resize_following_active(h.state));
    (void)h.state.telemetry->with_locked([](CaptureTelemetry& t) {
        // A CaptureResizedUnsupported failure turns resize following off even with the flag still
        // set.
        t.last_encoder_failure = EncoderFailureKind::CaptureResizedUnsupported;
    });
    EXPECT_TRUE(capture_resize_unsupported(h.state));
    EXPECT_FALSE(resize_following_active(h.state));

    (void)h.state.export_in_flight->with_locked([](std::uint64_t& n) { n = 1; });
    EXPECT_TRUE(export_in_flight(h.state));
    (void)h.state.export_in_flight->with_locked([](std::uint64_t& n) { n = 0; });
    EXPECT_FALSE(export_in_flight(h.state));
    // A poisoned in-flight counter is read as an export in flight.
    h.state.export_in_flight->poison_for_test();
    EXPECT_TRUE(export_in_flight(h.state));
    // A poisoned telemetry lock reads as no resize problem but makes start fail.
    h.state.telemetry->poison_for_test();
    EXPECT_FALSE(capture_resize_unsupported(h.state));
    EXPECT_EQ(start_window_capture(h.state, kWindow).error(), "window capture queue is unavailable");
}

TEST(GpuDriverSuspect, NamesAndSkippedAttempts)
{
    // A skip attempt and a real device attempt, mixed below to test the attempt rule.
    auto skip = records::AdapterAttempt { "Soft", std::nullopt, "skip", "skipped (software/no-driver adapter)" };
    auto tried = records::AdapterAttempt { "GPU", std::nullopt, "D3D11CreateDevice", "device creation returned no device" };
    auto with = [](std::vector<records::AdapterAttempt> attempts) {
        CaptureStartDiagnostics d;
        d.adapter_attempts = std::move(attempts);
        return std::optional(d);
    };
    std::vector<std::string> basic { "Microsoft BASIC Display adapter" };
    std::vector<std::string> chinese { "Microsoft 基本显示适配器" };
    std::vector<std::string> other { "Fancy GPU" };
    // A basic display adapter name, in English or its localized form, marks the driver as suspect;
    // other names do not.
    EXPECT_TRUE(gpu_driver_suspect(basic, std::nullopt));
    EXPECT_TRUE(gpu_driver_suspect(chinese, std::nullopt));
    EXPECT_FALSE(gpu_driver_suspect(other, std::nullopt));
    // Without such a name, only a nonempty attempt list of nothing but skips is suspect; one real
    // attempt or no attempts clears it.
    EXPECT_TRUE(gpu_driver_suspect({}, with({ skip, skip })));
    EXPECT_FALSE(gpu_driver_suspect({}, with({ skip, skip, tried })));
    EXPECT_FALSE(gpu_driver_suspect({}, with({})));
}

} // namespace
} // namespace mz::window_capture
