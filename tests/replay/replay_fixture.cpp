/*
 * Loads the build-time H.264 fixture files and cuts them into access units at each access-unit
 * delimiter. While cutting, it keeps the first SPS and PPS as a sequence header. The units become
 * packets on a 60 fps grid with IDR units as keyframes. It also builds synthetic Annex B units and
 * sequence headers, a fixed capture clock anchor, and export inputs that pair a snapshot with a
 * header copy.
 */
#include "replay/replay_fixture.hpp"

#include "replay/h264_annex_b.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace mz::replay_fixture {

using window_capture::ReplayPacket;
using window_capture::SharedBytes;

std::filesystem::path fixture_path(std::string_view name)
{
    // The error_code overload does not throw; a missing file or a failed check both give an empty
    // path, which load_fixture treats as absent.
    std::filesystem::path path = std::filesystem::path(MZ_REPLAY_FIXTURE_DIR) / name;
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec) ? path : std::filesystem::path();
}

Bytes read_file(const std::filesystem::path& path)
{
    // An unopenable file yields an empty stream, so the result is empty rather than an error.
    std::ifstream in(path, std::ios::binary);
    std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Bytes out(chars.size());
    std::memcpy(out.data(), chars.data(), chars.size());
    return out;
}

std::vector<std::string> directory_entries(const std::filesystem::path& dir)
{
    std::vector<std::string> names;
    // Sorted so comparisons do not depend on the directory's iteration order; directory_iterator
    // without an error_code throws if the folder cannot be read.
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

namespace {
// Where the start code in front of the unit at `start` begins.
std::size_t start_code_begin(std::span<const std::byte> stream, std::size_t start)
{
    // start is the first byte after the start code. If the byte four back is zero the code is 00
    // 00 00 01, otherwise 00 00 01; e.g. start 4 over 00 00 00 01 gives 0.
    return start >= 4 && stream[start - 4] == std::byte { 0 } ? start - 4 : start - 3;
}

unsigned nal_type(std::span<const std::byte> stream, const window_capture::NalRange& range)
{
    // The low five bits of the NAL header byte are the unit type, e.g. 0x67 & 0x1F = 7 (SPS).
    return std::to_integer<unsigned>(stream[range.start]) & 0x1F;
}
} // namespace

H264Stream split_stream(std::span<const std::byte> stream)
{
    H264Stream out;
    auto ranges = window_capture::split_annex_b_nal_units(stream);
    if (!ranges)
        return out;
    std::vector<std::size_t> starts;
    for (const auto& range : *ranges) {
        // Type 9 units mark where each access unit begins, including its start code; bytes before
        // the first one belong to no unit.
        unsigned type = nal_type(stream, range);
        if (type == 9)
            starts.push_back(start_code_begin(stream, range.start));
        // Only the first SPS (7) and first PPS (8) are kept, each behind a four-byte start code;
        // has_nal_type on the header built so far skips repeats.
        if ((type == 7 || type == 8) && out.sequence_header.size() < 2048 && !has_nal_type(out.sequence_header, type)) {
            out.sequence_header.insert(out.sequence_header.end(), { std::byte(0), std::byte(0), std::byte(0), std::byte(1) });
            out.sequence_header.insert(out.sequence_header.end(), stream.begin() + range.start, stream.begin() + range.end);
        }
    }
    // The stream end closes the last unit, so unit i runs from starts[i] up to starts[i + 1].
    starts.push_back(stream.size());
    for (std::size_t i = 0; i + 1 < starts.size(); ++i)
        out.access_units.emplace_back(stream.begin() + starts[i], stream.begin() + starts[i + 1]);
    return out;
}

std::optional<H264Stream> load_fixture(std::string_view name)
{
    auto path = fixture_path(name);
    if (path.empty())
        return std::nullopt;
    Bytes bytes = read_file(path);
    // Only a missing file gives nullopt; an unreadable or unsplittable stream gives an empty
    // H264Stream.
    return split_stream(bytes);
}

bool has_nal_type(std::span<const std::byte> access_unit, unsigned type)
{
    // Empty or unsplittable input counts as not containing the type.
    if (access_unit.empty())
        return false;
    auto ranges = window_capture::split_annex_b_nal_units(access_unit);
    if (!ranges)
        return false;
    for (const auto& range : *ranges) {
        if (nal_type(access_unit, range) == type)
            return true;
    }
    return false;
}

std::int64_t grid_pts(std::int64_t frame)
{
    // Integer division rounds down: frame 1 gives 166666, frame 2 333333, frame 3 500000.
    return frame * 10'000'000 / 60;
}

std::vector<ReplayPacket> packets_on_grid(const std::vector<Bytes>& access_units, std::int64_t first_frame)
{
    std::vector<ReplayPacket> packets;
    packets.reserve(access_units.size());
    for (std::size_t i = 0; i < access_units.size(); ++i) {
        std::int64_t frame = first_frame + std::int64_t(i);
        // Duration is the next grid pts minus this one (166666 or 166667), so each packet ends
        // exactly where the next begins and the grid has no coverage gaps; type 5 (IDR) marks
        // keyframes.
        packets.push_back({ SharedBytes::copy_of(access_units[i]), grid_pts(frame), grid_pts(frame + 1) - grid_pts(frame),
            has_nal_type(access_units[i], 5) });
    }
    return packets;
}

Bytes annex_b_unit(unsigned header, std::size_t size)
{
    // Filled with 0x5A, which contains no zero bytes and so cannot form a start code; with size 0
    // only the start code remains.
    Bytes out(4 + size, std::byte(0x5A));
    out[0] = out[1] = out[2] = std::byte(0);
    out[3] = std::byte(1);
    if (size > 0)
        out[4] = std::byte(header);
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes synthetic_sequence_header(unsigned profile_idc)
{
    // profile_idc is the byte after the SPS header byte 0x67, so callers can swap the profile and
    // keep the rest.
    Bytes sps = { std::byte(0), std::byte(0), std::byte(0), std::byte(1), std::byte(0x67), std::byte(profile_idc),
        std::byte(0xC0), std::byte(0x1F), std::byte(0xDA), std::byte(0x01) };
    Bytes pps = { std::byte(0), std::byte(0), std::byte(0), std::byte(1), std::byte(0x68), std::byte(0xCE), std::byte(0x3C),
        std::byte(0x80) };
    return concat({ sps, pps });
}

records::CaptureClockAnchor capture_clock()
{
    records::CaptureClockAnchor anchor;
    // Fixed values, so every export built from make_input carries the same anchor.
    anchor.utc_epoch_ms = 1'700'000'000'000;
    anchor.monotonic_elapsed_ns = 5'000'000'000'000;
    anchor.clock_source = kCaptureClockSource;
    anchor.timebase_version = records::kTimebaseVersion;
    return anchor;
}

window_capture::ReplayExportInput make_input(window_capture::ReplaySnapshot snapshot, Bytes sequence_header, std::uint32_t width,
    std::uint32_t height)
{
    window_capture::ReplayExportInput input;
    input.snapshot = std::move(snapshot);
    // The header is copied into a fresh SharedBytes, while the snapshot is moved in and keeps
    // sharing its packet blocks.
    input.sequence_header = SharedBytes::copy_of(sequence_header);
    input.clock = capture_clock();
    input.width = width;
    input.height = height;
    return input;
}

} // namespace mz::replay_fixture
