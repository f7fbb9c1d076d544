#pragma once
// Fixture kit for replay tests and benchmarks: the build-time H.264 fixtures split into access units,
// packets on a 60 fps grid, synthetic Annex B units, and export inputs.
#include "platform/fs/file_ops.hpp"
#include "replay/replay_buffer.hpp"
#include "replay/replay_export_types.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mz::replay_fixture {

using Bytes = std::vector<std::byte>;

// The clock source window capture stamps its anchor with.
inline constexpr const char* kCaptureClockSource = "utc_epoch_ms+qpc+wgc_system_relative_time";

// A generated fixture file (baseline.h264, main.h264); empty when it was not generated.
std::filesystem::path fixture_path(std::string_view name);
Bytes read_file(const std::filesystem::path& path);
// File names in a folder, sorted.
std::vector<std::string> directory_entries(const std::filesystem::path& dir);

// The real file operations; tests and benchmarks override the one step they watch or disturb.
class ForwardingFileOps : public platform::FileOps {
public:
    platform::FileOps& real = platform::system_file_ops();
    platform::SysResult<int> open(const std::filesystem::path& p, int flags, mode_t mode) override
    {
        return real.open(p, flags, mode);
    }
    platform::SysResult<> write_all(int fd, std::span<const std::byte> b) override { return real.write_all(fd, b); }
    platform::SysResult<> write_all_pieces(int fd, std::span<const std::span<const std::byte>> pieces) override
    {
        return real.write_all_pieces(fd, pieces);
    }
    platform::SysResult<> start_writeback(int fd, off_t offset, off_t length) override
    {
        return real.start_writeback(fd, offset, length);
    }
    platform::SysResult<> fsync(int fd) override { return real.fsync(fd); }
    platform::SysResult<> close(int fd) override { return real.close(fd); }
    platform::SysResult<> rename(const std::filesystem::path& a, const std::filesystem::path& b) override
    {
        return real.rename(a, b);
    }
    platform::SysResult<> rename_noreplace(const std::filesystem::path& a, const std::filesystem::path& b) override
    {
        return real.rename_noreplace(a, b);
    }
    platform::SysResult<> unlink(const std::filesystem::path& p) override { return real.unlink(p); }
    platform::SysResult<> fsync_dir(const std::filesystem::path& d) override { return real.fsync_dir(d); }
};

struct H264Stream {
    std::vector<Bytes> access_units; // each begins at its access-unit delimiter's start code
    Bytes sequence_header; // the first SPS and PPS, each behind 00 00 00 01
};
// Splits an Annex B elementary stream at its access-unit delimiters.
H264Stream split_stream(std::span<const std::byte> stream);
// nullopt when the fixture is missing.
std::optional<H264Stream> load_fixture(std::string_view name);

bool has_nal_type(std::span<const std::byte> access_unit, unsigned type);

// Frame i of a 60 fps grid in 100-ns units: i * 10,000,000 / 60, rounded down.
std::int64_t grid_pts(std::int64_t frame);
// One packet per access unit, frame `first_frame` + i on the grid; IDR units are keyframes.
std::vector<window_capture::ReplayPacket> packets_on_grid(const std::vector<Bytes>& access_units, std::int64_t first_frame = 0);

// 00 00 00 01 and a NAL unit of `size` bytes (header byte, then filler without start codes).
Bytes annex_b_unit(unsigned header, std::size_t size);
Bytes concat(std::initializer_list<Bytes> parts);
// A synthetic Constrained Baseline SPS (67 42 C0 1F ...) and PPS.
Bytes synthetic_sequence_header(unsigned profile_idc = 66);

records::CaptureClockAnchor capture_clock();
window_capture::ReplayExportInput make_input(window_capture::ReplaySnapshot snapshot, Bytes sequence_header,
    std::uint32_t width = 1920, std::uint32_t height = 1080);

} // namespace mz::replay_fixture
