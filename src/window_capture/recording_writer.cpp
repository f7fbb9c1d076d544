/*
 * Opens an MP4 sink, checks captured BGRA frames and writes them with sample times relative to the
 * first frame, then finalizes the file once. run_recording_writer drives this on the writer
 * thread: it sends one start-up result, then consumes the frame channel. RecordingSinkWriter's
 * finalized flag is shared by the finish step, the frame writer and the destructor, so a finished
 * sink is not written or finalized again. The readback path copies the captured surface through
 * make_agile, then packs it into a tight width*4 buffer for the writer.
 */
#include "window_capture/recording_writer.hpp"

#include "lib/thread_priority.hpp"
#include "window_capture/encoder_helpers.hpp"

#include <cstring>

namespace mz::window_capture {

namespace {

// Runs on any write or finalize failure: it raises the shared halt flag and counts an encoder
// error. Either target may be absent, so each is null-checked.
void record_writer_failure(const RecordingWriterParams& params)
{
    if (params.encoding_halted)
        params.encoding_halted->store(true);
    if (params.telemetry)
        (void)params.telemetry->with_locked([](CaptureTelemetry& t) { ++t.encoder_errors; });
}

bool extension_is_mp4(const std::filesystem::path& path)
{
    const std::string ext = path.extension().string();
    // Only a four-character extension (dot plus three characters) can match. The dot is dropped
    // and ASCII capitals are lowered, so .MP4 and .Mp4 pass.
    if (ext.size() != 4)
        return false;
    std::string lower;
    for (char c : ext.substr(1))
        lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return lower == "mp4";
}

} // namespace

RecordingSinkWriter::~RecordingSinkWriter()
{
    // A moved-from writer holds a null sink and skips the finish step.
    if (m_sink)
        (void)finish_recording_writer(*this);
}

std::expected<RecordingSinkWriter, std::string> open_recording_sink_writer(const std::filesystem::path& path, std::uint32_t width,
    std::uint32_t height, std::uint32_t fps_num, std::uint32_t fps_den, std::int64_t frame_duration)
{
    auto sink = platform::encoder::open_mp4_sink_writer(path.string(), width, height, fps_num, fps_den, kEncodeBitrate);
    if (!sink)
        return std::unexpected("MFCreateSinkWriterFromURL failed: " + sink.error());
    RecordingSinkWriter writer;
    writer.m_sink = std::move(*sink);
    writer.width = width;
    writer.height = height;
    writer.frame_duration_100ns = frame_duration;
    return writer;
}

std::expected<void, std::string> finish_recording_writer(RecordingSinkWriter& writer)
{
    if (writer.finalized || !writer.m_sink)
        return {};
    auto done = writer.m_sink->finalize();
    // finalized is set even when Finalize fails, so later calls and the destructor do not retry
    // it.
    writer.finalized = true;
    if (!done)
        return std::unexpected("sink Finalize failed: " + done.error());
    return {};
}

std::expected<void, std::string> write_recording_frame(RecordingSinkWriter& writer, const CapturedFrame& frame,
    Guarded<CaptureTelemetry>& telemetry)
{
    if (auto valid = validate_captured_frame(frame); !valid)
        return valid;
    if (frame.width != writer.width || frame.height != writer.height)
        return std::unexpected("frame dimensions " + std::to_string(frame.width) + "x" + std::to_string(frame.height)
            + " do not match writer " + std::to_string(writer.width) + "x" + std::to_string(writer.height));
    if (frame.pixels.empty())
        return std::unexpected(std::string("MP4 writer requires BGRA8 pixel payload"));
    const std::int64_t time = frame.system_relative_time_100ns;
    // Equal timestamps pass; only a step back from the last frame actually written is rejected.
    if (writer.last_written_time_100ns && time < *writer.last_written_time_100ns)
        return std::unexpected(std::string("frame timestamps must be monotonic"));
    std::int64_t sample_time = 0;
    // The first frame's time becomes the anchor and is written at sample time 0; e.g. anchor
    // 5,000,000 and a frame at 5,166,666 give sample time 166,666.
    if (writer.first_frame_time_100ns) {
        if (__builtin_sub_overflow(time, *writer.first_frame_time_100ns, &sample_time))
            return std::unexpected(std::string("frame timestamp is before writer anchor"));
    } else {
        writer.first_frame_time_100ns = time;
    }
    if (writer.finalized || !writer.m_sink)
        return std::unexpected(std::string("sink WriteSample failed: the writer is finalized (0xC00D36B2)"));
    if (auto written = writer.m_sink->write_sample(frame.pixels.data(), sample_time, writer.frame_duration_100ns); !written)
        return std::unexpected("sink WriteSample failed: " + written.error());
    // Advanced only after a successful write, so a failed sample does not move the monotonic
    // check.
    writer.last_written_time_100ns = time;
    (void)telemetry.with_locked([&](CaptureTelemetry& t) {
        ++t.writer_submitted_frames;
        // The first submitted time is set once and kept; the last is overwritten on every frame.
        if (!t.writer_first_srt_100ns)
            t.writer_first_srt_100ns = time;
        t.writer_last_srt_100ns = time;
    });
    return {};
}

std::expected<void, std::string> check_recording_target(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height)
{
    if (width == 0 || height == 0)
        return std::unexpected(std::string("recording dimensions must be positive"));
    // H.264 in 4:2:0 form halves both dimensions for chroma, so odd sizes are refused.
    if (width % 2 != 0 || height % 2 != 0)
        return std::unexpected(std::string("H.264 recording dimensions must be even"));
    if (!path.is_absolute())
        return std::unexpected(std::string("recording output path must be absolute"));
    if (!extension_is_mp4(path))
        return std::unexpected(std::string("recording output path must use the .mp4 extension"));
    std::error_code ec;
    // The error_code overload keeps a filesystem error from throwing; any error counts as a
    // missing directory.
    if (!path.has_parent_path() || !std::filesystem::is_directory(path.parent_path(), ec))
        return std::unexpected(std::string("recording output directory does not exist"));
    return {};
}

std::expected<void, std::string> run_recording_writer(RecordingWriterParams& params)
{
    // Each start-up failure is both sent to the waiting receiver and returned, with the
    // capture-mode prefix. The send result is ignored because the receiver may already be gone.
    auto fail_startup = [&](const std::string& text) -> std::expected<void, std::string> {
        const std::string message = capture_mode_prefix(params.width, params.height) + text;
        (void)params.startup.try_send(std::unexpected(message));
        return std::unexpected(message);
    };
    if (auto ok = check_recording_target(params.output_path, params.width, params.height); !ok)
        return fail_startup(ok.error());
    auto opened = open_recording_sink_writer(params.output_path, params.width, params.height, kEncodeFps, 1,
        kRecordingFrameDuration100ns);
    if (!opened)
        return fail_startup(opened.error());
    RecordingSinkWriter& writer = *opened;
    // Exactly one start-up result is sent. If it cannot be delivered, the opened sink is finished
    // and no frame is read.
    if (!params.startup.try_send(RecordingStartup {})) {
        (void)finish_recording_writer(writer);
        return std::unexpected(std::string("recording writer startup receiver closed"));
    }
    params.startup.reset();
    for (;;) {
        auto got = params.frames.recv();
        // Any status other than a value ends the loop, which is the normal end when the frame
        // channel closes.
        if (got.status != RecvStatus::Value)
            break;
        // A failed frame ends the recording: the halt flag is raised, the file is finalized with
        // the frames written so far, and the write error is returned rather than any finalize
        // error.
        if (auto written = write_recording_frame(writer, *got.value, *params.telemetry); !written) {
            record_writer_failure(params);
            (void)finish_recording_writer(writer);
            return written;
        }
    }
    if (auto finished = finish_recording_writer(writer); !finished) {
        record_writer_failure(params);
        return finished;
    }
    return {};
}

std::expected<void, std::string> recording_writer_thread_main(RecordingWriterParams params)
{
    lower_thread_priority();
    return run_recording_writer(params);
}

std::expected<CapturedFrame, std::string> pack_recording_pixels(CapturedFrame frame,
    const platform::capture::FrameSurface& surface, std::uint32_t width, std::uint32_t height)
{
    std::uint64_t bytes = 0;
    // The byte count is computed in 64 bits with an overflow check before resizing; e.g. 1920x1080
    // gives 8,294,400 bytes.
    if (__builtin_mul_overflow(std::uint64_t(width) * 4, std::uint64_t(height), &bytes))
        return std::unexpected(std::string("recording frame byte size overflow"));
    const std::size_t row = std::size_t(width) * 4;
    if (!surface.data || surface.stride < row || surface.width < width || surface.height < height)
        return std::unexpected(std::string("recording staging texture returned an invalid mapping"));
    frame.pixels.resize(bytes);
    // When the stride equals width*4 the rows are contiguous and one copy suffices. Otherwise each
    // row is copied from its strided offset, dropping the padding and taking only the top-left
    // region of a larger surface.
    if (surface.stride == row) {
        std::memcpy(frame.pixels.data(), surface.data, bytes);
    } else {
        for (std::uint32_t r = 0; r < height; ++r)
            std::memcpy(frame.pixels.data() + r * row, surface.data + std::size_t(r) * surface.stride, row);
    }
    frame.width = width;
    frame.height = height;
    return frame;
}

std::expected<RecordingReadback, std::string> read_back_recording_frame(const CapturedFrame& frame,
    platform::capture::CaptureFrame& capture_frame, std::uint32_t width, std::uint32_t height)
{
    namespace cap = platform::capture;
    if (auto copied = capture_frame.make_agile(); !copied) {
        // Every buffer being busy is not an error: an empty readback (queued false) tells the
        // handler the frame was dropped.
        if (copied.error().kind == cap::AgileError::Kind::NoFreeBuffer)
            return RecordingReadback {};
        return std::unexpected("recording staging texture map failed: " + copied.error().error.describe());
    }
    auto surface = capture_frame.surface();
    if (!surface)
        return std::unexpected("capture surface texture access failed: " + surface.error().describe());
    auto packed = pack_recording_pixels(frame, *surface, width, height);
    if (!packed)
        return std::unexpected(packed.error());
    return RecordingReadback { true, std::move(*packed) };
}

} // namespace mz::window_capture
