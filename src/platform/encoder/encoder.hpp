#pragma once
// H.264 encoder platform seam: encoder "transforms" (one configured libavcodec encoder each) that
// window capture drives step by step, an adapter that turns a transform into an asynchronous encoder
// reporting NeedInput / HaveOutput / Failure events, and an MP4 sink writer for the recording mode.
//
// Linux implementation (linux/): `h264_vaapi` on a DRM render node and `h264_nvenc` on an NVIDIA GPU are
// the hardware class, `libx264` (tune=zerolatency) the software class. Test fakes: tests/fakes/encoder_fake.*.
//
// Errors are texts in the form "system text (0xXXXXXXXX)" (libav's message and its error code), so
// callers can prefix them the way the capture path words its failures.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mz::platform::encoder {

enum class EncoderClass { Hardware, Software };

// One uncompressed NV12 picture in memory.
struct Nv12Image {
    const std::uint8_t* y = nullptr;
    std::size_t y_pitch = 0;
    const std::uint8_t* uv = nullptr;
    std::size_t uv_pitch = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Writable planes of a picture the encoder owns.
struct Nv12Planes {
    std::uint8_t* y = nullptr;
    std::size_t y_pitch = 0;
    std::uint8_t* uv = nullptr;
    std::size_t uv_pitch = 0;
};

// A video media type: size and frame rate, and for the coded side the average bit rate (0 = unset).
struct VideoType {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps_num = 60;
    std::uint32_t fps_den = 1;
    std::uint32_t avg_bitrate = 0;
    bool progressive = true;
    std::uint32_t profile = 0; // H.264 profile_idc asked of the output; 66 = (constrained) Baseline
};

enum class RateControlMode { Cbr, PeakConstrainedVbr };

// One encoded access unit, Annex B. Times in 100-ns units.
struct H264Packet {
    std::vector<std::uint8_t> data;
    std::int64_t pts_100ns = 0;
    std::int64_t duration_100ns = 0;
    std::optional<std::int64_t> dts_100ns; // absent when the encoder gives none
    bool keyframe = false;
};

// Result of asking a transform for output.
struct OutputPoll {
    enum class Status { Packet, NeedMoreInput, Failed };
    Status status = Status::NeedMoreInput;
    H264Packet packet; // Status::Packet
    std::string error; // Status::Failed
};

// One H.264 encoder instance, configured in the order a media transform is: device, rate control, GOP,
// output type, input type, then streaming. Not thread-safe: one thread drives it (or the async adapter).
class H264Transform {
public:
    virtual ~H264Transform() = default;
    virtual std::string friendly_name() const = 0;
    // Takes frames on the adapter's GPU device (the D3D11-aware analogue).
    virtual bool gpu_aware() const = 0;
    // Binds the transform to the capture adapter's device (a render node); software transforms ignore it.
    virtual std::expected<void, std::string> set_device(const std::string& render_node) = 0;
    virtual std::expected<void, std::string> set_rate_control(RateControlMode mode, std::uint32_t mean_bps, std::uint32_t max_bps) = 0;
    virtual std::expected<void, std::string> set_gop_size(std::uint32_t frames) = 0;
    // The GOP length the encoder will use, read back from the encoder.
    virtual std::expected<std::uint32_t, std::string> gop_size() const = 0;
    virtual std::expected<void, std::string> set_output_type(const VideoType& type) = 0;
    virtual std::expected<void, std::string> set_input_type(const VideoType& type) = 0;
    // Opens the encoder; after success the sequence header (SPS+PPS, Annex B) is available.
    virtual std::expected<void, std::string> begin_streaming() = 0;
    virtual std::vector<std::uint8_t> sequence_header() const = 0;
    // Encodes one picture (copied or uploaded before the call returns; the image may be reused at once).
    virtual std::expected<void, std::string> process_input(const Nv12Image& image, std::int64_t pts_100ns,
        std::int64_t duration_100ns) = 0;
    // The picture the encoder reads next, where it takes pictures from memory: one written there and
    // given to process_input (with these planes) is not copied again. Valid until the next call on the
    // transform; none while not streaming, or when the encoder has no such picture.
    virtual std::optional<Nv12Planes> input_planes() { return std::nullopt; }
    virtual OutputPoll process_output() = 0;
    // process_output, with a packet's bytes handed to `take` from the encoder's own buffer (valid during
    // the call only) instead of copied into packet.data, which stays empty.
    virtual OutputPoll process_output_to(const std::function<void(std::span<const std::uint8_t>)>& take)
    {
        OutputPoll poll = process_output();
        if (poll.status == OutputPoll::Status::Packet) {
            take(poll.packet.data);
            poll.packet.data.clear();
        }
        return poll;
    }
    // Drops queued input and output (no drain).
    virtual void flush() = 0;
};

// An enumerated encoder, not yet made.
struct EncoderCandidate {
    std::string friendly_name; // empty when the encoder gives none
    std::function<std::expected<std::unique_ptr<H264Transform>, std::string>()> activate;
};

// Hardware: one candidate per DRM render node that offers h264_vaapi, then h264_nvenc where it really
// opens (only candidates on `render_node` when given; NVENC belongs to a node whose device is NVIDIA's).
// Software: libx264. No encoder is an empty list, not an error.
std::expected<std::vector<EncoderCandidate>, std::string> enumerate_h264_encoders(EncoderClass encoder_class,
    const std::optional<std::string>& render_node);

// ---- Hardware candidate listing (pure, so it can be driven by scripted probes) ----------------------

enum class HardwareEncoderKind { Vaapi, Nvenc };

struct HardwareEncoderEntry {
    HardwareEncoderKind kind = HardwareEncoderKind::Vaapi;
    std::string name; // "h264_vaapi (renderD128)", "h264_nvenc"
    std::string render_node; // the node it encodes on; empty for NVENC without an NVIDIA node
    bool operator==(const HardwareEncoderEntry&) const = default;
};

// What the listing asks of the machine.
struct HardwareEncoderProbe {
    std::function<std::vector<std::string>()> render_nodes; // sorted "/dev/dri/renderD*"
    std::function<bool(const std::string& node)> vaapi_encodes_h264; // h264_vaapi opens on the node
    std::function<std::expected<void, std::string>()> nvenc_opens; // the rejection text when not
    std::function<std::uint32_t(const std::string& node)> vendor_id; // PCI vendor of the node's device, 0 unknown
};

inline constexpr std::uint32_t kNvidiaVendorId = 0x10DE;

std::vector<HardwareEncoderEntry> list_hardware_encoders(const HardwareEncoderProbe& probe,
    const std::optional<std::string>& render_node);

// The machine's own probe (libavcodec, /dev/dri, sysfs). NVENC is probed once per process.
HardwareEncoderProbe system_hardware_encoder_probe();

// ---- Asynchronous adapter ---------------------------------------------------------------------------

enum class EncoderEvent { NeedInput, HaveOutput, DrainComplete, Failure };

// Receives events on the adapter's own thread; must not block.
using EncoderEventSink = std::function<void(EncoderEvent)>;

// An NV12 frame buffer handed to the encoder. The adapter keeps its reference until the encoder has
// consumed the picture, so a pool can reuse a buffer exactly when the adapter has let go of it.
struct Nv12Surface {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> bytes; // luma plane (pitch = width) then interleaved chroma
    Nv12Image image() const;
};

// Runs a streaming transform on its own thread in the manner of an asynchronous media transform:
// it posts one NeedInput per free input slot, HaveOutput per encoded access unit, and Failure once when
// the transform fails. Every event is delivered; the sink decides how to keep them.
class AsyncH264Encoder {
public:
    // `transform` must have begun streaming. `input_slots` inputs may be in flight at once.
    static std::unique_ptr<AsyncH264Encoder> start(std::unique_ptr<H264Transform> transform, EncoderEventSink sink,
        std::size_t input_slots = 2);
    virtual ~AsyncH264Encoder() = default;
    // ProcessInput: queues the surface. Fails when no NeedInput slot is free or after a failure.
    virtual std::expected<void, std::string> process_input(std::shared_ptr<const Nv12Surface> surface, std::int64_t pts_100ns,
        std::int64_t duration_100ns) = 0;
    // ProcessOutput after a HaveOutput event: the next access unit.
    virtual std::expected<H264Packet, std::string> process_output() = 0;
    virtual std::vector<std::uint8_t> sequence_header() const = 0;
    // Flush and end of streaming: drops pending work, stops the thread and releases every surface.
    // No event is posted after it returns. Idempotent.
    virtual void shutdown() = 0;
};

// ---- MP4 sink writer ---------------------------------------------------------------------------------

// Writes BGRA frames as H.264 in an MP4 file (the recording writer's sink).
class Mp4SinkWriter {
public:
    virtual ~Mp4SinkWriter() = default;
    // One BGRA frame of the writer's size (rows of width*4 bytes) at `time_100ns` from the file start.
    virtual std::expected<void, std::string> write_sample(const std::uint8_t* bgra, std::int64_t time_100ns,
        std::int64_t duration_100ns) = 0;
    // Flushes the encoder and writes the trailer. Call once.
    virtual std::expected<void, std::string> finalize() = 0;
};

// Opens `path` for writing at width x height, fps_num/fps_den, `avg_bitrate` bits per second.
std::expected<std::unique_ptr<Mp4SinkWriter>, std::string> open_mp4_sink_writer(const std::string& path, std::uint32_t width,
    std::uint32_t height, std::uint32_t fps_num, std::uint32_t fps_den, std::uint32_t avg_bitrate);

} // namespace mz::platform::encoder

struct SwsContext; // libswscale's, kept opaque here

namespace mz::platform::encoder {

// Scales a BGRA picture into a rectangle of an NV12 picture (resize following). Keeps its scaling
// context between calls with the same sizes. Not thread-safe.
class Nv12RectScaler {
public:
    Nv12RectScaler();
    ~Nv12RectScaler();
    Nv12RectScaler(const Nv12RectScaler&) = delete;
    Nv12RectScaler& operator=(const Nv12RectScaler&) = delete;

    // Draws src (src_width x src_height, rows `src_stride` bytes apart) into the rectangle at
    // (dst_x, dst_y) of dst_width x dst_height inside `target` (width x height, pitches as Nv12Surface).
    // Pixels outside the rectangle are left alone.
    std::expected<void, std::string> scale(const std::uint8_t* src, std::size_t src_stride, std::uint32_t src_width,
        std::uint32_t src_height, Nv12Surface& target, std::uint32_t dst_x, std::uint32_t dst_y, std::uint32_t dst_width,
        std::uint32_t dst_height);

private:
    ::SwsContext* m_context = nullptr;
    std::vector<std::uint8_t> m_scratch;
};

} // namespace mz::platform::encoder
