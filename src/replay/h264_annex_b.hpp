#pragma once
// H.264 bitstream helpers for the MP4 export: the encoders deliver Annex B (start codes), an MP4 sample
// needs 4-byte length prefixes and the avc1 entry needs an AVC decoder configuration record.
// Both functions are pure and may run on any thread.
#include "replay/replay_buffer.hpp" // NalRange
#include "replay/replay_export_error.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace mz::window_capture {

// The NAL units of one Annex B access unit, in byte order, without copying. 3- and 4-byte start codes may
// be mixed; leading zero bytes before the first start code are accepted. Fails with
// UnsupportedBitstreamFormat (no start code, bytes before it, an empty NAL unit).
std::expected<std::vector<NalRange>, ReplayExportError> split_annex_b_nal_units(std::span<const std::byte> access_unit);

// Appends the ranges to `out` instead (it is cleared first); lets a caller reuse one list.
std::expected<void, ReplayExportError> split_annex_b_nal_units_into(std::span<const std::byte> access_unit, std::vector<NalRange>& out);

// The AVC decoder configuration record (avcC body, 4-byte NAL lengths) of an Annex B sequence header
// holding SPS and PPS units; other unit types are ignored. Only Baseline (profile_idc 66) is accepted.
std::expected<std::vector<std::byte>, ReplayExportError> avc_config_from_sequence_header(std::span<const std::byte> sequence_header);

} // namespace mz::window_capture
