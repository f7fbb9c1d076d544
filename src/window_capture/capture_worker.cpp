#include "window_capture/capture_worker.hpp"

#include "lib/named_thread.hpp"
#include "lib/native_log.hpp"
#include "lib/thread_priority.hpp"
#include "window_capture/frame_arrival.hpp"
#include "window_capture/recording_writer.hpp"

#include <cstdio>

namespace mz::window_capture {

namespace cap = platform::capture;
using records::EncoderFailureKind;

namespace {

constexpr std::size_t kFrameChannelCapacity = 32;
constexpr std::uint32_t kMaxEncodeSide = 4096;
constexpr auto kRecordingStartupWait = std::chrono::seconds(4);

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

// The recording writer of a recording session, once it has reported a good start.
struct RecordingRun {
    Sender<CapturedFrame> frames; // the worker's end of the recording channel, dropped at teardown
    JoinableThread writer;
    std::shared_ptr<RecordingStartup> result; // the writer's result, once it has ended
};

// Starts the writer on its thread and waits for its one start-up result; the error is the start-up
// failure text.
std::expected<RecordingRun, std::string> start_recording_writer(const std::filesystem::path& target,
    const CaptureWorkerInputs& inputs, const std::shared_ptr<SessionShared>& shared, std::uint32_t width, std::uint32_t height)
{
    auto [frame_sender, frame_receiver] = make_channel<CapturedFrame>(kRecordingChannelCapacity);
    auto [startup_sender, startup] = make_channel<RecordingStartup>(1);
    // Shared: the thread body must sit in a std::function, and the receiver cannot be copied.
    auto params = std::make_shared<RecordingWriterParams>(RecordingWriterParams {
        .output_path = target,
        .frames = std::move(frame_receiver),
        .startup = std::move(startup_sender),
        .telemetry = inputs.telemetry,
        .encoding_halted = std::shared_ptr<std::atomic<bool>>(shared, &shared->encoding_halted),
        .width = width,
        .height = height,
    });
    auto result = std::make_shared<RecordingStartup>();
    auto spawned = spawn_named_thread("mz-rec-writer", [params, result]() mutable {
        auto held = std::move(params);
        *result = recording_writer_thread_main(std::move(*held));
    });
    params.reset();
    if (!spawned)
        return std::unexpected("recording writer thread could not be started: " + spawned.error());
    auto answer = startup.recv_for(kRecordingStartupWait);
    if (answer.status == RecvStatus::Value && answer.value->has_value())
        return RecordingRun { std::move(frame_sender), std::move(*spawned), std::move(result) };
    if (answer.status == RecvStatus::Value) {
        spawned->join(); // it ends right after reporting
        return std::unexpected(answer.value->error());
    }
    // A writer that has not answered is left to end by itself once it sees the channels closed.
    shared->encoding_halted.store(true);
    return std::unexpected(std::string("recording writer startup timed out: ")
        + (answer.status == RecvStatus::Timeout ? "timed out waiting on channel" : "channel is empty and sending half is closed"));
}

// One running capture: built by set-up, driven by the loop, ended by teardown.
class CaptureRun {
public:
    // Exactly one of `encoder` and `recording` is given.
    CaptureRun(CaptureWorkerInputs& inputs, OpenedCapture opened, std::shared_ptr<SessionShared> shared,
        std::unique_ptr<CaptureEncoder> encoder, std::optional<RecordingRun> recording, std::uint32_t encode_width,
        std::uint32_t encode_height)
        : m_inputs(inputs)
        , m_opened(std::move(opened))
        , m_encoder(std::move(encoder))
        , m_recording(std::move(recording))
        , m_encode_width(encode_width)
        , m_encode_height(encode_height)
        , m_shared(std::move(shared))
    {
        auto [sender, receiver] = make_channel<PacedFrame>(kFrameChannelCapacity);
        m_frame_sender = std::move(sender);
        m_frames = std::move(receiver);
        if (inputs.wake)
            (void)inputs.wake->with_locked([&](ChannelWaker<PacedFrame>& wake) { wake = m_frames.waker(); });
        // An encoder event may bring the input permit the idle wait is waiting for.
        if (m_encoder)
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
        const bool hardware = m_encoder && m_encoder->is_hardware();
        std::optional<Sender<PacedFrame>> frame_sender;
        std::optional<Sender<CapturedFrame>> recording_sender;
        if (m_recording)
            recording_sender = m_recording->frames;
        else
            frame_sender = m_frame_sender;
        m_handler = std::make_shared<FrameArrivedHandler>(FrameArrivedConfig {
            .recording_sender = std::move(recording_sender),
            .frame_sender = std::move(frame_sender),
            .clock_anchor = m_inputs.clock_anchor,
            .stop_flag = m_inputs.stop_flag,
            .telemetry = m_inputs.telemetry,
            .shared = m_shared,
            .session_width = size.width,
            .session_height = size.height,
            .encode_width = m_encode_width,
            .encode_height = m_encode_height,
            .followable = hardware,
            .software_thinning = m_encoder && !hardware,
        });
        auto token = m_opened.session->register_frame_handler(as_frame_callback(m_handler));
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

    // The worker's result after a stop: success, or how the recording writer ended.
    StartupResult teardown()
    {
        stop_export_intake();
        close_capture();
        // Flush what is already queued while the encoder takes frames; a failure here is not recorded.
        while (m_encoder && m_encoder->can_take_frame()) {
            auto got = m_frames.try_recv();
            if (got.status != RecvStatus::Value)
                break;
            auto pending = m_shared->pending_frame_count.fetch_sub(1);
            if (!m_encoder->submit_frame(std::move(*got.value), pending))
                break;
        }
        auto result = end_recording();
        if (m_export_server)
            m_export_server->wait_for_running();
        m_export_server.reset();
        m_frame_sender.reset();
        m_frames.close();
        m_encoder.reset();
        m_handler.reset();
        m_opened.session.reset();
        m_opened.device.reset();
        return result;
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

    // Closes the recording channel (the handler's end too: the handler is unregistered or its session
    // closed) and waits, without a limit, for the writer to finish the file. Success without a recording.
    StartupResult end_recording()
    {
        if (!m_recording)
            return {};
        auto recording = std::exchange(m_recording, std::nullopt);
        if (m_handler)
            m_handler->release_recording_sender();
        recording->frames.reset();
        recording->writer.join();
        if (recording->writer.panicked())
            return std::unexpected(std::string("recording writer thread panicked"));
        return *recording->result;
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
        if (!m_encoder)
            return {}; // recording: the handler feeds the writer directly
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
    std::unique_ptr<CaptureEncoder> m_encoder; // none in recording mode
    std::optional<RecordingRun> m_recording;
    std::uint32_t m_encode_width;
    std::uint32_t m_encode_height;
    std::shared_ptr<SessionShared> m_shared;
    std::shared_ptr<FrameArrivedHandler> m_handler;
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

// Set-up, loop and teardown of one capture. `started` tells a start-up failure from the error a
// recording ended with.
StartupResult capture_worker_session(CaptureWorkerInputs& inputs, const CaptureSwitches& switches, AdapterLists& lists, bool& started)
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

    auto shared = std::make_shared<SessionShared>();
    std::unique_ptr<CaptureEncoder> encoder;
    std::optional<RecordingRun> recording;
    if (inputs.recording_target) {
        auto writer = start_recording_writer(*inputs.recording_target, inputs, shared, encode_width, encode_height);
        if (!writer)
            return std::unexpected(writer.error());
        recording = std::move(*writer);
    } else {
        auto selected = inputs.services.select_encoder(EncoderSelectArgs {
            .device = opened->device,
            .capture_width = size.width,
            .capture_height = size.height,
            .encode_width = encode_width,
            .encode_height = encode_height,
            .telemetry = inputs.telemetry,
        });
        if (!selected) {
            (void)inputs.telemetry->with_locked([&](CaptureTelemetry& t) { record_encoder_failure(t, selected.error().kind); });
            return std::unexpected("automatic H.264 initialization failed: " + selected.error().message.value_or(""));
        }
        encoder = std::move(*selected);
    }

    CaptureRun run(inputs, std::move(*opened), std::move(shared), std::move(encoder), std::move(recording), encode_width, encode_height);
    if (auto registered = run.start(); !registered) {
        (void)run.end_recording();
        return registered;
    }
    if (!inputs.startup.try_send(StartupResult {})) {
        (void)run.teardown();
        return std::unexpected("capture startup receiver closed");
    }
    inputs.startup.reset();
    started = true;
    run.run_loop();
    return run.teardown();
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
    bool started = false;
    auto result = capture_worker_session(inputs, switches, lists, started);
    // A recording that ended badly after a good start is the worker's result, not a failed start.
    if (!result && !started) {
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
