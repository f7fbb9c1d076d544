// libavcodec H.264 transforms: h264_vaapi on a DRM render node and h264_nvenc (hardware), libx264
// (software).
#include "platform/encoder/encoder.hpp"
#include "platform/encoder/linux/libav_compat.hpp"
#include "platform/encoder/linux/libav_module.hpp"
#include "platform/encoder/linux/x264_options.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

namespace mz::platform::encoder {

namespace {

// Timestamps and durations pass through in 100 ns ticks without rescaling; for example, one frame
// at 30 fps is 333333 ticks.
constexpr AVRational kTimeBase100ns { 1, 10'000'000 };
constexpr const char* kSoftwareCodec = "libx264";

std::string error_text(int averror)
{
    return compat::error_text(averror);
}

// For failures that have no libav error code; the fixed code in parentheses keeps these texts in
// the same form as the other errors.
std::string plain_error(const char* what)
{
    return std::string(what) + " (0x80004005)";
}

// Adapters from libav's free functions, which take a pointer to the pointer, to std::unique_ptr
// deleters, so every early return releases what was allocated.
struct CodecContextDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct BufferRefDeleter {
    void operator()(AVBufferRef* b) const { av_buffer_unref(&b); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// Wraps one libavcodec encoder (h264_vaapi, h264_nvenc or libx264); m_class and m_nvenc choose the
// branches. The call order is: init(), then set_device, rate control, GOP size and
// set_output_type, then set_input_type, and begin_streaming() last, as probe_opens() does; the
// rate, GOP and type setters only change the context, which avcodec_open2 then reads.
class LibavTransform final : public H264Transform {
public:
    LibavTransform(const AVCodec* codec, EncoderClass cls, std::string name, std::string render_node)
        : m_codec(codec)
        , m_class(cls)
        , m_nvenc(std::string_view(codec->name) == kNvencCodec)
        , m_name(std::move(name))
        , m_render_node(std::move(render_node))
    {
    }

    std::expected<void, std::string> init()
    {
        m_ctx.reset(avcodec_alloc_context3(m_codec));
        m_packet.reset(av_packet_alloc());
        m_frame.reset(av_frame_alloc());
        // Any failed allocation is reported as ENOMEM; the unique_ptrs free whichever allocations
        // did succeed.
        if (!m_ctx || !m_packet || !m_frame)
            return std::unexpected(error_text(AVERROR(ENOMEM)));
        m_ctx->time_base = kTimeBase100ns;
        // No B-frames means packets come out in input order, which receive_packet() relies on to
        // match durations.
        m_ctx->max_b_frames = 0;
        // The sequence header must exist apart from the stream (the MP4 avcC is built from it).
        m_ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (m_class == EncoderClass::Software) {
            apply_x264_options(m_ctx.get());
            m_ctx->thread_count = kCaptureX264Threads;
        }
        if (m_nvenc) {
            // Every picture out as soon as it is in: no lookahead, no reordering delay.
            av_opt_set(m_ctx->priv_data, "tune", "ull", 0);
            av_opt_set(m_ctx->priv_data, "zerolatency", "1", 0);
            av_opt_set_int(m_ctx->priv_data, "delay", 0, 0);
        }
        return {};
    }

    std::string friendly_name() const override { return m_name; }
    bool gpu_aware() const override { return m_class == EncoderClass::Hardware; }

    // VA-API only; an empty argument falls back to the node given at construction, and a new
    // device releases the previous one.
    std::expected<void, std::string> set_device(const std::string& render_node) override
    {
        // NVENC reaches its GPU through CUDA itself and takes frames from memory.
        if (m_class == EncoderClass::Software || m_nvenc)
            return {};
        const std::string node = render_node.empty() ? m_render_node : render_node;
        AVBufferRef* device = nullptr;
        const int rc = av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, node.c_str(), nullptr, 0);
        if (rc < 0)
            return std::unexpected(error_text(rc));
        m_device.reset(device);
        return {};
    }

    // Only before begin_streaming(), because avcodec_open2 reads these fields once. The buffer
    // holds one second at the given rate; for example, CBR at 4,000,000 bps sets the max rate and
    // the buffer to 4,000,000. Each encoder names its rate-control option differently: "rc",
    // "rc_mode" or "nal-hrd".
    std::expected<void, std::string> set_rate_control(RateControlMode mode, std::uint32_t mean_bps, std::uint32_t max_bps) override
    {
        if (m_open)
            return std::unexpected(plain_error("encoder already streaming"));
        m_ctx->bit_rate = mean_bps;
        if (mode == RateControlMode::Cbr) {
            m_ctx->rc_max_rate = mean_bps;
            // A minimum rate equal to the mean is set only for the hardware encoders; libx264 gets
            // 0 here and relies on its nal-hrd cbr option.
            m_ctx->rc_min_rate = m_class == EncoderClass::Hardware ? mean_bps : 0;
            m_ctx->rc_buffer_size = static_cast<int>(mean_bps);
            const int rc = m_nvenc                  ? av_opt_set(m_ctx->priv_data, "rc", "cbr", 0)
                : m_class == EncoderClass::Hardware ? av_opt_set(m_ctx->priv_data, "rc_mode", "CBR", 0)
                                                    : av_opt_set(m_ctx->priv_data, "nal-hrd", "cbr", 0);
            if (rc < 0)
                return std::unexpected(error_text(rc));
        } else {
            m_ctx->rc_max_rate = max_bps;
            m_ctx->rc_min_rate = 0;
            m_ctx->rc_buffer_size = static_cast<int>(max_bps);
            if (m_class == EncoderClass::Hardware) {
                const int rc = m_nvenc ? av_opt_set(m_ctx->priv_data, "rc", "vbr", 0)
                                       : av_opt_set(m_ctx->priv_data, "rc_mode", "VBR", 0);
                if (rc < 0)
                    return std::unexpected(error_text(rc));
            } else {
                av_opt_set(m_ctx->priv_data, "nal-hrd", "vbr", 0);
            }
        }
        return {};
    }

    std::expected<void, std::string> set_gop_size(std::uint32_t frames) override
    {
        // gop_size is an int, so counts above INT_MAX are refused; zero is passed through as it
        // is.
        if (m_open || frames > 0x7FFFFFFF)
            return std::unexpected(error_text(AVERROR(EINVAL)));
        m_ctx->gop_size = static_cast<int>(frames);
        // Fixed-length GOPs: a keyframe every `frames` pictures, also across scene changes.
        m_ctx->keyint_min = static_cast<int>(frames);
        if (m_class == EncoderClass::Software)
            av_opt_set(m_ctx->priv_data, "sc_threshold", "0", 0);
        return {};
    }

    std::expected<std::uint32_t, std::string> gop_size() const override
    {
        // A negative gop_size in the context is reported as EINVAL instead of being cast to a
        // large unsigned number.
        if (m_ctx->gop_size < 0)
            return std::unexpected(error_text(AVERROR(EINVAL)));
        return static_cast<std::uint32_t>(m_ctx->gop_size);
    }

    std::expected<void, std::string> set_output_type(const VideoType& type) override
    {
        if (type.width == 0 || type.height == 0 || type.fps_num == 0 || type.fps_den == 0)
            return std::unexpected(error_text(AVERROR(EINVAL)));
        // Only an unspecified profile (0) or H.264 Baseline (66) is accepted; 66 is mapped to
        // Constrained Baseline.
        if (type.profile != 0 && type.profile != 66)
            return std::unexpected(error_text(AVERROR(ENOSYS)));
        m_output = type;
        m_ctx->width = static_cast<int>(type.width);
        m_ctx->height = static_cast<int>(type.height);
        m_ctx->framerate = AVRational { static_cast<int>(type.fps_num), static_cast<int>(type.fps_den) };
        // The type's average bitrate is used only when set_rate_control() has not already set one,
        // so a rate set earlier takes precedence.
        if (type.avg_bitrate != 0 && m_ctx->bit_rate == 0)
            m_ctx->bit_rate = type.avg_bitrate;
        if (type.profile == 66) {
            m_ctx->profile = compat::kProfileH264ConstrainedBaseline;
            // libx264 and NVENC read the profile from their private option; h264_vaapi gets only
            // the context field.
            if (m_class == EncoderClass::Software || m_nvenc)
                av_opt_set(m_ctx->priv_data, "profile", "baseline", 0);
        }
        m_output_set = true;
        return {};
    }

    std::expected<void, std::string> set_input_type(const VideoType& type) override
    {
        if (!m_output_set)
            return std::unexpected(error_text(AVERROR(EINVAL)));
        // Nothing is scaled here: the input must have exactly the output size, and
        // set_output_type() must come first.
        if (type.width != m_output.width || type.height != m_output.height)
            return std::unexpected(error_text(AVERROR(EINVAL)));
        m_input_set = true;
        return {};
    }

    std::expected<void, std::string> begin_streaming() override
    {
        // A second call after a successful open does nothing.
        if (m_open)
            return {};
        if (!m_input_set)
            return std::unexpected(error_text(AVERROR(EINVAL)));
        // VA-API encodes from GPU surfaces, so a pool of NV12-backed VAAPI frames on the device is
        // built first; NVENC and libx264 take NV12 from memory.
        if (m_class == EncoderClass::Hardware && !m_nvenc) {
            if (!m_device)
                return std::unexpected(error_text(AVERROR(EINVAL)));
            AVBufferRef* frames = av_hwframe_ctx_alloc(m_device.get());
            if (!frames)
                return std::unexpected(error_text(AVERROR(ENOMEM)));
            auto* fc = reinterpret_cast<AVHWFramesContext*>(frames->data);
            fc->format = AV_PIX_FMT_VAAPI;
            fc->sw_format = AV_PIX_FMT_NV12;
            fc->width = m_ctx->width;
            fc->height = m_ctx->height;
            fc->initial_pool_size = 8;
            if (int rc = av_hwframe_ctx_init(frames); rc < 0) {
                // Not yet handed to the context, so it has to be released here on failure.
                av_buffer_unref(&frames);
                return std::unexpected(error_text(rc));
            }
            m_ctx->hw_frames_ctx = frames; // the context owns this reference
            m_ctx->pix_fmt = AV_PIX_FMT_VAAPI;
        } else {
            m_ctx->pix_fmt = AV_PIX_FMT_NV12;
        }
        // The sequence header exists only after this call, because of AV_CODEC_FLAG_GLOBAL_HEADER.
        if (int rc = avcodec_open2(m_ctx.get(), m_codec, nullptr); rc < 0)
            return std::unexpected(error_text(rc));
        m_open = true;
        return {};
    }

    std::vector<std::uint8_t> sequence_header() const override
    {
        // Empty before begin_streaming() or when the encoder produced no extradata.
        if (!m_open || !m_ctx->extradata || m_ctx->extradata_size <= 0)
            return {};
        return { m_ctx->extradata, m_ctx->extradata + m_ctx->extradata_size };
    }

    // m_frame only borrows the caller's planes to describe them; it holds no buffer of its own.
    // There are three routes: upload to a VA-API surface, send m_input directly when the caller
    // wrote into it through input_planes(), or copy into m_input. The plane pointers are cleared
    // after the copy and send routes, so m_frame keeps no pointer into the caller's memory.
    std::expected<void, std::string> process_input(const Nv12Image& image, std::int64_t pts_100ns, std::int64_t duration_100ns) override
    {
        if (!m_open)
            return std::unexpected(error_text(AVERROR(EINVAL)));
        if (image.width != m_output.width || image.height != m_output.height || !image.y || !image.uv)
            return std::unexpected(error_text(AVERROR(EINVAL)));
        AVFrame* sw = m_frame.get();
        av_frame_unref(sw);
        sw->format = AV_PIX_FMT_NV12;
        sw->width = static_cast<int>(image.width);
        sw->height = static_cast<int>(image.height);
        sw->data[0] = const_cast<std::uint8_t*>(image.y);
        sw->data[1] = const_cast<std::uint8_t*>(image.uv);
        sw->linesize[0] = static_cast<int>(image.y_pitch);
        sw->linesize[1] = static_cast<int>(image.uv_pitch);
        sw->pts = pts_100ns;
        int rc = 0;
        if (m_class == EncoderClass::Hardware && !m_nvenc) {
            // A fresh pool surface for each picture; the local reference is dropped at scope end,
            // and the encoder keeps its own reference while it works.
            std::unique_ptr<AVFrame, FrameDeleter> hw(av_frame_alloc());
            if (!hw)
                return std::unexpected(error_text(AVERROR(ENOMEM)));
            if ((rc = av_hwframe_get_buffer(m_ctx->hw_frames_ctx, hw.get(), 0)) < 0)
                return std::unexpected(error_text(rc));
            if ((rc = av_hwframe_transfer_data(hw.get(), sw, 0)) < 0)
                return std::unexpected(error_text(rc));
            hw->pts = pts_100ns;
            rc = avcodec_send_frame(m_ctx.get(), hw.get());
        } else if (m_input && image.y == m_input->data[0] && image.uv == m_input->data[1]) {
            // Written into our own frame through input_planes(): nothing to copy.
            m_input->pts = pts_100ns;
            rc = avcodec_send_frame(m_ctx.get(), m_input.get());
        } else {
            // Into a frame of our own that is kept between pictures: handed a bare picture, libavcodec
            // would allocate and fault in a fresh frame for every one.
            if ((rc = copy_to_input_frame(*sw)) < 0) {
                sw->data[0] = sw->data[1] = nullptr;
                return std::unexpected(error_text(rc));
            }
            rc = avcodec_send_frame(m_ctx.get(), m_input.get());
        }
        sw->data[0] = sw->data[1] = nullptr;
        if (rc < 0)
            return std::unexpected(error_text(rc));
        // Each picture's duration is kept by pts, because the encoder's packets need not carry it.
        m_durations.emplace_back(pts_100ns, duration_100ns);
        return {};
    }

    // Lets a memory-fed encoder's caller write the next picture straight into m_input; this is not
    // offered for VA-API, or when the frame cannot be made writable.
    std::optional<Nv12Planes> input_planes() override
    {
        if (!m_open || (m_class == EncoderClass::Hardware && !m_nvenc) || writable_input_frame() < 0)
            return std::nullopt;
        return Nv12Planes { m_input->data[0], static_cast<std::size_t>(m_input->linesize[0]), m_input->data[1],
            static_cast<std::size_t>(m_input->linesize[1]) };
    }

    // Makes m_input, at the output size, writable: (re)allocated when the encoder still holds the last one.
    int writable_input_frame()
    {
        if (m_input)
            return av_frame_make_writable(m_input.get());
        m_input.reset(av_frame_alloc());
        if (!m_input)
            return AVERROR(ENOMEM);
        m_input->format = AV_PIX_FMT_NV12;
        m_input->width = static_cast<int>(m_output.width);
        m_input->height = static_cast<int>(m_output.height);
        // On failure, the frame is dropped so the next call allocates it again instead of keeping
        // a frame without buffers.
        if (const int rc = av_frame_get_buffer(m_input.get(), 0); rc < 0) {
            m_input.reset();
            return rc;
        }
        return 0;
    }

    // Copies `picture` into m_input.
    int copy_to_input_frame(const AVFrame& picture)
    {
        int rc = writable_input_frame();
        // Returns the first negative code, from either making the frame writable or copying into
        // it.
        if (rc < 0 || (rc = av_frame_copy(m_input.get(), &picture)) < 0)
            return rc;
        m_input->pts = picture.pts;
        return 0;
    }

    OutputPoll process_output() override
    {
        // Copies the packet's bytes into the poll, because the libav packet is unreferenced before
        // receive_packet() returns.
        return receive_packet([](OutputPoll& poll, std::span<const std::uint8_t> bytes) {
            poll.packet.data.assign(bytes.begin(), bytes.end());
        });
    }

    OutputPoll process_output_to(const std::function<void(std::span<const std::uint8_t>)>& take) override
    {
        // No copy in between: a fresh block per packet is a page fault per 4 KiB of it.
        return receive_packet([&](OutputPoll&, std::span<const std::uint8_t> bytes) { take(bytes); });
    }

    // One packet out of the encoder; `bytes` gets its data while the packet still holds it.
    template <typename Bytes> OutputPoll receive_packet(Bytes&& bytes)
    {
        // When the encoder has nothing ready (EAGAIN) or is drained (EOF), poll is returned as it
        // was default-constructed.
        OutputPoll poll;
        if (!m_open) {
            poll.status = OutputPoll::Status::Failed;
            poll.error = error_text(AVERROR(EINVAL));
            return poll;
        }
        const int rc = avcodec_receive_packet(m_ctx.get(), m_packet.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
            return poll;
        if (rc < 0) {
            poll.status = OutputPoll::Status::Failed;
            poll.error = error_text(rc);
            return poll;
        }
        AVPacket* p = m_packet.get();
        poll.status = OutputPoll::Status::Packet;
        // The span points into the libav packet and is valid only during this call.
        bytes(poll, std::span<const std::uint8_t>(p->data, static_cast<std::size_t>(p->size)));
        poll.packet.pts_100ns = p->pts;
        // dts is left unset when the encoder gives none.
        if (p->dts != AV_NOPTS_VALUE)
            poll.packet.dts_100ns = p->dts;
        poll.packet.keyframe = compat::packet_is_key(p);
        poll.packet.duration_100ns = p->duration;
        // The encoder keeps input order (no B-frames): take the duration given with this picture.
        while (!m_durations.empty() && m_durations.front().first < p->pts)
            m_durations.pop_front();
        if (!m_durations.empty() && m_durations.front().first == p->pts) {
            poll.packet.duration_100ns = m_durations.front().second;
            m_durations.pop_front();
        }
        // Releases the packet's data so m_packet can be reused for the next receive.
        av_packet_unref(p);
        return poll;
    }

    void flush() override
    {
        // Only encoders that declare the flush capability are flushed; the duration queue is
        // cleared either way.
        if (m_open && (m_codec->capabilities & AV_CODEC_CAP_ENCODER_FLUSH))
            avcodec_flush_buffers(m_ctx.get());
        m_durations.clear();
    }

private:
    const AVCodec* m_codec;
    EncoderClass m_class;
    bool m_nvenc; // hardware, but fed from memory like the software class
    std::string m_name;
    std::string m_render_node;
    std::unique_ptr<AVCodecContext, CodecContextDeleter> m_ctx;
    std::unique_ptr<AVBufferRef, BufferRefDeleter> m_device;
    std::unique_ptr<AVPacket, PacketDeleter> m_packet;
    std::unique_ptr<AVFrame, FrameDeleter> m_frame;
    std::unique_ptr<AVFrame, FrameDeleter> m_input; // reference counted; the memory-fed encoders' input
    // Pairs of (pts, duration) in 100 ns ticks, in the order the pictures were sent.
    std::deque<std::pair<std::int64_t, std::int64_t>> m_durations;
    VideoType m_output;
    bool m_output_set = false;
    bool m_input_set = false;
    bool m_open = false;
};

EncoderCandidate make_candidate(const AVCodec* codec, EncoderClass cls, std::string name, std::string node)
{
    EncoderCandidate candidate;
    candidate.friendly_name = name;
    // Each activation builds and initialises a new transform from by-value copies of the codec,
    // class, name and node; the caller still has to configure it and start streaming.
    candidate.activate = [codec, cls, name, node]() -> std::expected<std::unique_ptr<H264Transform>, std::string> {
        auto transform = std::make_unique<LibavTransform>(codec, cls, name, node);
        if (auto ok = transform->init(); !ok)
            return std::unexpected(ok.error());
        return transform;
    };
    return candidate;
}

// Opens the encoder's 64x64 (NVENC: 256x144, its smallest sizes lie above 64) streaming setup.
std::expected<void, std::string> probe_opens(const AVCodec* codec, const std::string& node, std::uint32_t width, std::uint32_t height)
{
    // Always the hardware class: for NVENC, set_device() returns early, and for VA-API it opens
    // the node. The transform, and with it the codec context, is freed when this function returns.
    LibavTransform probe(codec, EncoderClass::Hardware, "probe", node);
    VideoType type;
    type.width = width;
    type.height = height;
    type.profile = 66;
    auto opened = probe.init();
    if (opened)
        opened = probe.set_device(node);
    if (opened)
        opened = probe.set_gop_size(60);
    if (opened)
        opened = probe.set_rate_control(RateControlMode::Cbr, 1'000'000, 0);
    if (opened)
        opened = probe.set_output_type(type);
    if (opened)
        opened = probe.set_input_type(type);
    if (opened)
        opened = probe.begin_streaming();
    return opened;
}

// Whether h264_vaapi really opens on `node`: a node without a VA-API driver, or whose driver cannot
// encode H.264, is no hardware encoder (as a media-transform enumeration would not list it). Probed
// once per node and process.
bool vaapi_encodes_h264(const AVCodec* codec, const std::string& node)
{
    // The cache and its lock live for the whole process; the lock is held during the probe, so
    // probes of different nodes run one after another.
    static std::mutex mutex;
    static std::map<std::string, bool> known;
    std::lock_guard lock(mutex);
    if (auto it = known.find(node); it != known.end())
        return it->second;
    const bool works = probe_opens(codec, node, 64, 64).has_value();
    known[node] = works;
    return works;
}

// Whether h264_nvenc really opens: without NVIDIA's driver (no libcuda) it cannot, and then it is no
// hardware encoder. Probed once per process.
std::expected<void, std::string> nvenc_opens()
{
    // A function-local static is initialised once, even when several threads race to it, and a
    // failed probe is cached just like a successful one.
    static const std::expected<void, std::string> known = []() -> std::expected<void, std::string> {
        const AVCodec* codec = avcodec_find_encoder_by_name(kNvencCodec);
        if (!codec)
            return std::unexpected(std::string(kNvencCodec) + ": not in this libavcodec");
        // An empty node; NVENC ignores it because set_device() returns early.
        if (auto opened = probe_opens(codec, {}, 256, 144); !opened)
            return std::unexpected(std::string(kNvencCodec) + ": " + opened.error());
        return {};
    }();
    return known;
}

// Reads the PCI vendor id, in hex, from sysfs for the node's leaf name; for example,
// /dev/dri/renderD128 reads /sys/class/drm/renderD128/device/vendor. It returns 0 when the file is
// missing or unreadable.
std::uint32_t render_node_vendor(const std::string& node)
{
    const std::string leaf = std::filesystem::path(node).filename().string();
    std::FILE* file = std::fopen(("/sys/class/drm/" + leaf + "/device/vendor").c_str(), "r");
    if (!file)
        return 0;
    unsigned vendor = 0;
    if (std::fscanf(file, "%x", &vendor) != 1)
        vendor = 0;
    std::fclose(file);
    return vendor;
}

std::vector<std::string> render_nodes()
{
    std::vector<std::string> nodes;
    std::error_code ec;
    // The error_code overload means a missing /dev/dri gives an empty list instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("renderD", 0) == 0)
            nodes.push_back(entry.path().string());
    }
    // Sorted so that nodes, and the candidates built from them, come out in a stable order.
    std::sort(nodes.begin(), nodes.end());
    return nodes;
}

} // namespace

std::expected<std::vector<EncoderCandidate>, std::string> libav_enumerate_h264_encoders(EncoderClass encoder_class,
    const std::optional<std::string>& render_node)
{
    // Quiets logging before the probes below open encoders.
    compat::quiet_logging();
    std::vector<EncoderCandidate> out;
    // The software class offers only libx264, and only if this libavcodec was built with it.
    if (encoder_class == EncoderClass::Software) {
        if (const AVCodec* codec = avcodec_find_encoder_by_name(kSoftwareCodec))
            out.push_back(make_candidate(codec, EncoderClass::Software, kSoftwareCodec, {}));
        return out;
    }
    // Every hardware entry yields one candidate whose codec exists in this libavcodec; the VA-API
    // and NVENC open-probes have already been run by list_hardware_encoders().
    for (const auto& entry : list_hardware_encoders(libav_system_hardware_encoder_probe(), render_node)) {
        const bool nvenc = entry.kind == HardwareEncoderKind::Nvenc;
        const AVCodec* codec = avcodec_find_encoder_by_name(nvenc ? kNvencCodec : kHardwareCodec);
        if (codec)
            out.push_back(make_candidate(codec, EncoderClass::Hardware, entry.name, entry.render_node));
    }
    return out;
}

// Plugs the real sysfs, /dev/dri and libavcodec checks into the probe, so list_hardware_encoders()
// itself needs no codec library.
HardwareEncoderProbe libav_system_hardware_encoder_probe()
{
    HardwareEncoderProbe probe;
    probe.render_nodes = render_nodes;
    probe.vaapi_encodes_h264 = [](const std::string& node) {
        // The codec is looked up on every call, but the open-probe result is cached per node.
        const AVCodec* codec = avcodec_find_encoder_by_name(kHardwareCodec);
        return codec && vaapi_encodes_h264(codec, node);
    };
    probe.nvenc_opens = nvenc_opens;
    probe.vendor_id = render_node_vendor;
    return probe;
}

} // namespace mz::platform::encoder
