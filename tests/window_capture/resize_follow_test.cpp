/*
 * Tests the resize-follow policy: scale_to_fit gives the centred geometry and scale for a frame
 * inside the encode size, and decide_resize_follow turns each frame into a decision. A single
 * ResizeFollowState is passed to successive calls and carries the following flag and the history
 * of sizes that were followed. Each test feeds a timed series of frames and checks the decision
 * variant (Follow, KeepFollowing, BackToSessionSize or Denied) and its denial reason: structural,
 * scale below the floor, budget exhausted or oscillation.
 */
#include "window_capture/resize_follow.hpp"

#include <gtest/gtest.h>

namespace mz::window_capture {
namespace {

// Builds an input against a fixed 1920x1080 encode size, with followable and encoder output both
// set, so a test varies only size, time and size_differs; differs=false marks a frame at the
// session size.
ResizeFollowInput frame(std::uint32_t w, std::uint32_t h, std::int64_t time_100ns = 0, bool differs = true)
{
    return ResizeFollowInput {
        .encode_width = 1920,
        .encode_height = 1080,
        .frame_width = w,
        .frame_height = h,
        .frame_time_100ns = time_100ns,
        .frame_utc_ms = 1'700'000'000'000,
        .size_differs = differs,
        .followable = true,
        .encoder_has_output = true,
    };
}

// Yields the reason only for a Denied decision and nullopt for any other variant, so comparing the
// result with a reason fails whenever the frame was not denied.
std::optional<DenialReason> denial(const ResizeFollowDecision& d)
{
    if (auto* denied = std::get_if<decision::Denied>(&d))
        return denied->reason;
    return std::nullopt;
}

TEST(ResizeFollow, ScaleToFitCentresTheFramePerVectors)
{
    struct Case {
        std::uint32_t W, H, w, h;
        FollowGeometry geometry;
        double scale;
    } cases[] = {
        { 1920, 1080, 1280, 1024, { 1280, 1024, 285, 0, 1350, 1080 }, 1.0546875 },
        { 1920, 1080, 1920, 1080, { 1920, 1080, 0, 0, 1920, 1080 }, 1.0 },
        { 1920, 1080, 3840, 1080, { 3840, 1080, 0, 270, 1920, 540 }, 0.5 },
        { 1280, 720, 800, 600, { 800, 600, 160, 0, 960, 720 }, 1.2 },
    };
    // For 1280x1024 in 1920x1080 the height limits: 1080/1024 = 1.0546875 is below 1920/1280 =
    // 1.5, so the frame is drawn 1350x1080 and centred at x = (1920 - 1350) / 2 = 285.
    for (const auto& c : cases) {
        auto fit = scale_to_fit(c.W, c.H, c.w, c.h);
        EXPECT_EQ(fit.geometry, c.geometry) << c.w << "x" << c.h;
        EXPECT_DOUBLE_EQ(fit.scale, c.scale) << c.w << "x" << c.h;
    }
}

TEST(ResizeFollow, FollowsKeepsAndEndsAtSessionSize)
{
    ResizeFollowState state;
    // A frame at the session size decides BackToSessionSize even when nothing has been followed
    // yet.
    EXPECT_TRUE(std::holds_alternative<decision::BackToSessionSize>(decide_resize_follow(state, frame(1920, 1080, 0, false))));

    auto first = decide_resize_follow(state, frame(1280, 1024, 10));
    auto* follow = std::get_if<decision::Follow>(&first);
    ASSERT_NE(follow, nullptr);
    EXPECT_EQ(follow->geometry, (FollowGeometry { 1280, 1024, 285, 0, 1350, 1080 }));
    EXPECT_TRUE(follow->event.followed);
    EXPECT_EQ(follow->event.at_utc_ms, 1'700'000'000'000);
    EXPECT_EQ(follow->event.dst_x, 285);
    EXPECT_TRUE(state.following);

    // The same size again while following needs no new geometry.
    EXPECT_TRUE(std::holds_alternative<decision::KeepFollowing>(decide_resize_follow(state, frame(1280, 1024, 20))));
    EXPECT_TRUE(std::holds_alternative<decision::BackToSessionSize>(decide_resize_follow(state, frame(1920, 1080, 30, false))));
    EXPECT_FALSE(state.following);
    // The last size is now the session size, so the earlier size counts as new again.
    EXPECT_TRUE(std::holds_alternative<decision::Follow>(decide_resize_follow(state, frame(1280, 1024, 40))));
}

TEST(ResizeFollow, DeniesStructurallyWithoutHardwareOrOutput)
{
    // Each pair clears one of the two conditions, and either alone is enough for a Structural
    // denial; the denied frame adds nothing to history.
    for (auto [followable, has_output] : { std::pair { false, true }, std::pair { true, false } }) {
        ResizeFollowState state;
        auto input = frame(1280, 1024);
        input.followable = followable;
        input.encoder_has_output = has_output;
        auto decided = decide_resize_follow(state, input);
        EXPECT_EQ(denial(decided), DenialReason::Structural);
        EXPECT_FALSE(std::get<decision::Denied>(decided).event.followed);
        EXPECT_TRUE(state.history.empty());
    }
}

TEST(ResizeFollow, ScaleFloorIsHalf)
{
    ResizeFollowState state;
    // 1920/3924 is about 0.489, below the 0.5 floor; 3840x2160 fits at exactly 0.5 and is
    // followed, so the floor itself passes.
    auto below = frame(3924, 1080); // fits at 0.489
    EXPECT_EQ(denial(decide_resize_follow(state, below)), DenialReason::ScaleBelowFloor);
    EXPECT_EQ(denial_text(DenialReason::ScaleBelowFloor), "resize_follow_scale_below_floor");
    EXPECT_TRUE(std::holds_alternative<decision::Follow>(decide_resize_follow(state, frame(3840, 2160))));
}

TEST(ResizeFollow, BudgetOfEightNewSizesPerSession)
{
    ResizeFollowState state;
    std::int64_t t = 0;
    // Sizes 1000x800 through 1070x800 each count once. Returning to the session size between them
    // does not give the count back, so the ninth new size is denied.
    for (std::uint32_t i = 0; i < 8; ++i) {
        t += 30'000'000; // 3 s apart: no oscillation
        EXPECT_TRUE(std::holds_alternative<decision::Follow>(decide_resize_follow(state, frame(1000 + i * 10, 800, t)))) << i;
        (void)decide_resize_follow(state, frame(1920, 1080, t + 1, false)); // back to session size refills nothing
    }
    auto ninth = decide_resize_follow(state, frame(1500, 800, t + 30'000'000));
    EXPECT_EQ(denial(ninth), DenialReason::BudgetExhausted);
    EXPECT_EQ(denial_text(DenialReason::BudgetExhausted), "resize_follow_budget_exhausted");
}

TEST(ResizeFollow, OscillationWithinTwoSecondsIsDenied)
{
    ResizeFollowState state;
    auto a = [](std::int64_t t) { return frame(1280, 1024, t); };
    auto b = [](std::int64_t t) { return frame(1600, 900, t); };
    EXPECT_TRUE(std::holds_alternative<decision::Follow>(decide_resize_follow(state, a(0))));
    EXPECT_TRUE(std::holds_alternative<decision::Follow>(decide_resize_follow(state, b(1'000'000))));
    EXPECT_TRUE(std::holds_alternative<decision::Follow>(decide_resize_follow(state, a(2'000'000))));
    EXPECT_TRUE(std::holds_alternative<decision::Follow>(decide_resize_follow(state, b(3'000'000))));
    // Times are in 100 ns units, so these frames are 0.1 s apart. The first four alternations
    // follow and the fifth is denied. History stays at four entries, so the denied frame is not
    // recorded.
    auto fifth = decide_resize_follow(state, a(4'000'000));
    EXPECT_EQ(denial(fifth), DenialReason::Oscillation);
    EXPECT_EQ(state.history.size(), 4u);

    // The same alternation spaced 2.5 s apart, beyond the two-second window, is followed every
    // time.
    ResizeFollowState slow;
    for (int i = 0; i < 5; ++i) {
        auto t = std::int64_t(i) * 25'000'000; // 2.5 s apart
        auto input = i % 2 ? frame(1600, 900, t) : frame(1280, 1024, t);
        EXPECT_TRUE(std::holds_alternative<decision::Follow>(decide_resize_follow(slow, input))) << i;
    }
}

} // namespace
} // namespace mz::window_capture
