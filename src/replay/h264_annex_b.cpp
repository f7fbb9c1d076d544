/*
 * Finds H.264 start codes in an Annex B buffer, splits an access unit into NAL byte ranges, and
 * builds an AVC decoder configuration record from a sequence header. split_annex_b_nal_units_into
 * walks the buffer with find_start_code. find_start_code jumps between zero-byte pairs found by
 * find_zero_pair and checks the byte after each pair. The ranges are offsets into the caller's
 * buffer, so they only mean something alongside that same buffer. avc_config_from_sequence_header
 * runs the splitter over the header, picks SPS and PPS units by NAL type and writes them with
 * 16-bit length prefixes.
 */
#include "replay/h264_annex_b.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mz::window_capture {
namespace {

using K = ReplayExportErrorKind;

std::unexpected<ReplayExportError> fail(const char* message, K kind)
{
    return std::unexpected(ReplayExportError { message, kind });
}

// First p >= from with d[p] and d[p + 1] both zero; n when none. Every start code begins with such a
// pair, and compressed payload holds few of them (emulation prevention breaks up longer zero runs), so
// the scan runs 64 bytes a step at close to memory speed and stops only near start codes.
std::size_t find_zero_pair(const std::byte* d, std::size_t n, std::size_t p)
{
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    // Lane j of the result is all ones when d[at + j] and d[at + j + 1] are both zero. The second
    // unaligned load is the first one shifted by one byte.
    auto pairs = [&](std::size_t at) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + at));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + at + 1));
        return _mm_and_si128(_mm_cmpeq_epi8(here, zero), _mm_cmpeq_epi8(next, zero));
    };
    // Each step reads d[p, p + 65).
    for (; n >= 65 && p <= n - 65; p += 64) {
        const __m128i a = pairs(p), b = pairs(p + 16), c = pairs(p + 32), e = pairs(p + 48);
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, e))) == 0)
            continue;
        // The lane masks are stacked into one 64-bit word in byte order, so the lowest set bit is
        // the earliest pair. For example, a pair at offset 37 sets bit 5 of c's mask, which lands
        // on bit 37 and returns p + 37.
        const std::uint64_t mask = std::uint64_t(unsigned(_mm_movemask_epi8(a))) | std::uint64_t(unsigned(_mm_movemask_epi8(b))) << 16
            | std::uint64_t(unsigned(_mm_movemask_epi8(c))) << 32 | std::uint64_t(unsigned(_mm_movemask_epi8(e))) << 48;
        return p + std::size_t(__builtin_ctzll(mask));
    }
#endif
    // Finishes whatever the vector loop left, starting from the p it reached. For buffers under 65
    // bytes the n >= 65 test skipped that loop entirely, which also keeps n - 65 from wrapping. A
    // lone zero as the very last byte is not a pair.
    for (; p + 1 < n; ++p) {
        if (d[p] == std::byte { 0 } && d[p + 1] == std::byte { 0 })
            return p;
    }
    return n;
}

// First position at or after `from` holding a start code (0 0 1, or 0 0 0 1 when the zero before it
// is also at or after `from`); n when none. Sets `length`.
std::size_t find_start_code(const std::byte* d, std::size_t n, std::size_t from, std::size_t& length)
{
    for (std::size_t p = from;; ++p) {
        p = find_zero_pair(d, n, p);
        // A start code needs three bytes from p, so fewer bytes left means no further codes.
        if (p >= n || n - p < 3)
            break;
        // When the byte after the pair is not 1, ++p resumes one byte later so that overlapping
        // pairs in a zero run are still tried. For 00 00 00 01 searched from 0, the pair at 0
        // fails (d[2] is 0), the pair at 1 succeeds, and d[0] turns it into a 4-byte code at 0.
        if (d[p + 2] == std::byte { 1 }) {
            // The p > from test never looks at a byte before the search start, so a zero there
            // stays with whatever precedes it.
            const bool four = p > from && d[p - 1] == std::byte { 0 };
            length = four ? 4 : 3;
            return four ? p - 1 : p;
        }
    }
    // length is reset so that a caller never keeps an earlier code's length when nothing was
    // found.
    length = 0;
    return n;
}

} // namespace

std::expected<void, ReplayExportError> split_annex_b_nal_units_into(std::span<const std::byte> access_unit, std::vector<NalRange>& out)
{
    out.clear();
    const std::byte* d = access_unit.data();
    const std::size_t n = access_unit.size();
    std::size_t code_length = 0;
    // The first code fixes where the first NAL begins.
    std::size_t position = find_start_code(d, n, 0, code_length);
    if (position == n)
        return fail("H.264 access unit is not Annex B", K::UnsupportedBitstreamFormat);
    // Only zero bytes may precede the first start code. With 00 00 00 00 01, the code is found at
    // 1 and the zero at 0 passes this check.
    for (std::size_t i = 0; i < position; ++i) {
        if (d[i] != std::byte { 0 })
            return fail("Annex B access unit contains bytes before its first start code", K::UnsupportedBitstreamFormat);
    }
    for (;;) {
        std::size_t begin;
        // begin is the first byte after the current start code.
        if (__builtin_add_overflow(position, code_length, &begin))
            return fail("Annex B NAL offset overflowed", K::TimelineOverflow);
        std::size_t next_length = 0;
        std::size_t next = find_start_code(d, n, begin, next_length);
        std::size_t end = next;
        // Zero bytes before the next start code, or at the buffer's end, are trailing padding
        // rather than NAL data, so they are trimmed from this range.
        while (end > begin && d[end - 1] == std::byte { 0 })
            --end;
        // A start code followed directly by another code, or by only zeros, leaves nothing between
        // them and fails.
        if (end == begin)
            return fail("Annex B access unit contains an empty NAL unit", K::UnsupportedBitstreamFormat);
        out.push_back({ begin, end });
        // The last NAL runs to the end of the buffer, minus its trailing zeros.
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

std::expected<std::vector<std::byte>, ReplayExportError> avc_config_from_sequence_header(std::span<const std::byte> header)
{
    // An empty header is reported as missing configuration, not as a bitstream format error.
    if (header.empty())
        return fail("hardware H.264 sequence header is unavailable", K::MissingCodecConfiguration);
    auto ranges = split_annex_b_nal_units(header);
    if (!ranges)
        return std::unexpected(std::move(ranges.error()));
    std::vector<std::span<const std::byte>> sps;
    std::vector<std::span<const std::byte>> pps;
    for (const auto& range : *ranges) {
        auto unit = header.subspan(range.start, range.end - range.start);
        // nal_unit_type is the low five bits of the first NAL byte. Every range is non-empty, so
        // unit[0] exists.
        auto type = std::to_integer<unsigned>(unit[0]) & 0x1F;
        if (type == 7)
            sps.push_back(unit);
        else if (type == 8)
            pps.push_back(unit);
    }
    if (sps.empty())
        return fail("hardware H.264 sequence header does not contain SPS", K::MissingCodecConfiguration);
    // The first SPS supplies bytes 1 to 3 (profile_idc, constraint flags, level_idc), so it needs
    // at least 4 bytes. The SPS count must fit in five bits.
    if (sps.front().size() < 4 || pps.empty() || sps.size() >= 32)
        return fail("hardware H.264 sequence header does not contain usable SPS/PPS", K::MissingCodecConfiguration);
    // The profile is read from the first SPS only, and 66 is Baseline.
    if (sps.front()[1] != std::byte { 66 })
        return fail("replay MP4 v1 requires the configured no-B H.264 Baseline profile", K::UnsupportedCodecProfile);

    std::vector<std::byte> record;
    auto put = [&](unsigned value) { record.push_back(std::byte(value & 0xFF)); };
    auto put_unit = [&](std::span<const std::byte> unit) {
        // The 16-bit length is written high byte first: a 25-byte SPS becomes 00 19 followed by
        // its bytes.
        put(unsigned(unit.size() >> 8));
        put(unsigned(unit.size()));
        record.insert(record.end(), unit.begin(), unit.end());
    };
    // configurationVersion 1, then the first SPS's profile, compatibility and level bytes.
    put(1);
    put(std::to_integer<unsigned>(sps.front()[1]));
    put(std::to_integer<unsigned>(sps.front()[2]));
    put(std::to_integer<unsigned>(sps.front()[3]));
    // Six reserved one bits plus lengthSizeMinusOne = 3, which is what makes samples use 4-byte
    // NAL lengths.
    put(0xFF);
    // Three reserved one bits above the 5-bit SPS count that was checked above.
    put(0xE0 | unsigned(sps.size()));
    for (auto unit : sps) {
        // Length prefixes are 16 bits, so larger units cannot be described. A failure here
        // discards the partly built record.
        if (unit.size() > 65'535)
            return fail("H.264 SPS exceeds the AVC configuration limit", K::TimelineOverflow);
        put_unit(unit);
    }
    if (pps.size() > 255)
        return fail("too many H.264 PPS entries", K::TimelineOverflow);
    put(unsigned(pps.size()));
    for (auto unit : pps) {
        if (unit.size() > 65'535)
            return fail("H.264 PPS exceeds the AVC configuration limit", K::TimelineOverflow);
        put_unit(unit);
    }
    return record;
}

} // namespace mz::window_capture
