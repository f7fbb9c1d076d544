/*
 * Decides, frame by frame, whether a window whose size has left the session size may be scaled and
 * centred into the fixed encode frame. scale_to_fit computes the letterboxed geometry.
 * decide_resize_follow updates the caller's ResizeFollowState, adding each newly followed size to
 * a history that caps the number of follows and detects sizes flipping back and forth within two
 * seconds.
 */
#include "window_capture/resize_follow.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace mz::window_capture {

namespace {

constexpr std::int64_t kOscillationWindow100ns = 20'000'000; // 2 s
constexpr std::size_t kFollowBudget = 8;
constexpr int kMaxFlips = 2;

std::uint32_t round_clamped(double value)
{
    // Rounds halves away from zero and clamps to the uint32 range; NaN and non-positive values
    // give 0.
    double rounded = std::round(value); // halves away from zero
    if (!(rounded > 0))
        return 0;
    if (rounded >= 4294967295.0)
        return 4294967295u;
    return std::uint32_t(rounded);
}

records::ResizeEvent make_event(const ResizeFollowInput& input, const FitResult& fit, bool followed)
{
    return records::ResizeEvent {
        .at_utc_ms = input.frame_utc_ms,
        .src_width = input.frame_width,
        .src_height = input.frame_height,
        .dst_x = fit.geometry.dst_x,
        .dst_y = fit.geometry.dst_y,
        .dst_width = fit.geometry.dst_width,
        .dst_height = fit.geometry.dst_height,
        .scale = fit.scale,
        .followed = followed,
    };
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b)
{
    std::int64_t out;
    if (__builtin_sub_overflow(a, b, &out))
        return std::numeric_limits<std::int64_t>::min();
    return out;
}

} // namespace

std::string_view denial_text(DenialReason reason)
{
    switch (reason) {
    case DenialReason::Structural: return "structural";
    case DenialReason::ScaleBelowFloor: return "resize_follow_scale_below_floor";
    case DenialReason::BudgetExhausted: return "resize_follow_budget_exhausted";
    case DenialReason::Oscillation: return "resize_follow_oscillation";
    }
    // Out-of-range enum values fall back to the structural text.
    return "structural";
}

FitResult scale_to_fit(std::uint32_t encode_width, std::uint32_t encode_height, std::uint32_t width, std::uint32_t height)
{
    double W = encode_width, H = encode_height, w = width, h = height;
    double s = std::min(W / w, H / h);
    FitResult fit;
    auto& g = fit.geometry;
    g.source_width = width;
    g.source_height = height;
    // Each side is rounded separately and capped at the encode size; e.g. 1280x720 into 1920x1080
    // gives s=1.5, 1920x1080 at 0,0, while 1000x1000 gives s=1.08, 1080x1080 at x=420. The
    // reported scale is recomputed from the rounded sizes.
    g.dst_width = std::min(encode_width, round_clamped(s * w));
    g.dst_height = std::min(encode_height, round_clamped(s * h));
    g.dst_x = (encode_width - g.dst_width) / 2;
    g.dst_y = (encode_height - g.dst_height) / 2;
    fit.scale = std::min(double(g.dst_width) / w, double(g.dst_height) / h);
    return fit;
}

ResizeFollowDecision decide_resize_follow(ResizeFollowState& state, const ResizeFollowInput& input)
{
    std::pair size { input.frame_width, input.frame_height };
    if (!input.size_differs) {
        state.following = false;
        state.last_size = size;
        return decision::BackToSessionSize {};
    }
    auto fit = scale_to_fit(input.encode_width, input.encode_height, input.frame_width, input.frame_height);
    auto deny = [&](DenialReason reason) -> ResizeFollowDecision {
        return decision::Denied { make_event(input, fit, false), reason };
    };
    if (!input.followable || !input.encoder_has_output)
        return deny(DenialReason::Structural);
    // The same size as the last decision keeps following only if it was followed, without using
    // budget or history.
    if (state.last_size == size) {
        if (state.following)
            return decision::KeepFollowing { fit.geometry, fit.scale };
        return deny(DenialReason::Structural);
    }
    if (fit.scale < 0.5)
        return deny(DenialReason::ScaleBelowFloor);
    if (state.history.size() >= kFollowBudget)
        return deny(DenialReason::BudgetExhausted);

    // Counts A,B,A patterns over recent followed sizes plus this one; e.g. recent history A,B,A,B
    // and then A gives three flips, which is denied.
    auto since = saturating_sub(input.frame_time_100ns, kOscillationWindow100ns);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
    for (const auto& entry : state.history)
        if (entry.time_100ns >= since)
            sizes.emplace_back(entry.width, entry.height);
    sizes.push_back(size);
    int flips = 0;
    for (std::size_t i = 0; i + 2 < sizes.size(); ++i)
        if (sizes[i + 2] == sizes[i] && sizes[i + 1] != sizes[i])
            ++flips;
    if (flips > kMaxFlips)
        return deny(DenialReason::Oscillation);

    state.following = true;
    state.last_size = size;
    state.history.push_back({ input.frame_time_100ns, input.frame_width, input.frame_height });
    return decision::Follow { fit.geometry, fit.scale, make_event(input, fit, true) };
}

} // namespace mz::window_capture
