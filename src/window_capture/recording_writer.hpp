#pragma once
// The recording mode of a capture: captured BGRA frames written straight into an MP4 file (H.264, 60
// frames per second) on a writer thread of their own, instead of the replay encoder. Nothing in the
// shell starts it today; it is complete for a caller that gives a recording target.
//
// The thread's contract: it sends exactly one start-up result, then writes every frame it receives until
// the frame channel closes, then finishes the file. A failed frame ends the recording (the file is
// finished with what was written) and sets `encoding_halted`.
#include "lib/channel.hpp"
#include "platform/capture/capture.hpp"
#include "platform/encoder/encoder.hpp"
#include "window_capture/capture_telemetry.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace mz::window_capture {

inline constexpr std::int64_t kRecordingFrameDuration100ns = 166'666;
inline constexpr std::size_t kRecordingChannelCapacity = 8;

using RecordingStartup = std::expected<void, std::string>;

struct RecordingWriterParams {
    std::filesystem::path output_path;
    Receiver<CapturedFrame> frames; // frames with BGRA pixels; capacity 8
    Sender<RecordingStartup> startup; // capacity 1, one result
    SharedTelemetry telemetry;
    std::shared_ptr<std::atomic<bool>> encoding_halted;
    std::uint32_t width = 0; // the session's encode size
    std::uint32_t height = 0;
};

// The open writer. Dropping it runs the finish step and ignores its result.
class RecordingSinkWriter {
public:
    ~RecordingSinkWriter();
    RecordingSinkWriter(RecordingSinkWriter&&) = default;

    std::optional<std::int64_t> first_frame_time_100ns;
    std::optional<std::int64_t> last_written_time_100ns;
    std::int64_t frame_duration_100ns = kRecordingFrameDuration100ns;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool finalized = false;

private:
    friend std::expected<RecordingSinkWriter, std::string> open_recording_sink_writer(const std::filesystem::path&, std::uint32_t,
        std::uint32_t, std::uint32_t, std::uint32_t, std::int64_t);
    friend std::expected<void, std::string> finish_recording_writer(RecordingSinkWriter&);
    friend std::expected<void, std::string> write_recording_frame(RecordingSinkWriter&, const CapturedFrame&,
        Guarded<CaptureTelemetry>&);
    RecordingSinkWriter() = default;
    std::unique_ptr<platform::encoder::Mp4SinkWriter> m_sink;
};

// Opens the MP4 sink at width x height, fps_num/fps_den, 8 Mbit/s.
std::expected<RecordingSinkWriter, std::string> open_recording_sink_writer(const std::filesystem::path& path, std::uint32_t width,
    std::uint32_t height, std::uint32_t fps_num, std::uint32_t fps_den, std::int64_t frame_duration_100ns);

// Finalizes once; a second call does nothing.
std::expected<void, std::string> finish_recording_writer(RecordingSinkWriter& writer);

// Checks and writes one frame (its time relative to the first frame's), then counts it in the telemetry.
std::expected<void, std::string> write_recording_frame(RecordingSinkWriter& writer, const CapturedFrame& frame,
    Guarded<CaptureTelemetry>& telemetry);

// The checks of a recording target and size; the text without the start-up prefix.
std::expected<void, std::string> check_recording_target(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height);

// Sends one start-up result, writes frames until the channel closes, finishes the file.
std::expected<void, std::string> run_recording_writer(RecordingWriterParams& params);

// The writer thread's body: lowers the thread priority, then runs the writer.
std::expected<void, std::string> recording_writer_thread_main(RecordingWriterParams params);

// What one readback gives the frame handler: whether the arriving frame was taken, and a frame whose
// pixels are now in memory, for the writer.
struct RecordingReadback {
    bool queued = false;
    std::optional<CapturedFrame> finished;
};

// The recording readback on Linux. The X server copies the window's pixels into one of the session's
// shared-memory buffers (MIT-SHM GetImage, through CaptureFrame::make_agile); that copy is already
// done when the request returns, so the frame is finished at once: its encode-size region is packed
// into the record. A frame that finds every buffer taken is not queued (the handler counts it as a
// dropped writer frame); a failed copy is an error.
std::expected<RecordingReadback, std::string> read_back_recording_frame(const CapturedFrame& frame,
    platform::capture::CaptureFrame& capture_frame, std::uint32_t width, std::uint32_t height);

// Packs the width x height region at the surface's origin into the frame's pixels (rows of width * 4
// bytes) and gives the frame that size.
std::expected<CapturedFrame, std::string> pack_recording_pixels(CapturedFrame frame,
    const platform::capture::FrameSurface& surface, std::uint32_t width, std::uint32_t height);

} // namespace mz::window_capture
