/*
 * Keeps a time-ordered deque of shared H.264 access units, bounded by age and bytes, and cuts
 * decodable windows from it. push_replay_packet validates a packet, counts a gap before it,
 * appends it, then evicts from the front by age or size and trims back to a keyframe so the front
 * decodes. snapshot_replay_window walks back to the keyframe before the window and forward to its
 * end, checking coverage before sharing any packet. total_bytes, evicted_packets and coverage_gaps
 * change together with the deque, and the stats line reports them.
 */
#include "replay/replay_buffer.hpp"

#include "lib/native_log.hpp"
#include "replay/h264_annex_b.hpp"

#include <cstring>

namespace mz::window_capture {

SharedBytes SharedBytes::copy_of(std::span<const std::byte> bytes)
{
    // build() returns an empty block for size 0 without calling the lambda, so memcpy never runs
    // on an empty source.
    return build(bytes.size(), [&](std::span<std::byte> out) { std::memcpy(out.data(), bytes.data(), bytes.size()); });
}

void note_nal_ranges(ReplayPacket& packet)
{
    std::vector<NalRange> found;
    // A failed split clears any earlier ranges, so stale ranges are never left on the packet.
    if (split_annex_b_nal_units_into(packet.data.span(), found))
        packet.nal_ranges = std::make_shared<const std::vector<NalRange>>(std::move(found));
    else
        packet.nal_ranges.reset();
}

const char* to_string(ReplayBufferError error)
{
    switch (error) {
    case ReplayBufferError::InvalidLimits: return "InvalidLimits";
    case ReplayBufferError::InvalidPacket: return "InvalidPacket";
    case ReplayBufferError::TimestampRegression: return "TimestampRegression";
    case ReplayBufferError::ByteOverflow: return "ByteOverflow";
    case ReplayBufferError::InvalidWindow: return "InvalidWindow";
    case ReplayBufferError::WindowTooLong: return "WindowTooLong";
    case ReplayBufferError::MissingKeyframeCoverage: return "MissingKeyframeCoverage";
    case ReplayBufferError::IncompleteCoverage: return "IncompleteCoverage";
    case ReplayBufferError::CoverageGap: return "CoverageGap";
    }
    // Reached only for a value outside the enumerators.
    return "InvalidLimits";
}

namespace {

bool packet_end(const ReplayPacket& packet, std::int64_t& end)
{
    // False when pts + duration overflows int64.
    return !__builtin_add_overflow(packet.pts, packet.duration, &end);
}

void evict_front(ReplayBuffer& buffer)
{
    // The caller ensures the deque is non-empty; total_bytes drops by the same size it grew by in
    // push.
    buffer.total_bytes -= buffer.packets.front().data.size();
    buffer.packets.pop_front();
    ++buffer.evicted_packets;
}

} // namespace

std::expected<void, ReplayBufferError> push_replay_packet(ReplayBuffer& buffer, ReplayPacket packet)
{
    if (packet.data.empty() || packet.pts < 0 || packet.duration <= 0)
        return std::unexpected(ReplayBufferError::InvalidPacket);
    const std::uint64_t size = packet.data.size();
    // A packet larger than the whole limit could never be held, so it is refused rather than
    // emptying the buffer.
    if (size > buffer.max_bytes)
        return std::unexpected(ReplayBufferError::ByteOverflow);
    std::int64_t end;
    if (!packet_end(packet, end))
        return std::unexpected(ReplayBufferError::InvalidPacket);
    if (!buffer.packets.empty()) {
        const ReplayPacket& newest = buffer.packets.back();
        // An equal pts is accepted; only a strictly earlier one is refused.
        if (packet.pts < newest.pts)
            return std::unexpected(ReplayBufferError::TimestampRegression);
        // Example: the newest packet at pts 0 with duration 166,667 ends at 166,667; a packet at
        // 200,000 counts one gap, and one at 166,667 counts none.
        std::int64_t newest_end;
        if (!packet_end(newest, newest_end))
            return std::unexpected(ReplayBufferError::InvalidPacket);
        // Counted before the byte check on purpose: a refused packet still marks the hole.
        if (packet.pts > newest_end)
            ++buffer.coverage_gaps;
    }
    std::uint64_t sum;
    if (__builtin_add_overflow(buffer.total_bytes, size, &sum))
        return std::unexpected(ReplayBufferError::ByteOverflow);
    buffer.total_bytes = sum;
    buffer.packets.push_back(std::move(packet));

    // Ages are measured against the end of the packet just stored. The difference of two non-negative
    // int64 values cannot overflow.
    auto too_much = [&] {
        // Example with 300 s retention: a new packet ending at 3,100,166,667 evicts a front packet
        // at 100,000,000, since 3,000,166,667 > 3,000,000,000.
        return buffer.total_bytes > buffer.max_bytes || end - buffer.packets.front().pts > buffer.retention_100ns;
    };
    // When nothing is over a limit, there is no eviction and no keyframe trim.
    if (!too_much())
        return {};
    while (!buffer.packets.empty() && too_much())
        evict_front(buffer);
    // Decoding must start at a keyframe: drop the orphaned front up to the next one.
    while (!buffer.packets.empty() && !buffer.packets.front().keyframe)
        evict_front(buffer);
    return {};
}

std::expected<ReplaySnapshot, ReplayBufferError> snapshot_replay_window(const ReplayBuffer& buffer, std::int64_t start, std::int64_t end)
{
    if (start < 0 || start >= end)
        return std::unexpected(ReplayBufferError::InvalidWindow);
    // start >= 0 and end > start: no overflow.
    if (end - start > buffer.retention_100ns)
        return std::unexpected(ReplayBufferError::WindowTooLong);

    const auto& packets = buffer.packets;
    std::size_t first = packets.size();
    // The search runs from the newest end, so the latest keyframe at or before start is chosen,
    // which keeps the decoded lead-in shortest.
    for (std::size_t i = packets.size(); i-- > 0;) {
        if (packets[i].keyframe && packets[i].pts <= start) {
            first = i;
            break;
        }
    }
    if (first == packets.size())
        return std::unexpected(ReplayBufferError::MissingKeyframeCoverage);

    // Example: keyframes at 0 and 20,000,000 with start 25,000,000 give decode_start 20,000,000
    // and start_offset 5,000,000.
    const std::int64_t decode_start = packets[first].pts;
    std::size_t last = first; // one past the last selected packet
    std::int64_t covered_end = decode_start;
    std::uint64_t bytes = 0;
    std::uint64_t tolerated = 0;
    // First pass validates and measures; the list is only built once it is known to succeed, so a
    // failure takes no references at all.
    for (std::size_t i = first; i < packets.size(); ++i) {
        const ReplayPacket& packet = packets[i];
        // Packets starting at or after end are not needed for [start, end).
        if (packet.pts >= end)
            break;
        if (packet.pts > covered_end) {
            // pts >= 0 and covered_end >= decode_start >= 0: no overflow.
            if (packet.pts - covered_end > replay_gap_tolerance_100ns)
                return std::unexpected(ReplayBufferError::CoverageGap);
            // A hole of up to 250 ms is accepted but counted in tolerated_gaps.
            ++tolerated;
        }
        std::int64_t packet_stop;
        if (!packet_end(packet, packet_stop))
            return std::unexpected(ReplayBufferError::InvalidPacket);
        // max keeps covered_end from moving back when a packet ends before an earlier one.
        covered_end = std::max(covered_end, packet_stop);
        if (__builtin_add_overflow(bytes, std::uint64_t(packet.data.size()), &bytes))
            return std::unexpected(ReplayBufferError::ByteOverflow);
        last = i + 1;
    }
    // end > covered_end only when covered_end < end, both non-negative here.
    if (end > covered_end && end - covered_end > replay_gap_tolerance_100ns)
        return std::unexpected(ReplayBufferError::IncompleteCoverage);

    ReplaySnapshot snapshot;
    snapshot.packets.reserve(last - first);
    for (std::size_t i = first; i < last; ++i)
        snapshot.packets.push_back(packets[i]);
    snapshot.requested_start_100ns = start;
    snapshot.requested_end_100ns = end;
    snapshot.decode_start_100ns = decode_start;
    snapshot.start_offset_100ns = start - decode_start;
    snapshot.end_offset_100ns = end - decode_start;
    snapshot.total_bytes = bytes;
    snapshot.tolerated_gaps = tolerated;
    return snapshot;
}

std::string replay_buffer_stats_line(const ReplayBuffer& buffer, std::uint64_t dropped_packets, std::uint64_t encoder_errors,
    std::int64_t window_start, std::int64_t window_end)
{
    std::uint64_t keyframes = 0;
    for (const auto& packet : buffer.packets)
        keyframes += packet.keyframe ? 1 : 0;
    // Formats the front or back pts as Some(n), or None when the buffer is empty.
    auto optional_pts = [&](bool oldest) -> std::string {
        if (buffer.packets.empty())
            return "None";
        return "Some(" + std::to_string(oldest ? buffer.packets.front().pts : buffer.packets.back().pts) + ")";
    };
    std::string line = "[capture-export] replay buffer: packets=" + std::to_string(buffer.packets.size());
    line += " keyframes=" + std::to_string(keyframes);
    line += " bytes=" + std::to_string(buffer.total_bytes);
    line += " evicted=" + std::to_string(buffer.evicted_packets);
    line += " gaps=" + std::to_string(buffer.coverage_gaps);
    line += " dropped=" + std::to_string(dropped_packets);
    line += " encoder_errors=" + std::to_string(encoder_errors);
    line += " first_pts=" + optional_pts(true);
    line += " last_pts=" + optional_pts(false);
    line += " window=" + std::to_string(window_start) + ".." + std::to_string(window_end);
    return line;
}

} // namespace mz::window_capture
