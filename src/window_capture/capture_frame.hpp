#pragma once
// The frame that travels from the frame-arrived handler to the capture worker.
#include "platform/capture/capture.hpp"
#include "window_capture/capture_telemetry.hpp"

#include <cstdint>
#include <optional>

namespace mz::window_capture {

// Where a followed frame (a size other than the session's) goes inside the encode frame.
struct FollowGeometry {
    std::uint32_t source_width = 0;
    std::uint32_t source_height = 0;
    std::uint32_t dst_x = 0;
    std::uint32_t dst_y = 0;
    std::uint32_t dst_width = 0;
    std::uint32_t dst_height = 0;
    bool operator==(const FollowGeometry&) const = default;
};

// Moved from the handler to the worker through the frame channel. Holds one pool buffer of the capture
// session (the pixels, already made agile) until it is destroyed.
struct PacedFrame {
    CapturedFrame frame; // pixels empty
    platform::capture::CaptureFramePtr capture_frame; // the owned frame; surface() gives its pixels
    std::int64_t slot_100ns = 0; // grid slot; encoders derive sample times from it
    std::optional<FollowGeometry> follow; // present when the frame is scaled into the encode frame
};

} // namespace mz::window_capture
