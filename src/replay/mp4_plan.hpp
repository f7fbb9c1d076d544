#pragma once
// The sample table of an MP4 v1 clip, computed from an export input before anything touches the disk.
#include "replay/h264_annex_b.hpp"
#include "replay/replay_export_types.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace mz::window_capture {

// One sample per snapshot packet (sample i is packet i). Its NAL ranges live in the plan's flat list.
struct Mp4Sample {
    std::uint32_t first_range = 0; // index into Mp4ExportPlan::nal_ranges
    std::uint32_t range_count = 0;
    std::uint32_t size = 0; // bytes in the file: 4 + length per NAL unit
    std::uint32_t duration_100ns = 0;
    bool keyframe = false;
};

struct Mp4ExportPlan {
    std::vector<Mp4Sample> samples;
    std::vector<NalRange> nal_ranges; // all samples' ranges, in sample order
    std::vector<std::byte> avc_config;
    std::int64_t decode_preroll_100ns = 0; // requested start - decode start
    std::uint64_t tolerated_gaps = 0;
    std::uint32_t visible_duration_100ns = 0;
    std::uint32_t media_duration_100ns = 0;
    std::uint32_t payload_bytes = 0; // the mdat body

    std::span<const NalRange> ranges_of(const Mp4Sample& sample) const
    {
        return std::span(nal_ranges).subspan(sample.first_range, sample.range_count);
    }
};

// The mdat body size as its 32-bit field can carry it (with the 8-byte header): at most 0xFFFFFFF7.
std::expected<std::uint32_t, ReplayExportError> checked_mp4_payload_bytes(std::uint64_t payload);

// Checks the input once more and computes the plan. Pure: reads the input, copies no packet byte.
std::expected<Mp4ExportPlan, ReplayExportError> plan_replay_mp4(const ReplayExportInput& input);

} // namespace mz::window_capture
