#pragma once
// The replay buffer: the encoded H.264 access units of the last 300 seconds, held in memory so that a
// time window can later be written as a clip.
//
//   ReplayBuffer buffer;                                       // one per encoder, 300 s / 384 MiB
//   push_replay_packet(buffer, { SharedBytes::copy_of(au), pts, duration, idr });
//   auto snap = snapshot_replay_window(buffer, start, end);    // shares packets, copies no byte
//
// Thread-safety: the buffer itself is not locked; its owner is (the encoder's ReplayStore, shared by the
// capture worker that pushes and the export intake that snapshots). Packet bytes are immutable and
// reference-counted (atomically), so a snapshot may be read and dropped on a mux thread while the worker
// keeps pushing and evicting.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace mz::window_capture {

// An immutable byte block shared by reference count. Copying a SharedBytes never copies the bytes.
class SharedBytes {
public:
    SharedBytes() = default;
    // One allocation holding the count and a copy of `bytes`.
    static SharedBytes copy_of(std::span<const std::byte> bytes);
    static SharedBytes copy_of(std::span<const std::uint8_t> bytes) { return copy_of(std::as_bytes(bytes)); }
    // One allocation of `size` bytes that `fill` writes (the block is not zeroed first); lets an encoder
    // drain its output straight into the shared block.
    template <typename Fill> static SharedBytes build(std::size_t size, Fill&& fill)
    {
        SharedBytes out;
        if (size == 0)
            return out;
        auto block = std::make_shared_for_overwrite<std::byte[]>(size);
        fill(std::span<std::byte>(block.get(), size));
        out.m_block = std::move(block);
        out.m_size = size;
        return out;
    }

    std::span<const std::byte> span() const { return { m_block.get(), m_size }; }
    const std::byte* data() const { return m_block.get(); }
    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    // Holders of this block (0 for an empty one); for tests and benchmarks.
    long use_count() const { return m_block.use_count(); }

private:
    std::shared_ptr<const std::byte[]> m_block;
    std::size_t m_size = 0;
};

// One NAL unit inside an access unit: [start, end), from the NAL header byte on, start code and
// trailing zero bytes excluded; never empty.
struct NalRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool operator==(const NalRange&) const = default;
};

// One encoded access unit in Annex B form. Times are 100-ns units on the capture source timeline.
struct ReplayPacket {
    SharedBytes data;
    std::int64_t pts = 0;
    std::int64_t duration = 0;
    bool keyframe = false; // an IDR picture: decoding can start here
    // The NAL units of `data`, found once by note_nal_ranges() while its bytes are still in cache, so
    // that an export plans its clip without reading every packet again. Null when not noted or when the
    // bytes do not split: the export then splits them itself (and reports what is wrong with them).
    std::shared_ptr<const std::vector<NalRange>> nal_ranges;
};

// Splits the packet's bytes into NAL units and keeps the ranges when they split. Never fails.
void note_nal_ranges(ReplayPacket& packet);

// Refusals of the buffer. The order is fixed; to_string gives the variant's name.
enum class ReplayBufferError {
    InvalidLimits,
    InvalidPacket,
    TimestampRegression,
    ByteOverflow,
    InvalidWindow,
    WindowTooLong,
    MissingKeyframeCoverage,
    IncompleteCoverage,
    CoverageGap,
};
const char* to_string(ReplayBufferError error);

inline constexpr std::int64_t replay_retention_100ns = 3'000'000'000; // 300 s
inline constexpr std::uint64_t replay_max_bytes = 0x18000000; // 384 MiB
// Longest hole between packets (and shortfall at a window end) that a snapshot accepts: 250 ms.
inline constexpr std::int64_t replay_gap_tolerance_100ns = 2'500'000;

struct ReplayBuffer {
    std::deque<ReplayPacket> packets; // oldest first; pts never decreases
    std::uint64_t total_bytes = 0; // sum of the held packets' sizes, at most max_bytes
    std::int64_t retention_100ns = replay_retention_100ns;
    std::uint64_t max_bytes = replay_max_bytes;
    std::uint64_t evicted_packets = 0; // age, byte-limit and keyframe-trim removals together
    std::uint64_t coverage_gaps = 0; // stored packets that began after the previous one's end
};

// The packets that decode [requested_start, requested_end), from the keyframe at or before the start.
struct ReplaySnapshot {
    std::vector<ReplayPacket> packets; // share the buffer's bytes
    std::int64_t requested_start_100ns = 0;
    std::int64_t requested_end_100ns = 0;
    std::int64_t decode_start_100ns = 0;
    std::int64_t start_offset_100ns = 0; // requested start - decode start
    std::int64_t end_offset_100ns = 0; // requested end - decode start
    std::uint64_t total_bytes = 0;
    std::uint64_t tolerated_gaps = 0;
};

// Stores one access unit, then evicts what is older than the retention (measured against the end of this
// packet) or over the byte limit, and after an eviction trims the front to the next keyframe (which may
// empty the buffer, this packet included). Refusals (InvalidPacket, TimestampRegression, ByteOverflow)
// leave the buffer unchanged, except that a gap before the packet is counted before the byte check.
std::expected<void, ReplayBufferError> push_replay_packet(ReplayBuffer& buffer, ReplayPacket packet);

// Selects the packets for [start, end) without copying bytes; never changes the buffer.
std::expected<ReplaySnapshot, ReplayBufferError> snapshot_replay_window(const ReplayBuffer& buffer, std::int64_t start_100ns,
    std::int64_t end_100ns);

// The "[capture-export] replay buffer: ..." line, for the native log.
std::string replay_buffer_stats_line(const ReplayBuffer& buffer, std::uint64_t dropped_packets, std::uint64_t encoder_errors,
    std::int64_t window_start_100ns, std::int64_t window_end_100ns);

} // namespace mz::window_capture
