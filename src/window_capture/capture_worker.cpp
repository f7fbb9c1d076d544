#include "window_capture/capture_worker.hpp"

#include "lib/named_thread.hpp"
#include "lib/native_log.hpp"
#include "lib/thread_priority.hpp"
#include "window_capture/frame_arrival.hpp"

#include <cstdio>

namespace mz::window_capture {

namespace cap = platform::capture;
using records::EncoderFailureKind;

namespace {

constexpr std::size_t kFrameChannelCapacity = 32;
constexpr std::uint32_t kMaxEncodeSide = 4096;

struct AdapterLists {
    std::vector<records::AdapterAttempt> attempts;
    std::vector<records::AdapterIdentity> identities;
};

struct OpenedCapture {
    std::shared_ptr<cap::CaptureDevice> device;
    std::unique_ptr<cap::CaptureSession> session;
};

std::string device_error_text(const cap::DeviceError& error)
{
    switch (error.kind) {
    case cap::DeviceError::Kind::NoDevice: return "D3D11 device was not returned";
    case cap::DeviceError::Kind::NoContext: return "D3D11 context was not returned";
    case cap::DeviceError::Kind::Failed: break;
    }
    return "D3D11CreateDevice failed: " + error.error.describe();
}

std::string session_error_text(const cap::CaptureSessionError& error)
{
    return error.step + " failed: " + error.detail();
}

// Tries every enumerated hardware adapter; the error is the enumeration result text.
std::expected<OpenedCapture, std::string> retry_on_adapters(cap::CapturePlatform& platform, cap::WindowHandle window, bool strict,
    AdapterLists& lists)
{
    auto adapters = platform.enumerate_adapters();
    if (!adapters)
        return std::unexpected("CreateDXGIFactory1 failed: " + adapters.error().describe());
    AdapterLists run;
    auto attempt = [&](std::string adapter, std::optional<std::string> luid, std::string_view step, std::string message) {
        run.attempts.push_back({ std::move(adapter), std::move(luid), std::string(step), std::move(message) });
    };
    for (std::size_t n = 0; n < adapters->size(); ++n) {
        auto& adapter = *(*adapters)[n];
        auto desc = adapter.description();
        if (!desc) {
            attempt("adapter[" + std::to_string(n + 1) + "]", std::nullopt, cap::kStepGetDesc1,
                "GetDesc1 failed: " + desc.error().describe());
            continue;
        }
        auto luid = format_luid(desc->luid);
        run.identities.push_back({ desc->description, luid, desc->vendor_id, desc->dedicated_video_memory, desc->software });
        if (desc->dedicated_video_memory == 0 || desc->software) {
            attempt(desc->description, luid, cap::kStepSkip, "skipped (software/no-driver adapter)");
            continue;
        }
        if (auto cast = adapter.cast(); !cast) {
            attempt(desc->description, luid, cap::kStepAdapterCast, "IDXGIAdapter cast failed: " + cast.error().describe());
            continue;
        }
        auto device = adapter.create_device();
        if (!device) {
            auto message = device.error().kind == cap::DeviceError::Kind::Failed
                ? "device creation failed (" + device.error().error.describe() + ")"
                : std::string("device creation returned no device");
            attempt(desc->description, luid, cap::kStepCreateDevice, std::move(message));
            continue;
        }
        auto session = platform.open_capture_session(*device, window);
        if (session)
            return OpenedCapture { std::move(*device), std::move(*session) };
        attempt(desc->description, luid, session.error().step, session.error().step + " failed (" + session.error().detail() + ")");
        if (!should_retry_on_enumerated_adapters(session.error(), strict))
            break;
    }
    std::string result;
    if (run.attempts.empty()) {
        result = "no hardware adapter available to retry";
    } else {
        result = "tried: ";
        for (std::size_t i = 0; i < run.attempts.size(); ++i) {
            const auto& a = run.attempts[i];
            if (i > 0)
                result += "; ";
            result += a.adapter + ": " + a.step + " (" + a.message + ")";
        }
    }
    lists = std::move(run);
    return std::unexpected(std::move(result));
}

// The default device path, then adapter retry when the mode allows it.
std::expected<OpenedCapture, std::string> open_capture(cap::CapturePlatform& platform, cap::WindowHandle window,
    const CaptureSwitches& switches, AdapterLists& lists)
{
    std::string default_failure;
    if (switches.force_adapter_retry) {
        default_failure = "forced via MIRELO_ZANDIT_FORCE_ADAPTER_RETRY=1 (default device skipped)";
    } else {
        std::expected<std::shared_ptr<cap::CaptureDevice>, std::string> device;
        if (switches.simulate_default_device_failure) {
            device = std::unexpected("simulated default device failure (MIRELO_ZANDIT_SIMULATE_DEFAULT_DEVICE_FAILURE=1)");
        } else if (auto made = platform.create_default_device()) {
            device = std::move(*made);
        } else {
            device = std::unexpected(device_error_text(made.error()));
        }
        if (!device) {
            if (switches.strict)
                return std::unexpected(device.error());
            default_failure = device.error();
        } else {
            auto session = platform.open_capture_session(*device, window);
            if (session)
                return OpenedCapture { std::move(*device), std::move(*session) };
            auto text = session_error_text(session.error());
            if (!should_retry_on_enumerated_adapters(session.error(), switches.strict))
                return std::unexpected(std::move(text));
            default_failure = std::move(text);
        }
    }
    auto retried = retry_on_adapters(platform, window, switches.strict, lists);
    if (!retried)
        return std::unexpected("default adapter path: " + default_failure + "; enumerated adapters: " + retried.error());
    log_line("[wgc-capture] default adapter path failed, enumerated adapter retry succeeded (default path: " + default_failure + ")");
    return retried;
}

std::string encoder_message(const EncoderError& error)
{
    return error.message.value_or("<none>");
}

// One running capture: built by set-up, driven by the loop, ended by teardown.
class CaptureRun {
public:
    CaptureRun(CaptureWorkerInputs& inputs, OpenedCapture opened, std::unique_ptr<CaptureEncoder> encoder,
        std::uint32_t encode_width, std::uint32_t encode_height)
        : m_inputs(inputs)
        , m_opened(std::move(opened))
        , m_encoder(std::move(encoder))
        , m_encode_width(encode_width)
        , m_encode_height(encode_height)
        , m_shared(std::make_shared<SessionShared>())
    {
        auto [sender, receiver] = make_channel<PacedFrame>(kFrameChannelCapacity);
        m_frame_sender = std::move(sender);
        m_frames = std::move(receiver);
        if (inputs.wake)
            (void)inputs.wake->with_locked([&](ChannelWaker<PacedFrame>& wake) { wake = m_frames.waker(); });
        // An encoder event may bring the input permit the idle wait is waiting for.
        m_encoder->set_event_wake([wake = m_frames.waker()] { wake.wake(); });
        if (inputs.services.make_export_server)
            m_export_server = inputs.services.make_export_server();
    }

    // The intake uses this run; it ends here at the latest, also when the loop unwinds.
    ~CaptureRun() { stop_export_intake(); }
    CaptureRun(const CaptureRun&) = delete;
    CaptureRun& operator=(const CaptureRun&) = delete;

    // Registration and start; the error is the start-up failure text.
    StartupResult start()
    {
        auto size = m_opened.session->item_size();
        auto handler = std::make_shared<FrameArrivedHandler>(FrameArrivedConfig {
            .frame_sender = m_frame_sender,
            .clock_anchor = m_inputs.clock_anchor,
            .stop_flag = m_inputs.stop_flag,
            .telemetry = m_inputs.telemetry,
            .shared = m_shared,
            .session_width = size.width,
            .session_height = size.height,
            .encode_width = m_encode_width,
            .encode_height = m_encode_height,
            .followable = m_encoder->is_hardware(),
            .software_thinning = !m_encoder->is_hardware(),
        });
        auto token = m_opened.session->register_frame_handler(as_frame_callback(std::move(handler)));
        if (!token)
            return std::unexpected("FrameArrived registration failed: " + token.error().describe());
        m_token = *token;
        if (auto started = m_opened.session->start_capture(); !started) {
            close_capture();
            return std::unexpected("StartCapture failed: " + started.error().describe());
        }
        return {};
    }

    void run_loop()
    {
        auto& services = m_inputs.services;
        start_export_intake();
        while (!m_inputs.stop_flag->load()) {
            if (!m_intake) {
                // No intake thread: commands are taken here, between encodes, within a wait bound.
                if (auto command = m_inputs.exports.try_recv(); command.status == RecvStatus::Value)
                    serve_export(std::move(*command.value));
            }
            bool waited = false;
            auto turn = encode_turn(waited);
            if (!turn)
                runtime_failure(turn.error());
            // The encoder may not take a frame: wait for its next event or the stop, at most the idle
            // bound, leaving queued frames queued.
            if (!waited)
                (void)m_frames.wait_for_wake(services.idle_wait);
        }
    }

    void teardown()
    {
        stop_export_intake();
        close_capture();
        // Flush what is already queued while the encoder takes frames; a failure here is not recorded.
        while (m_encoder->can_take_frame()) {
            auto got = m_frames.try_recv();
            if (got.status != RecvStatus::Value)
                break;
            auto pending = m_shared->pending_frame_count.fetch_sub(1);
            if (!m_encoder->submit_frame(std::move(*got.value), pending))
                break;
        }
        if (m_export_server)
            m_export_server->wait_for_running();
        m_export_server.reset();
        m_frame_sender.reset();
        m_frames.close();
        m_encoder.reset();
        m_opened.session.reset();
        m_opened.device.reset();
    }

    // Stops the source; after this the handler is never called again.
    void close_capture()
    {
        if (m_closed)
            return;
        m_closed = true;
        m_opened.session->close();
        if (m_token)
            m_opened.session->unregister_frame_handler(*m_token);
        m_opened.session->close_pool();
    }

private:
    // Export commands are taken on a thread of their own: the software encoder encodes a picture
    // synchronously on this one, and a command waiting for that would wait for the rest of the encode.
    // The intake only snapshots the encoder's replay store (under its short lock) and starts the mux.
    void start_export_intake()
    {
        m_intake_waker = m_inputs.exports.waker();
        auto spawned = spawn_named_thread("export-intake", [this] { export_intake_loop(); });
        if (!spawned) {
            log_line("[capture-export] worker: export intake could not be started: " + spawned.error());
            return;
        }
        m_intake = std::move(*spawned);
    }

    // Ends the intake before the encoder and the export server go: a command queued after this is
    // released unanswered with the channel, as before.
    void stop_export_intake()
    {
        if (!m_intake)
            return;
        m_intake_stop.store(true);
        m_intake_waker.wake();
        m_intake->join();
        m_intake.reset();
    }

    // Export intake thread: the export server is used only here until stop_export_intake() has joined it.
    void export_intake_loop()
    {
        lower_thread_priority();
        while (!m_intake_stop.load()) {
            auto command = m_inputs.exports.recv();
            if (command.status == RecvStatus::Closed)
                return;
            if (command.status == RecvStatus::Value)
                serve_export(std::move(*command.value));
        }
    }

    void serve_export(ExportCommandPtr command)
    {
        if (!m_export_server)
            return; // released unanswered: the requester sees its reply channel close
        m_export_server->reap_finished();
        m_export_server->serve(std::move(command),
            ExportServeContext {
                .encoder = m_encoder.get(),
                .encode_width = m_encode_width,
                .encode_height = m_encode_height,
                .clock_anchor = &m_inputs.clock_anchor,
                .telemetry = m_inputs.telemetry,
            });
    }

    std::expected<void, EncoderError> encode_turn(bool& waited)
    {
        if (m_encoder->is_hardware()) {
            if (auto drained = m_encoder->drain_output(); !drained)
                return drained;
        }
        if (!m_encoder->can_take_frame())
            return {}; // frames wait in the channel; a full channel is counted by the handler
        waited = true;
        auto got = m_frames.recv_for(m_inputs.services.frame_wait);
        if (got.status != RecvStatus::Value)
            return {};
        auto pending = m_shared->pending_frame_count.fetch_sub(1);
        return m_encoder->submit_frame(std::move(*got.value), pending);
    }

    void runtime_failure(const EncoderError& error)
    {
        m_shared->encoding_halted.store(true);
        // A broken encoder fails the same way every turn; one line and one count say it.
        if (m_last_failure == error)
            return;
        m_last_failure = error;
        log_line("[capture-encoder] runtime failure kind=" + std::string(records::log_name(error.kind))
            + " detail=" + encoder_message(error));
        (void)m_inputs.telemetry->with_locked([&](CaptureTelemetry& t) {
            record_encoder_failure(t, error.kind);
            if (error.message)
                t.last_encoder_failure_message = *error.message;
        });
    }

    CaptureWorkerInputs& m_inputs;
    OpenedCapture m_opened;
    std::unique_ptr<CaptureEncoder> m_encoder;
    std::uint32_t m_encode_width;
    std::uint32_t m_encode_height;
    std::shared_ptr<SessionShared> m_shared;
    Sender<PacedFrame> m_frame_sender; // kept until teardown so the channel never closes under the loop
    Receiver<PacedFrame> m_frames;
    std::unique_ptr<CaptureExportServer> m_export_server;
    std::optional<JoinableThread> m_intake;
    std::atomic<bool> m_intake_stop { false };
    ChannelWaker<ExportCommandPtr> m_intake_waker; // ends the intake's wait for a command
    std::optional<std::uint64_t> m_token;
    std::optional<EncoderError> m_last_failure;
    bool m_closed = false;
};

// Set-up, loop and teardown of one capture. Errors are start-up failures.
StartupResult capture_worker_session(CaptureWorkerInputs& inputs, const CaptureSwitches& switches, AdapterLists& lists)
{
    auto& platform = *inputs.services.platform;
    auto supported = platform.is_supported();
    if (!supported)
        return std::unexpected("GraphicsCaptureSession::IsSupported failed: " + supported.error().describe());
    if (!*supported)
        return std::unexpected("Windows.Graphics.Capture is not supported on this Windows build");

    auto opened = open_capture(platform, inputs.window, switches, lists);
    if (!opened)
        return std::unexpected(opened.error());

    auto size = opened->session->item_size();
    auto size_text = std::to_string(size.width) + "x" + std::to_string(size.height);
    std::string rejected;
    if (size.width < 2 || size.height < 2)
        rejected = "capture window is too small to encode: " + size_text;
    else if (size.width > kMaxEncodeSide || size.height > kMaxEncodeSide)
        rejected = "capture window exceeds the encoder size limit " + std::to_string(kMaxEncodeSide) + ": " + size_text;
    if (!rejected.empty()) {
        log_line("[capture-encoder] session size rejected: " + rejected);
        return std::unexpected(rejected);
    }
    std::uint32_t encode_width = size.width & ~1u;
    std::uint32_t encode_height = size.height & ~1u;
    (void)inputs.telemetry->with_locked([&](CaptureTelemetry& t) {
        t.capture_width = size.width;
        t.capture_height = size.height;
        t.encode_width = encode_width;
        t.encode_height = encode_height;
    });

    auto encoder = inputs.services.select_encoder(EncoderSelectArgs {
        .device = opened->device,
        .capture_width = size.width,
        .capture_height = size.height,
        .encode_width = encode_width,
        .encode_height = encode_height,
        .telemetry = inputs.telemetry,
    });
    if (!encoder) {
        (void)inputs.telemetry->with_locked([&](CaptureTelemetry& t) { record_encoder_failure(t, encoder.error().kind); });
        return std::unexpected("automatic H.264 initialization failed: " + encoder.error().message.value_or(""));
    }

    CaptureRun run(inputs, std::move(*opened), std::move(*encoder), encode_width, encode_height);
    if (auto started = run.start(); !started)
        return started;
    if (!inputs.startup.try_send(StartupResult {})) {
        run.teardown();
        return std::unexpected("capture startup receiver closed");
    }
    inputs.startup.reset();
    run.run_loop();
    run.teardown();
    return {};
}

} // namespace

std::string format_luid(const cap::AdapterLuid& luid)
{
    char text[32];
    std::snprintf(text, sizeof text, "luid:%08x%08x", std::uint32_t(luid.high), luid.low);
    return text;
}

bool should_retry_on_enumerated_adapters(const cap::CaptureSessionError& error, bool strict)
{
    auto* failure = std::get_if<cap::CaptureError>(&error.failure);
    if (!failure)
        return false;
    if (strict)
        return failure->code == cap::kCodeInvalidArg || failure->code == cap::kCodeStatusInvalidParameter;
    return error.step == cap::kStepCreateCaptureSession || error.step == cap::kStepCreateFramePool;
}

StartupResult run_capture_worker(CaptureWorkerInputs& inputs)
{
    if (inputs.window == 0) {
        StartupResult failed = std::unexpected(std::string("KovaaK window handle is null"));
        (void)inputs.startup.try_send(failed);
        return failed;
    }
    auto switches = CaptureSwitches::read(inputs.services.env);
    AdapterLists lists;
    auto result = capture_worker_session(inputs, switches, lists);
    if (!result) {
        store_start_failure(*inputs.start_diagnostics, inputs.start_generation,
            record_capture_start_failure(result.error(), std::move(lists.attempts), std::move(lists.identities),
                inputs.services.env, *inputs.services.clock));
        (void)inputs.startup.try_send(result); // start may have stopped listening
    }
    return result;
}

void window_capture_thread_main(CaptureWorkerInputs inputs)
{
    lower_thread_priority();
    (void)run_capture_worker(inputs);
}

} // namespace mz::window_capture
