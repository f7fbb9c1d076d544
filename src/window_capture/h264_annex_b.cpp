/*
 * Turns H.264 Annex B byte streams into NAL unit ranges and builds an AVC decoder configuration
 * record from a hardware sequence header. find_start_code locates each 3- or 4-byte start code.
 * split_annex_b_nal_units_into walks from one start code to the next, recording each unit's range
 * without zero padding. avc_config_from_sequence_header then sorts those units into SPS (type 7)
 * and PPS (type 8) and writes them into the record behind 2-byte lengths.
 */
#include "window_capture/h264_annex_b.hpp"

#include <cstring>

namespace mz::window_capture {
namespace {

using K = ReplayExportErrorKind;

std::unexpected<ReplayExportError> fail(const char* message, K kind)
{
    return std::unexpected(ReplayExportError { message, kind });
}

// First position at or after `from` holding a start code; n when none. Sets `length`.
std::size_t find_start_code(const std::byte* d, std::size_t n, std::size_t from, std::size_t& length)
{
    // Every start code ends in a 1 behind two zeros. memchr passes over the payload between the 1s at
    // memory speed; the first 1 with two zeros before it (from `from` on) ends the first start code,
    // which begins one byte earlier still when a third zero precedes them.
    for (std::size_t q = from + 2; q < n; ++q) {
        // q starts at from + 2 and only grows, so d[q - 1] and d[q - 2] never reach before `from`;
        // a 1 that lacks two zeros before it is payload, and the search resumes past it.
        const void* one = std::memchr(d + q, 1, n - q);
        if (!one)
            break;
        q = std::size_t(static_cast<const std::byte*>(one) - d);
        if (d[q - 1] == std::byte { 0 } && d[q - 2] == std::byte { 0 }) {
            // A fourth zero counts only at or after `from`: for 00 00 00 01 at from 0, q is 3 and
            // the code starts at 0 with length 4.
            const bool four = q >= from + 3 && d[q - 3] == std::byte { 0 };
            length = four ? 4 : 3;
            return q + 1 - length;
        }
    }
    // No start code found: callers test for n, not for the length.
    length = 0;
    return n;
}

} // namespace

std::expected<void, ReplayExportError> split_annex_b_nal_units_into(
    std::span<const std::byte> access_unit, std::vector<NalRange>& out)
{
    out.clear();
    const std::byte* d = access_unit.data();
    const std::size_t n = access_unit.size();
    std::size_t code_length = 0;
    std::size_t position = find_start_code(d, n, 0, code_length);
    if (position == n)
        return fail("H.264 access unit is not Annex B", K::UnsupportedBitstreamFormat);
    // Only zero bytes may precede the first start code; for 00 00 00 00 01 the code starts at 1
    // and byte 0 is accepted as padding.
    for (std::size_t i = 0; i < position; ++i) {
        if (d[i] != std::byte { 0 })
            return fail("Annex B access unit contains bytes before its first start code", K::UnsupportedBitstreamFormat);
    }
    for (;;) {
        std::size_t begin;
        if (__builtin_add_overflow(position, code_length, &begin))
            return fail("Annex B NAL offset overflowed", K::TimelineOverflow);
        std::size_t next_length = 0;
        std::size_t next = find_start_code(d, n, begin, next_length);
        std::size_t end = next;
        while (end > begin && d[end - 1] == std::byte { 0 })
            --end;
        // Two adjacent start codes, or a start code followed only by zeros, give an empty unit,
        // which is refused.
        if (end == begin)
            return fail("Annex B access unit contains an empty NAL unit", K::UnsupportedBitstreamFormat);
        out.push_back({ begin, end });
        if (next == n)
            return {};
        position = next;
        code_length = next_length;
    }
}

std::expected<std::vector<NalRange>, ReplayExportError> split_annex_b_nal_units(std::span<const std::byte> access_unit)
{
    std::vector<NalRange> ranges;
    if (auto split = split_annex_b_nal_units_into(access_unit, ranges); !split)
        return std::unexpected(std::move(split.error()));
    return ranges;
}

std::expected<std::vector<std::byte>, ReplayExportError> avc_config_from_sequence_header(
    std::span<const std::byte> header)
{
    if (header.empty())
        return fail("hardware H.264 sequence header is unavailable", K::MissingCodecConfiguration);
    auto ranges = split_annex_b_nal_units(header);
    if (!ranges)
        return std::unexpected(std::move(ranges.error()));
    std::vector<std::span<const std::byte>> sps;
    std::vector<std::span<const std::byte>> pps;
    for (const auto& range : *ranges) {
        auto unit = header.subspan(range.start, range.end - range.start);
        // The low five bits of the NAL header are the unit type.
        auto type = std::to_integer<unsigned>(unit[0]) & 0x1F;
        if (type == 7)
            sps.push_back(unit);
        else if (type == 8)
            pps.push_back(unit);
    }
    if (sps.empty())
        return fail("hardware H.264 sequence header does not contain SPS", K::MissingCodecConfiguration);
    // The record copies SPS bytes 1 to 3 and stores the SPS count in five bits, so it needs at
    // least 4 bytes and fewer than 32 sets.
    if (sps.front().size() < 4 || pps.empty() || sps.size() >= 32)
        return fail("hardware H.264 sequence header does not contain usable SPS/PPS", K::MissingCodecConfiguration);
    if (sps.front()[1] != std::byte { 66 })
        return fail("replay MP4 v1 requires the configured no-B H.264 Baseline profile", K::UnsupportedCodecProfile);

    std::vector<std::byte> record;
    auto put = [&](unsigned value) { record.push_back(std::byte(value & 0xFF)); };
    auto put_unit = [&](std::span<const std::byte> unit) {
        put(unsigned(unit.size() >> 8));
        put(unsigned(unit.size()));
        record.insert(record.end(), unit.begin(), unit.end());
    };
    // Version 1, then profile, compatibility and level from the first SPS; 0xFF sets
    // lengthSizeMinusOne to 3 (4-byte sample lengths), and 0xE0 carries the reserved bits above
    // the SPS count.
    put(1);
    put(std::to_integer<unsigned>(sps.front()[1]));
    put(std::to_integer<unsigned>(sps.front()[2]));
    put(std::to_integer<unsigned>(sps.front()[3]));
    put(0xFF);
    put(0xE0 | unsigned(sps.size()));
    for (auto unit : sps) {
        // Each unit's size goes into two bytes, hence the 65,535 cap.
        if (unit.size() > 65'535)
            return fail("H.264 SPS exceeds the AVC configuration limit", K::TimelineOverflow);
        put_unit(unit);
    }
    if (pps.size() > 255)
        return fail("too many H.264 PPS entries", K::TimelineOverflow);
    // The PPS count takes one full byte, hence the 255 cap checked above.
    put(unsigned(pps.size()));
    for (auto unit : pps) {
        if (unit.size() > 65'535)
            return fail("H.264 PPS exceeds the AVC configuration limit", K::TimelineOverflow);
        put_unit(unit);
    }
    return record;
}

} // namespace mz::window_capture
