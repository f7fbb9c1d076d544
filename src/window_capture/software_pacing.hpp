#pragma once
// The software encoder's thinning: 12 of the 60 fps grid's frames a second, fewer under a backlog.
// Pure arithmetic; the frame handler applies it before the copy.
#include <cstdint>
#include <optional>

namespace mz::window_capture {

inline constexpr std::int64_t kSoftwareSampleDuration100ns = 333'333;

// The distance a frame must keep from the last one taken when `pending_frames` frames (itself
// included) wait for the encoder: (pending + 1) * 333,333, saturating.
std::int64_t software_pacing_distance(std::uint64_t pending_frames);

// Whether the software encoder takes a frame at `slot`: the first frame always; later ones only when
// slot - last >= software_pacing_distance(pending) (saturating arithmetic).
bool software_pacing_accepts(std::optional<std::int64_t> last_submitted_slot, std::int64_t slot, std::uint64_t pending_frames);

} // namespace mz::window_capture
