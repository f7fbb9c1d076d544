/*
 * Validates a replay snapshot and turns its packets into an Mp4ExportPlan. Each packet becomes one
 * sample with its NAL ranges, its size once every start code is replaced by a 4-byte length, and
 * its duration up to the next packet. plan_replay_mp4 walks the packets once and tracks covered
 * time to find gaps. It copies each packet's stored NAL ranges when present and otherwise splits
 * the packet's Annex B bytes. It finishes with the codec configuration from the sequence header,
 * the edit-list preroll, and durations and payload size narrowed to 32 bits.
 */
#include "replay/mp4_plan.hpp"

#include <limits>

namespace mz::window_capture {
namespace {

using K = ReplayExportErrorKind;

std::unexpected<ReplayExportError> fail(std::string message, K kind)
{
    return std::unexpected(ReplayExportError { std::move(message), kind });
}

// The one narrowing step of the plan: values above 0xFFFFFFFF do not fit the 32-bit file fields.
std::expected<std::uint32_t, ReplayExportError> to_u32(std::uint64_t value, const char* name)
{
    if (value > std::numeric_limits<std::uint32_t>::max())
        return fail(std::string(name) + " exceeds the MP4 v0 timeline", K::TimelineOverflow);
    return std::uint32_t(value);
}

} // namespace

std::expected<std::uint32_t, ReplayExportError> checked_mp4_payload_bytes(std::uint64_t payload)
{
    // The mdat size field counts its own 8-byte header in 32 bits.
    if (payload > 0xFFFFFFF7)
        return fail("MP4 media payload exceeds the v1 file limit", K::TimelineOverflow);
    return std::uint32_t(payload);
}

std::expected<Mp4ExportPlan, ReplayExportError> plan_replay_mp4(const ReplayExportInput& input)
{
    const ReplaySnapshot& snap = input.snapshot;
    // Width and height go into 16-bit avc1 fields, hence the 65,535 cap. The clock must name a
    // source and use the time_alignment.v2 timebase.
    if (input.width < 1 || input.width > 65'535 || input.height < 1 || input.height > 65'535 || input.clock.clock_source.empty()
        || input.clock.timebase_version != "time_alignment.v2")
        return fail("replay snapshot dimensions or capture-clock provenance are invalid", K::InvalidSnapshot);

    const std::int64_t start = snap.requested_start_100ns;
    const std::int64_t end = snap.requested_end_100ns;
    const std::int64_t decode_start = snap.decode_start_100ns;
    // decode_start is the keyframe the export decodes from. It may come before the visible start
    // but not after it.
    if (start < 0 || end <= start || decode_start < 0 || decode_start > start)
        return fail("replay export window is invalid", K::InvalidWindow);
    // All three are non-negative and ordered: the differences below cannot overflow.
    if (end - start > replay_retention_100ns)
        return fail("replay export window exceeds 300 seconds", K::WindowTooLong);
    // Offsets are relative to decode_start. With decode_start 5,000,000, start 25,000,000 and end
    // 125,000,000, they must be 20,000,000 and 120,000,000.
    if (snap.start_offset_100ns != start - decode_start || snap.end_offset_100ns != end - decode_start)
        return fail("replay snapshot offsets do not match the requested window", K::InvalidSnapshot);
    if (snap.packets.empty())
        return fail("replay snapshot has no encoded packets", K::IncompleteCoverage);
    // Decoding can only begin on a keyframe. The first packet must sit exactly at decode_start so
    // that the edit-list preroll lines up.
    if (!snap.packets.front().keyframe || snap.packets.front().pts != decode_start)
        return fail("replay snapshot does not begin at its decode keyframe", K::MissingKeyframeCoverage);

    Mp4ExportPlan plan;
    plan.samples.reserve(snap.packets.size());
    // Typical access units hold one to four NAL units (delimiter, headers, SEI, slice).
    plan.nal_ranges.reserve(snap.packets.size() * 2);
    // A scratch list is reused across packets, and each split clears it before filling it.
    std::vector<NalRange> ranges;
    std::uint64_t byte_count = 0;
    std::uint64_t payload = 0;
    // Tracks the end of the time already covered by earlier packets. It starts at decode_start,
    // where the first packet must begin.
    std::int64_t covered_end = decode_start;
    const std::size_t count = snap.packets.size();
    for (std::size_t i = 0; i < count; ++i) {
        const ReplayPacket& packet = snap.packets[i];
        if (packet.pts < decode_start || packet.duration <= 0)
            return fail("replay snapshot contains an invalid packet", K::InvalidSnapshot);
        if (i > 0 && packet.pts <= snap.packets[i - 1].pts)
            return fail("reordered H.264 packets require DTS/CTS support", K::UnsupportedPacketTiming);
        // pts >= decode_start >= 0 and covered_end >= decode_start: no overflow.
        const std::int64_t hole = packet.pts - covered_end;
        // With covered_end 1,000,000 and pts 1,100,000, the hole is 100,000. Within
        // replay_gap_tolerance_100ns it is tolerated and counted; beyond it, it fails with
        // CoverageGap. Overlapping packets give a negative hole and count nothing.
        if (hole > replay_gap_tolerance_100ns)
            return fail("replay snapshot contains a packet coverage gap", K::CoverageGap);
        if (hole > 0)
            ++plan.tolerated_gaps;
        std::int64_t packet_end;
        if (__builtin_add_overflow(packet.pts, packet.duration, &packet_end))
            return fail("encoded packet end timestamp overflowed", K::TimelineOverflow);
        // max keeps covered_end from moving backwards when a shorter packet follows a longer one.
        covered_end = std::max(covered_end, packet_end);

        // Ranges stored with the packet are copied as they are. Otherwise the Annex B data is
        // split now, which also rejects malformed access units.
        if (packet.nal_ranges) {
            ranges.assign(packet.nal_ranges->begin(), packet.nal_ranges->end());
        } else if (auto split = split_annex_b_nal_units_into(packet.data.span(), ranges); !split) {
            return std::unexpected(std::move(split.error()));
        }
        std::uint64_t size = 0;
        // Each NAL is written with a 4-byte length instead of its start code, so ranges of 5 and
        // 1,200 bytes give 9 + 1,204 = 1,213 bytes.
        for (const auto& range : ranges) {
            std::uint64_t length = range.end > range.start ? range.end - range.start : 0;
            if (__builtin_add_overflow(size, length, &size) || __builtin_add_overflow(size, 4u, &size))
                return fail("MP4 sample size overflowed", K::TimelineOverflow);
        }
        // Sample durations run to the next packet's pts, so the samples tile the timeline without
        // holes even where packet durations differ. The last packet keeps its own duration.
        std::int64_t duration = packet.duration;
        if (i + 1 < count) {
            // Both non-negative: no overflow.
            duration = snap.packets[i + 1].pts - packet.pts;
            if (duration <= 0)
                return fail("reordered H.264 packets require DTS/CTS support", K::UnsupportedPacketTiming);
        }
        auto size32 = to_u32(size, "MP4 sample size");
        if (!size32)
            return std::unexpected(std::move(size32.error()));
        auto duration32 = to_u32(std::uint64_t(duration), "MP4 sample duration");
        if (!duration32)
            return std::unexpected(std::move(duration32.error()));

        // The first NAL index is the list size before this packet's ranges are appended, so this
        // push_back must come before the insert below.
        plan.samples.push_back({ std::uint32_t(plan.nal_ranges.size()), std::uint32_t(ranges.size()), *size32, *duration32,
            packet.keyframe });
        plan.nal_ranges.insert(plan.nal_ranges.end(), ranges.begin(), ranges.end());
        // byte_count sums the raw Annex B sizes so they can be compared with the snapshot's own
        // total.
        if (__builtin_add_overflow(byte_count, std::uint64_t(packet.data.size()), &byte_count))
            return fail("encoded replay byte count overflowed", K::TimelineOverflow);
        if (__builtin_add_overflow(payload, size, &payload))
            return fail("MP4 media payload size overflowed", K::TimelineOverflow);
    }
    if (byte_count != snap.total_bytes)
        return fail("replay snapshot byte count changed after snapshotting", K::InvalidSnapshot);
    // The covered time may fall short of the requested end by up to the gap tolerance.
    if (end > covered_end && end - covered_end > replay_gap_tolerance_100ns)
        return fail("replay snapshot ends before the requested window", K::IncompleteCoverage);

    const ReplayPacket& last = snap.packets.back();
    std::int64_t media_duration;
    // Media duration runs from decode_start to the end of the last packet. With last pts
    // 110,000,000, decode_start 5,000,000 and duration 333,333, it is 105,333,333.
    if (__builtin_sub_overflow(last.pts, decode_start, &media_duration)
        || __builtin_add_overflow(media_duration, last.duration, &media_duration))
        return fail("MP4 media duration overflowed", K::TimelineOverflow);

    auto config = avc_config_from_sequence_header(input.sequence_header.span());
    if (!config)
        return std::unexpected(std::move(config.error()));
    auto visible32 = to_u32(std::uint64_t(end - start), "visible duration");
    if (!visible32)
        return std::unexpected(std::move(visible32.error()));
    // media_duration > 0: the last packet's pts >= decode start and its duration > 0.
    auto media32 = to_u32(std::uint64_t(media_duration), "media duration");
    if (!media32)
        return std::unexpected(std::move(media32.error()));
    auto payload32 = checked_mp4_payload_bytes(payload);
    if (!payload32)
        return std::unexpected(std::move(payload32.error()));

    plan.avc_config = std::move(*config);
    // The hidden decode time before the visible window, which becomes the edit list's media time.
    plan.decode_preroll_100ns = start - decode_start;
    plan.visible_duration_100ns = *visible32;
    plan.media_duration_100ns = *media32;
    plan.payload_bytes = *payload32;
    return plan;
}

} // namespace mz::window_capture
