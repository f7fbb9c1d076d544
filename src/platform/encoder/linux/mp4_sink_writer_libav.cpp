// MP4 sink writer for the recording mode: BGRA frames -> libx264 -> libavformat's MP4 muxer.
#include "platform/encoder/encoder.hpp"
#include "platform/encoder/linux/libav_compat.hpp"
#include "platform/encoder/linux/libav_module.hpp"
#include "platform/encoder/linux/x264_options.hpp"

extern "C" {
#include <libswscale/swscale.h>
}

#include <map>
#include <optional>

namespace mz::platform::encoder {

namespace {

// Codec and stream share 100 ns ticks, so the caller's time_100ns is used directly as pts: at 30
// fps one frame lasts about 333,333 ticks. The muxer may still change the stream's time base when
// the header is written, and drain rescales for that.
constexpr AVRational kTimeBase100ns { 1, 10'000'000 };

class LibavMp4Writer final : public Mp4SinkWriter {
public:
    // Finalizes only a file whose header was written and that was not finalized yet, ignoring
    // errors, and then frees everything.
    ~LibavMp4Writer() override
    {
        if (!m_finalized && m_format && m_header_written)
            (void)finalize();
        release();
    }

    // Each step returns early on failure and leaves what it allocated for release.
    // m_header_written stays false, so the destructor does not finalize a half-opened file.
    std::expected<void, std::string> open(const std::string& path, std::uint32_t width, std::uint32_t height,
        std::uint32_t fps_num, std::uint32_t fps_den, std::uint32_t bitrate)
    {
        compat::quiet_logging();
        m_width = width;
        m_height = height;
        int rc = avformat_alloc_output_context2(&m_format, nullptr, "mp4", path.c_str());
        if (rc < 0 || !m_format)
            return std::unexpected(compat::error_text(rc < 0 ? rc : AVERROR(ENOMEM)));
        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        if (!codec)
            return std::unexpected(compat::error_text(AVERROR_ENCODER_NOT_FOUND));
        m_codec = avcodec_alloc_context3(codec);
        m_stream = avformat_new_stream(m_format, nullptr);
        m_frame = av_frame_alloc();
        m_packet = av_packet_alloc();
        if (!m_codec || !m_stream || !m_frame || !m_packet)
            return std::unexpected(compat::error_text(AVERROR(ENOMEM)));
        m_codec->width = static_cast<int>(width);
        m_codec->height = static_cast<int>(height);
        m_codec->time_base = kTimeBase100ns;
        m_codec->framerate = AVRational { static_cast<int>(fps_num), static_cast<int>(fps_den) };
        m_codec->pix_fmt = AV_PIX_FMT_YUV420P;
        m_codec->bit_rate = bitrate;
        // Without B-frames, packets come out in the order the frames went in.
        m_codec->max_b_frames = 0;
        // The MP4 muxer wants the codec headers once, in the stream's extradata, rather than
        // repeated in the stream.
        if (m_format->oformat->flags & AVFMT_GLOBALHEADER)
            m_codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        apply_x264_options(m_codec);
        if ((rc = avcodec_open2(m_codec, codec, nullptr)) < 0)
            return std::unexpected(compat::error_text(rc));
        if ((rc = avcodec_parameters_from_context(m_stream->codecpar, m_codec)) < 0)
            return std::unexpected(compat::error_text(rc));
        m_stream->time_base = kTimeBase100ns;
        m_frame->format = AV_PIX_FMT_YUV420P;
        m_frame->width = m_codec->width;
        m_frame->height = m_codec->height;
        if ((rc = av_frame_get_buffer(m_frame, 0)) < 0)
            return std::unexpected(compat::error_text(rc));
        // Input and output have the same size, so this only converts BGRA to YUV420P; point
        // sampling is enough because nothing is resized.
        m_scaler = sws_getContext(m_codec->width, m_codec->height, AV_PIX_FMT_BGRA, m_codec->width, m_codec->height,
            AV_PIX_FMT_YUV420P, SWS_POINT, nullptr, nullptr, nullptr);
        if (!m_scaler)
            return std::unexpected(compat::error_text(AVERROR(ENOMEM)));
        // The file is created only here, so a failure in any earlier step leaves nothing on disk.
        if ((rc = avio_open(&m_format->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0)
            return std::unexpected(compat::error_text(rc));
        if ((rc = avformat_write_header(m_format, nullptr)) < 0)
            return std::unexpected(compat::error_text(rc));
        m_header_written = true;
        return {};
    }

    std::expected<void, std::string> write_sample(const std::uint8_t* bgra, std::int64_t time_100ns, std::int64_t duration_100ns) override
    {
        if (m_finalized)
            return std::unexpected(compat::error_text(AVERROR(EINVAL)));
        // The encoder may still reference the previous frame's buffer. Making the frame writable
        // keeps the conversion below from overwriting a picture that has not been encoded yet.
        int rc = av_frame_make_writable(m_frame);
        if (rc < 0)
            return std::unexpected(compat::error_text(rc));
        const std::uint8_t* const src[4] = { bgra, nullptr, nullptr, nullptr };
        // The BGRA input has rows of width × 4 bytes with no padding: 1920 wide gives 7680.
        const int stride[4] = { static_cast<int>(m_width * 4), 0, 0, 0 };
        sws_scale(m_scaler, src, stride, 0, static_cast<int>(m_height), m_frame->data, m_frame->linesize);
        // Two frames may share a capture time; the encoder and muxer need strictly rising times.
        if (m_last_pts && time_100ns <= *m_last_pts)
            time_100ns = *m_last_pts + 1;
        // Example: two frames at 1000 become 1000 and 1001.
        m_last_pts = time_100ns;
        m_frame->pts = time_100ns;
        m_frame->pkt_duration = duration_100ns;
        // The duration is stored under the adjusted time, because drain looks it up by the
        // packet's pts.
        m_durations[time_100ns] = duration_100ns;
        if ((rc = avcodec_send_frame(m_codec, m_frame)) < 0)
            return std::unexpected(compat::error_text(rc));
        return drain();
    }

    // Sets m_finalized first, so a failed finalize is not run again. The flush, drain, trailer and
    // close all run, and only the first error is returned.
    std::expected<void, std::string> finalize() override
    {
        if (m_finalized)
            return {};
        m_finalized = true;
        std::expected<void, std::string> result;
        // AVERROR_EOF here means the encoder was already flushed, which is not a failure.
        if (int rc = avcodec_send_frame(m_codec, nullptr); rc < 0 && rc != AVERROR_EOF)
            result = std::unexpected(compat::error_text(rc));
        if (result)
            result = drain();
        if (int rc = av_write_trailer(m_format); rc < 0 && result)
            result = std::unexpected(compat::error_text(rc));
        if (int rc = avio_closep(&m_format->pb); rc < 0 && result)
            result = std::unexpected(compat::error_text(rc));
        return result;
    }

private:
    std::expected<void, std::string> drain()
    {
        for (;;) {
            // EAGAIN means the encoder needs more frames; EOF means a flushed encoder has nothing
            // left.
            int rc = avcodec_receive_packet(m_codec, m_packet);
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
                return {};
            if (rc < 0)
                return std::unexpected(compat::error_text(rc));
            // libx264 hands out packets without a duration; the muxer then gives the last frame none and
            // the file ends a frame early. The frame's own duration is known by its time.
            if (auto given = m_durations.find(m_packet->pts); given != m_durations.end()) {
                if (m_packet->duration <= 0)
                    m_packet->duration = given->second;
                m_durations.erase(given);
            }
            // Converts from the codec's 100 ns ticks to whatever time base the stream ended up
            // with.
            av_packet_rescale_ts(m_packet, m_codec->time_base, m_stream->time_base);
            m_packet->stream_index = m_stream->index;
            rc = av_interleaved_write_frame(m_format, m_packet);
            av_packet_unref(m_packet);
            if (rc < 0)
                return std::unexpected(compat::error_text(rc));
        }
    }

    // Works on a writer that is only partly opened, because these libav free calls accept null.
    // The stream belongs to the format context and is freed with it.
    void release()
    {
        sws_freeContext(m_scaler);
        av_packet_free(&m_packet);
        av_frame_free(&m_frame);
        avcodec_free_context(&m_codec);
        if (m_format) {
            if (m_format->pb)
                avio_closep(&m_format->pb);
            avformat_free_context(m_format);
            m_format = nullptr;
        }
    }

    AVFormatContext* m_format = nullptr;
    AVCodecContext* m_codec = nullptr;
    AVStream* m_stream = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    SwsContext* m_scaler = nullptr;
    std::uint32_t m_width = 0;
    std::uint32_t m_height = 0;
    std::optional<std::int64_t> m_last_pts;
    std::map<std::int64_t, std::int64_t> m_durations; // frame time -> duration, until its packet is out
    bool m_header_written = false;
    bool m_finalized = false;
};

} // namespace

// The writer is handed out only once open succeeded. On failure the unique_ptr destroys it, and
// the destructor frees whatever open allocated.
std::expected<std::unique_ptr<Mp4SinkWriter>, std::string> libav_open_mp4_sink_writer(const std::string& path,
    std::uint32_t width, std::uint32_t height, std::uint32_t fps_num, std::uint32_t fps_den, std::uint32_t avg_bitrate)
{
    auto writer = std::make_unique<LibavMp4Writer>();
    if (auto opened = writer->open(path, width, height, fps_num, fps_den, avg_bitrate); !opened)
        return std::unexpected(opened.error());
    return writer;
}

} // namespace mz::platform::encoder
