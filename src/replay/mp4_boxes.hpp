#pragma once
// Box building for the MP4 v1 clip: 32-bit sizes, big-endian fields, built in memory (no I/O).
#include "replay/mp4_plan.hpp"

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

namespace mz::window_capture {

// The 32-byte ftyp: isom, minor 0x200, brands isom iso2 avc1 mp41.
std::vector<std::byte> build_ftyp_box();

// Size (payload + 8), type, payload. A payload above 0xFFFFFFF7 bytes fails with TimelineOverflow.
std::expected<std::vector<std::byte>, ReplayExportError> write_mp4_box(std::string_view type, std::vector<std::byte> payload);

// Version byte, two zero bytes, the low eight flag bits, then the payload.
std::vector<std::byte> full_box_payload(std::uint8_t version, std::uint32_t flags, std::vector<std::byte> payload);

// The whole moov box (mvhd, one video trak with an edit list hiding the decode preroll, and a sample
// table of one chunk at `chunk_offset`).
std::expected<std::vector<std::byte>, ReplayExportError> build_moov_box(std::uint32_t width, std::uint32_t height,
    const Mp4ExportPlan& plan, std::uint32_t chunk_offset);

} // namespace mz::window_capture
