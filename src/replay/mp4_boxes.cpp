/*
 * Serializes the MP4 header boxes for a single-track H.264 clip into byte vectors. Fields is an
 * append-only big-endian builder, and box and full_box wrap its bytes in a size-and-type header.
 * container concatenates already built child boxes and passes through the first child error it
 * meets. build_moov_box builds the leaves first, then nests them bottom-up (stbl into minf into
 * mdia into trak into moov), so each container receives finished children. Timing, sync and size
 * tables come from the Mp4ExportPlan, and a single chunk offset places every sample in one
 * contiguous run.
 */
#include "replay/mp4_boxes.hpp"

#include <limits>

namespace mz::window_capture {
namespace {

using K = ReplayExportErrorKind;
using Bytes = std::vector<std::byte>;
using BoxResult = std::expected<Bytes, ReplayExportError>;

constexpr std::uint32_t timescale = 10'000'000; // the capture timeline's 100-ns unit

class Fields {
public:
    // Each call appends and returns the builder, so fields chain in file order. Only the low byte
    // of v is kept.
    Fields& u8(unsigned v)
    {
        m_bytes.push_back(std::byte(v & 0xFF));
        return *this;
    }
    // High byte first: u32(0x00010000) appends 00 01 00 00.
    Fields& u16(unsigned v) { return u8(v >> 8).u8(v); }
    Fields& u32(std::uint32_t v) { return u16(v >> 16).u16(v & 0xFFFF); }
    Fields& u64(std::uint64_t v) { return u32(std::uint32_t(v >> 32)).u32(std::uint32_t(v)); }
    Fields& zeros(std::size_t n)
    {
        m_bytes.insert(m_bytes.end(), n, std::byte { 0 });
        return *this;
    }
    // Writes raw characters with no length or terminator. A terminator has to be appended
    // explicitly, as the hdlr name does.
    Fields& text(std::string_view s)
    {
        for (char c : s)
            u8(static_cast<unsigned char>(c));
        return *this;
    }
    Fields& bytes(const Bytes& b)
    {
        m_bytes.insert(m_bytes.end(), b.begin(), b.end());
        return *this;
    }
    // Identity transformation matrix: the 1.0 entries are 0x00010000 in 16.16 fixed point, and the
    // last one is 0x40000000 in 2.30.
    Fields& matrix() { return u32(0x00010000).u32(0).u32(0).u32(0).u32(0x00010000).u32(0).u32(0).u32(0).u32(0x40000000); }
    // Moves the bytes out, and each Fields here is taken only once.
    Bytes take() { return std::move(m_bytes); }

private:
    Bytes m_bytes;
};

BoxResult box(std::string_view type, Fields fields)
{
    return write_mp4_box(type, fields.take());
}

BoxResult full_box(std::string_view type, std::uint8_t version, std::uint32_t flags, Fields fields)
{
    return write_mp4_box(type, full_box_payload(version, flags, fields.take()));
}

// A container: the children in order (the first failure is returned unchanged).
BoxResult container(std::string_view type, std::initializer_list<BoxResult*> children)
{
    Fields fields;
    // Children are copied in the order listed, which is the order they appear in the file.
    for (BoxResult* child : children) {
        if (!*child)
            return std::unexpected(std::move(child->error()));
        fields.bytes(**child);
    }
    return box(type, std::move(fields));
}

BoxResult build_stts(const Mp4ExportPlan& plan)
{
    // Run-length table of durations: 333333, 333333, 333334 becomes (2, 333333), (1, 333334).
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs; // (count, delta)
    for (const auto& sample : plan.samples) {
        if (!runs.empty() && runs.back().second == sample.duration_100ns) {
            // A run longer than 2^32 - 1 samples cannot be counted in the 32-bit entry.
            if (runs.back().first == std::numeric_limits<std::uint32_t>::max())
                return std::unexpected(ReplayExportError { "MP4 timing entry count overflowed", K::TimelineOverflow });
            ++runs.back().first;
        } else {
            runs.push_back({ 1, sample.duration_100ns });
        }
    }
    Fields f;
    f.u32(std::uint32_t(runs.size()));
    for (auto [count, delta] : runs)
        f.u32(count).u32(delta);
    return full_box("stts", 0, 0, std::move(f));
}

BoxResult build_stss(const Mp4ExportPlan& plan)
{
    Fields numbers;
    std::uint32_t keyframes = 0;
    for (std::size_t i = 0; i < plan.samples.size(); ++i) {
        if (plan.samples[i].keyframe) {
            // Sample numbers are 1-based, so the first sample is 1.
            numbers.u32(std::uint32_t(i + 1));
            ++keyframes;
        }
    }
    Fields f;
    // The count precedes the numbers in the box, which is why the numbers were gathered in their
    // own Fields first.
    f.u32(keyframes).bytes(numbers.take());
    return full_box("stss", 0, 0, std::move(f));
}

BoxResult build_stsz(const Mp4ExportPlan& plan)
{
    Fields f;
    // A sample_size of 0 means each sample's size follows individually.
    f.u32(0).u32(std::uint32_t(plan.samples.size()));
    for (const auto& sample : plan.samples)
        f.u32(sample.size);
    return full_box("stsz", 0, 0, std::move(f));
}

} // namespace

std::vector<std::byte> build_ftyp_box()
{
    Fields f;
    f.text("isom").u32(0x00000200).text("isomiso2avc1mp41");
    // The payload is 24 bytes (4 + 4 + 16), far under write_mp4_box's limit, so the result is
    // dereferenced without a check. The box total is 32 bytes.
    return *box("ftyp", std::move(f));
}

std::expected<std::vector<std::byte>, ReplayExportError> write_mp4_box(std::string_view type, std::vector<std::byte> payload)
{
    // 0xFFFFFFF7 + 8 = 0xFFFFFFFF, the largest size the 32-bit field can hold.
    if (payload.size() > 0xFFFFFFF7)
        return std::unexpected(ReplayExportError { "MP4 box exceeds the v1 size limit", K::TimelineOverflow });
    Fields header;
    // The type is written as given, and every caller here passes four characters.
    header.u32(std::uint32_t(payload.size() + 8)).text(type);
    Bytes out = header.take();
    out.reserve(payload.size() + 8);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::vector<std::byte> full_box_payload(std::uint8_t version, std::uint32_t flags, std::vector<std::byte> payload)
{
    Fields f;
    // Only the low eight flag bits are kept, and the callers here pass 0, 1 or 7.
    f.u8(version).u8(0).u8(0).u8(flags & 0xFF);
    Bytes out = f.take();
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::expected<std::vector<std::byte>, ReplayExportError> build_moov_box(std::uint32_t width, std::uint32_t height,
    const Mp4ExportPlan& plan, std::uint32_t chunk_offset)
{
    Fields mvhd_fields;
    // Version 0 mvhd, in this order: zero creation and modification times, timescale 10,000,000,
    // the visible window's duration, rate 1.0 and volume 1.0. Then come reserved bytes, the
    // matrix, 24 bytes of pre_defined and next_track_ID 2, since the only track is 1.
    mvhd_fields.u32(0)
        .u32(0)
        .u32(timescale)
        .u32(plan.visible_duration_100ns)
        .u32(0x00010000)
        .u16(0x0100)
        .zeros(2)
        .zeros(8)
        .matrix()
        .zeros(24)
        .u32(2);
    BoxResult mvhd = full_box("mvhd", 0, 0, std::move(mvhd_fields));

    Fields tkhd_fields;
    // Track 1 with the visible window's duration, then layer, alternate group and volume all 0.
    // Width and height follow in 16.16 fixed point, so 1920 becomes 0x07800000.
    tkhd_fields.u32(0)
        .u32(0)
        .u32(1)
        .u32(0)
        .u32(plan.visible_duration_100ns)
        .zeros(8)
        .u16(0)
        .u16(0)
        .u16(0)
        .u16(0)
        .matrix()
        .u32(width << 16)
        .u32(height << 16);
    // Flags 7 mark the track as enabled, in the movie and in the preview.
    BoxResult tkhd = full_box("tkhd", 0, 7, std::move(tkhd_fields));

    Fields elst_fields;
    // One version-1 edit plays visible_duration_100ns of media from media time
    // decode_preroll_100ns at rate 1. This hides the frames decoded from the keyframe before the
    // requested start: with a 2 s preroll, playback begins 20,000,000 units into the media.
    elst_fields.u32(1).u64(plan.visible_duration_100ns).u64(std::uint64_t(plan.decode_preroll_100ns)).u16(1).u16(0);
    BoxResult elst = full_box("elst", 1, 0, std::move(elst_fields));
    BoxResult edts = container("edts", { &elst });

    Fields mdhd_fields;
    // The media duration spans every sample including the preroll, unlike the visible durations in
    // mvhd and tkhd.
    mdhd_fields.u32(0).u32(0).u32(timescale).u32(plan.media_duration_100ns).u16(0x55C4).u16(0);
    BoxResult mdhd = full_box("mdhd", 0, 0, std::move(mdhd_fields));

    Fields hdlr_fields;
    // Handler type vide, twelve reserved bytes, then a null-terminated name.
    hdlr_fields.u32(0).text("vide").zeros(12).text("VideoHandler").u8(0);
    BoxResult hdlr = full_box("hdlr", 0, 0, std::move(hdlr_fields));

    BoxResult vmhd = full_box("vmhd", 0, 1, std::move(Fields().zeros(8)));
    // Flag 1 marks the media as stored in this same file.
    BoxResult url = full_box("url ", 0, 1, Fields());
    // url, and later avcC and avc1, are embedded with bytes() rather than through container, so
    // their errors are checked here before they are dereferenced.
    if (!url)
        return std::unexpected(std::move(url.error()));
    BoxResult dref = full_box("dref", 0, 0, std::move(Fields().u32(1).bytes(*url)));
    BoxResult dinf = container("dinf", { &dref });

    BoxResult avcc = write_mp4_box("avcC", plan.avc_config);
    if (!avcc)
        return std::unexpected(std::move(avcc.error()));
    Fields avc1_fields;
    // Sample entry fields in order: reserved bytes, data_reference_index 1, then 16-bit width and
    // height. Next come 72 dpi resolutions in 16.16, frame_count 1, an empty compressor name,
    // depth 24, pre_defined -1, and finally the avcC box.
    avc1_fields.zeros(6)
        .u16(1)
        .zeros(16)
        .u16(width)
        .u16(height)
        .u32(0x00480000)
        .u32(0x00480000)
        .u32(0)
        .u16(1)
        .zeros(32)
        .u16(0x0018)
        .u16(0xFFFF)
        .bytes(*avcc);
    BoxResult avc1 = box("avc1", std::move(avc1_fields));
    if (!avc1)
        return std::unexpected(std::move(avc1.error()));
    BoxResult stsd = full_box("stsd", 0, 0, std::move(Fields().u32(1).bytes(*avc1)));

    BoxResult stts = build_stts(plan);
    BoxResult stss = build_stss(plan);
    // One stsc entry: from chunk 1 on, each chunk holds all samples with description 1. Since stco
    // has a single offset, all samples lie back to back from chunk_offset in plan order.
    BoxResult stsc = full_box("stsc", 0, 0, std::move(Fields().u32(1).u32(1).u32(std::uint32_t(plan.samples.size())).u32(1)));
    BoxResult stsz = build_stsz(plan);
    BoxResult stco = full_box("stco", 0, 0, std::move(Fields().u32(1).u32(chunk_offset)));
    // Child order here fixes box order inside stbl.
    BoxResult stbl = container("stbl", { &stsd, &stts, &stss, &stsc, &stsz, &stco });
    BoxResult minf = container("minf", { &vmhd, &dinf, &stbl });
    BoxResult mdia = container("mdia", { &mdhd, &hdlr, &minf });
    BoxResult trak = container("trak", { &tkhd, &edts, &mdia });
    return container("moov", { &mvhd, &trak });
}

} // namespace mz::window_capture
