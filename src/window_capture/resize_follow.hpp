#pragma once
// Resize following: whether a frame whose size differs from the session's can still be encoded by
// scaling it, centred, into the fixed encode frame. A pure decision over per-session state owned by the
// frame-arrived handler (no lock: the handler serializes its calls).
#include "records/window_capture_status.hpp"
#include "window_capture/capture_frame.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace mz::window_capture {

struct ResizeHistoryEntry {
    std::int64_t time_100ns = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct ResizeFollowState {
    std::vector<ResizeHistoryEntry> history; // one per followed new size, never shortened
    std::optional<std::pair<std::uint32_t, std::uint32_t>> last_size;
    bool following = false;
};

struct ResizeFollowInput {
    std::uint32_t encode_width = 0;
    std::uint32_t encode_height = 0;
    std::uint32_t frame_width = 0;
    std::uint32_t frame_height = 0;
    std::int64_t frame_time_100ns = 0;
    std::int64_t frame_utc_ms = 0;
    bool size_differs = false;
    bool followable = false; // the session's encoder is the hardware encoder
    bool encoder_has_output = false; // submitted packets above 0
};

enum class DenialReason { Structural, ScaleBelowFloor, BudgetExhausted, Oscillation };
// "structural", "resize_follow_scale_below_floor", "resize_follow_budget_exhausted", "resize_follow_oscillation"
std::string_view denial_text(DenialReason reason);

struct FitResult {
    FollowGeometry geometry;
    double scale = 1.0;
};
// Scale to fit (w, h) into (W, H), centred.
FitResult scale_to_fit(std::uint32_t encode_width, std::uint32_t encode_height, std::uint32_t width, std::uint32_t height);

namespace decision {
struct BackToSessionSize { };
struct Follow {
    FollowGeometry geometry;
    double scale;
    records::ResizeEvent event;
};
struct KeepFollowing {
    FollowGeometry geometry;
    double scale;
};
struct Denied {
    records::ResizeEvent event;
    DenialReason reason;
};
} // namespace decision
using ResizeFollowDecision = std::variant<decision::BackToSessionSize, decision::Follow, decision::KeepFollowing, decision::Denied>;

ResizeFollowDecision decide_resize_follow(ResizeFollowState& state, const ResizeFollowInput& input);

} // namespace mz::window_capture
