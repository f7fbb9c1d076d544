// The X11 frame source against the stand-in game on a real (virtual) display.
#include "platform/capture/capture.hpp"
#include "standins/standin_process.hpp"
#include "test_display.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

using namespace mz;
using namespace mz::test;
namespace cap = mz::platform::capture;
using namespace std::chrono_literals;

namespace {

// A grey the stand-in game never draws (its red channel is 200 or below 104): what covers the game,
// or frames it, shows in a frame only when the capture copies the wrong pixels.
constexpr std::uint32_t kNotGameRgb = 0x808080;
// Nor does it draw black: the server blanks the parts of a window's area it does not show.
constexpr std::uint32_t kBlankRgb = 0x000000;

// Collects what the handler sees.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<cap::FrameSize> sizes;
    std::vector<std::int64_t> times;
    std::vector<std::string> problems;
    std::optional<cap::CaptureError> ended;
    std::uint64_t nonblack_pixels = 0;
    // Per frame, of the sampled pixels: the grey and the black above, and coloured ones (the root's
    // pattern, the grey and black are not; nearly all of the game's are).
    std::vector<std::uint32_t> not_game_pixels;
    std::vector<std::uint32_t> blank_pixels;
    std::vector<std::uint32_t> game_pixels;
    std::vector<std::uint64_t> digests; // of the sampled pixels: the game moves from frame to frame
    std::vector<bool> copied; // false where the pixels could not be copied (the window went away meanwhile)

    template <typename Pred> bool wait(Pred pred, std::chrono::milliseconds limit = 5000ms)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return pred(*this); });
    }
};

cap::FrameArrivedHandler collector(Seen& seen)
{
    return [&seen](cap::FramePool& pool) -> std::expected<void, cap::CaptureError> {
        auto next = pool.try_get_next_frame();
        std::lock_guard lock(seen.mutex);
        if (!next) {
            seen.ended = next.error();
        } else if (*next) {
            auto& frame = **next;
            // Every frame gets its row, a frame not copied too (all zero), so rows line up with `sizes`.
            std::uint32_t not_game = 0, blank = 0, game = 0;
            std::uint64_t digest = 0;
            bool copied = false;
            if (auto agile = frame.make_agile(); !agile) {
                seen.problems.push_back("make_agile failed");
            } else if (auto s = frame.surface(); !s) {
                seen.problems.push_back("no surface");
            } else {
                if (s->width != frame.content_size().width || s->stride < s->width * 4)
                    seen.problems.push_back("bad surface geometry");
                copied = true;
                digest = 0xcbf29ce484222325;
                for (std::uint32_t y = 0; y < s->height; y += 7)
                    for (std::uint32_t x = 0; x < s->width; x += 5) {
                        const std::uint8_t* p = s->data + std::size_t(y) * s->stride + x * 4;
                        seen.nonblack_pixels += (p[0] | p[1] | p[2]) != 0;
                        const std::uint32_t rgb = std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
                        not_game += rgb == kNotGameRgb;
                        blank += rgb == kBlankRgb;
                        game += p[0] != p[1] || p[1] != p[2];
                        digest = (digest ^ rgb) * 0x100000001b3;
                    }
            }
            seen.copied.push_back(copied);
            seen.digests.push_back(digest);
            seen.not_game_pixels.push_back(not_game);
            seen.blank_pixels.push_back(blank);
            seen.game_pixels.push_back(game);
            seen.sizes.push_back(frame.content_size());
            seen.times.push_back(frame.system_relative_time_100ns());
        }
        seen.changed.notify_all();
        return {};
    };
}

class X11Capture : public testing::Test {
protected:
    void SetUp() override
    {
        if (!have_display())
            GTEST_SKIP() << "no X display";
    }
    // Opens a session on the game's window, collecting into `seen`, and waits for the first frame.
    std::unique_ptr<cap::CaptureSession> start_collecting(const StandinGame& game, Seen& seen)
    {
        auto session = platform.open_capture_session(*platform.create_default_device(), game.window());
        if (!session || !(*session)->register_frame_handler(collector(seen)) || !(*session)->start_capture()
            || !seen.wait([](Seen& s) { return !s.sizes.empty(); }))
            return nullptr;
        return std::move(*session);
    }

    // Waits until `count` frames more than now have come; false when they do not.
    static bool more_frames(Seen& seen, std::size_t count = 5)
    {
        std::size_t target = 0;
        {
            std::lock_guard lock(seen.mutex);
            target = seen.sizes.size() + count;
        }
        return seen.wait([target](Seen& s) { return s.sizes.size() >= target; }, 10s);
    }
    static std::size_t frame_count(Seen& seen)
    {
        std::lock_guard lock(seen.mutex);
        return seen.sizes.size();
    }
    // Whether frames from `first` on settle on the game, whole (nothing grey, nothing blank) and moving:
    // the first whole one comes, and so do the five after it, not all alike. Until the game draws
    // again, a frame may show what the server held when the capture changed its source (a blank where
    // the window was cleared).
    static testing::AssertionResult settles_on_the_game(Seen& seen, std::size_t first)
    {
        const auto whole = [](Seen& s, std::size_t i) {
            return i < s.copied.size() && s.copied[i] && s.not_game_pixels[i] == 0 && s.blank_pixels[i] == 0 && s.game_pixels[i] > 0;
        };
        std::size_t settled = first;
        const bool came = seen.wait(
            [&](Seen& s) {
                for (; settled < s.sizes.size(); ++settled)
                    if (whole(s, settled))
                        return true;
                return false;
            },
            10s);
        if (!came)
            return testing::AssertionFailure() << "no frame since " << first << " shows the game whole";
        if (!seen.wait([&](Seen& s) { return s.sizes.size() >= settled + 6; }, 10s))
            return testing::AssertionFailure() << "frames stopped";
        std::lock_guard lock(seen.mutex);
        for (std::size_t i = settled; i < settled + 6; ++i)
            if (!seen.copied[i])
                return testing::AssertionFailure() << "frame " << i << " (settled at " << settled << ") was not copied";
            else if (!whole(seen, i))
                return testing::AssertionFailure()
                    << "frame " << i << " (settled at " << settled << " since " << first << "): " << seen.not_game_pixels[i]
                    << " grey, " << seen.blank_pixels[i] << " black, " << seen.game_pixels[i] << " coloured samples";
        if (std::all_of(seen.digests.begin() + settled, seen.digests.begin() + settled + 6,
                [&](std::uint64_t d) { return d == seen.digests[settled]; }))
            return testing::AssertionFailure() << "frames " << settled << " to " << settled + 5 << " are all alike";
        return testing::AssertionSuccess();
    }
    static bool eventually(const std::function<bool()>& condition)
    {
        for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
            if (condition())
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return condition();
    }

    cap::CapturePlatform& platform = cap::system_capture_platform();
};

} // namespace

TEST_F(X11Capture, DeliversTheWindowPixelsOnDamageWithRisingTimes)
{
    StandinGame game({ "--width", "320", "--height", "240", "--fps", "30" });
    ASSERT_NE(game.window(), 0u);
    ASSERT_EQ(platform.is_supported(), true);
    auto device = platform.create_default_device();
    ASSERT_TRUE(device);
    auto session = platform.open_capture_session(*device, game.window());
    ASSERT_TRUE(session) << session.error().step << ": " << session.error().detail();
    EXPECT_EQ((*session)->item_size(), (cap::FrameSize { 320, 240 }));
    Seen seen;
    ASSERT_TRUE((*session)->register_frame_handler(collector(seen)));
    ASSERT_TRUE((*session)->start_capture());
    EXPECT_TRUE(seen.wait([](Seen& s) { return s.sizes.size() >= 5; }));
    (*session)->close();
    std::lock_guard lock(seen.mutex);
    EXPECT_TRUE(seen.problems.empty()) << seen.problems.front();
    EXPECT_GT(seen.nonblack_pixels, 0u);
    for (std::size_t i = 1; i < seen.times.size(); ++i)
        EXPECT_GE(seen.times[i], seen.times[i - 1]);
    for (auto size : seen.sizes)
        EXPECT_EQ(size, (cap::FrameSize { 320, 240 }));
}

TEST_F(X11Capture, FollowsAResizeWithANewlyNamedPixmap)
{
    StandinGame game({ "--width", "320", "--height", "240", "--fps", "30" });
    ASSERT_NE(game.window(), 0u);
    Seen seen;
    auto session = start_collecting(game, seen);
    ASSERT_TRUE(session);
    ASSERT_TRUE(resize_window(game.window(), 200, 120));
    EXPECT_TRUE(seen.wait([](Seen& s) { return s.sizes.back() == cap::FrameSize { 200, 120 }; }));
    session->close();
    std::lock_guard lock(seen.mutex);
    EXPECT_TRUE(seen.problems.empty());
}

// Pacing judges a frame by the size it announces; a window that shrinks before the frame's pixels are
// copied still gives a frame of that size: what is left of the window (blank too: a resize clears
// it), black beyond.
TEST_F(X11Capture, AFrameKeepsItsSizeWhenTheWindowShrinksBeforeItsCopy)
{
    StandinGame game({ "--width", "320", "--height", "240", "--fps", "60" });
    ASSERT_NE(game.window(), 0u);
    for (const char* source : { "screen", "redirect" }) {
        SCOPED_TRACE(source);
        TestDisplay display;
        ASSERT_TRUE(display.ok());
        ASSERT_TRUE(resize_window(game.window(), 320, 240));
        const xcb_window_t cover = std::string(source) == "redirect" ? display.cover(150, 100, 50, 50, kNotGameRgb) : 0;
        std::mutex mutex;
        std::condition_variable copied;
        std::optional<std::expected<void, cap::AgileError>> agile;
        cap::FrameSize announced;
        std::vector<std::uint8_t> pixels;
        auto session = platform.open_capture_session(*platform.create_default_device(), game.window());
        ASSERT_TRUE(session);
        ASSERT_TRUE((*session)->register_frame_handler([&](cap::FramePool& pool) -> std::expected<void, cap::CaptureError> {
            auto next = pool.try_get_next_frame();
            std::lock_guard lock(mutex);
            if (!next || !*next || agile)
                return {};
            announced = (**next).content_size();
            EXPECT_TRUE(resize_window(game.window(), 200, 120));
            agile = (**next).make_agile();
            if (auto s = (**next).surface())
                pixels.assign(s->data, s->data + std::size_t(s->stride) * s->height);
            copied.notify_all();
            return {};
        }));
        ASSERT_TRUE((*session)->start_capture());
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(copied.wait_for(lock, 10s, [&] { return agile.has_value(); }));
            ASSERT_TRUE(*agile);
            ASSERT_EQ(announced, (cap::FrameSize { 320, 240 }));
            ASSERT_EQ(pixels.size(), 320u * 240 * 4);
            const auto at = [&](std::uint32_t x, std::uint32_t y) { return pixels.data() + (std::size_t(y) * 320 + x) * 4; };
            for (std::uint32_t y = 0; y < 240; y += 3)
                for (std::uint32_t x = y < 120 ? 200 : 0; x < 320; x += 3)
                    ASSERT_EQ(at(x, y)[0] | at(x, y)[1] | at(x, y)[2], 0) << x << "," << y;
        }
        EXPECT_EQ(display.redirected(game.window()), cover != 0);
        (*session)->close();
        if (cover)
            display.destroy(cover);
    }
}

TEST_F(X11Capture, ADestroyedWindowEndsTheSourceWithAnError)
{
    StandinGame game({ "--width", "160", "--height", "120", "--fps", "30" });
    ASSERT_NE(game.window(), 0u);
    Seen seen;
    auto session = start_collecting(game, seen);
    ASSERT_TRUE(session);
    game.kill(SIGKILL); // the server destroys the window with its client
    ASSERT_TRUE(seen.wait([](Seen& s) { return s.ended.has_value(); }));
    const auto started = std::chrono::steady_clock::now();
    session->close();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.ended->code, cap::kCodeInvalidWindowHandle);
}

TEST_F(X11Capture, SessionStepsNameTheirFailures)
{
    auto device = platform.create_default_device();
    ASSERT_TRUE(device);
    auto missing = platform.open_capture_session(*device, 0x7FFFFF);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().step, cap::kStepCreateForWindow) << missing.error().detail();
    EXPECT_EQ(std::get<cap::CaptureError>(missing.error().failure).code, cap::kCodeInvalidWindowHandle);

    StandinGame hidden({ "--width", "160", "--height", "120", "--hidden" });
    ASSERT_NE(hidden.window(), 0u);
    auto unmapped = platform.open_capture_session(*device, hidden.window());
    ASSERT_FALSE(unmapped); // an unmapped window has no content to name
    EXPECT_EQ(unmapped.error().step, cap::kStepCreateFramePool);
}

TEST_F(X11Capture, WithoutRenderNodesTheDefaultDeviceIsASoftwareAdapter)
{
    if (std::getenv("MZ_HAVE_DRI") || access("/dev/dri", F_OK) == 0)
        GTEST_SKIP() << "this machine has DRM nodes";
    auto device = platform.create_default_device();
    ASSERT_TRUE(device);
    auto adapter = (*device)->adapter();
    ASSERT_TRUE(adapter);
    EXPECT_TRUE(adapter->software);
    EXPECT_FALSE(adapter->description.empty());
    auto adapters = platform.enumerate_adapters();
    ASSERT_TRUE(adapters);
    EXPECT_TRUE(adapters->empty());
}

TEST_F(X11Capture, HeldFramesAreBoundedByThePoolAndTheRestIsBackPressure)
{
    StandinGame game({ "--width", "320", "--height", "240", "--fps", "60" });
    ASSERT_NE(game.window(), 0u);
    // Keeps every frame it can copy, as a worker that never encodes would; counts refusals.
    struct Held {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<cap::CaptureFramePtr> frames;
        int no_free_buffer = 0, other_failures = 0;
    } held;
    auto session = platform.open_capture_session(*platform.create_default_device(), game.window());
    ASSERT_TRUE(session);
    ASSERT_TRUE((*session)->register_frame_handler([&held](cap::FramePool& pool) -> std::expected<void, cap::CaptureError> {
        auto next = pool.try_get_next_frame();
        if (!next || !*next)
            return {};
        auto agile = (**next).make_agile();
        std::lock_guard lock(held.mutex);
        if (agile)
            held.frames.push_back(std::move(*next));
        else if (agile.error().kind == cap::AgileError::Kind::NoFreeBuffer)
            ++held.no_free_buffer;
        else
            ++held.other_failures;
        held.changed.notify_all();
        return {};
    }));
    ASSERT_TRUE((*session)->start_capture());
    const auto wait = [&](auto pred) {
        std::unique_lock lock(held.mutex);
        return held.changed.wait_for(lock, 10s, [&] { return pred(); });
    };
    EXPECT_TRUE(wait([&] { return held.no_free_buffer >= 3; }));
    {
        std::lock_guard lock(held.mutex);
        EXPECT_EQ(held.frames.size(), cap::kFramePoolBuffers);
        held.frames.erase(held.frames.begin()); // the worker lets go of one frame
    }
    EXPECT_TRUE(wait([&] { return held.frames.size() == cap::kFramePoolBuffers; }));
    (*session)->close();
    std::lock_guard lock(held.mutex);
    EXPECT_EQ(held.frames.size(), cap::kFramePoolBuffers);
    EXPECT_EQ(held.other_failures, 0);
}

TEST_F(X11Capture, ContentPassedOverIsOfferedAgainWhenNothingNewIsDrawn)
{
    StandinGame game({ "--width", "320", "--height", "240", "--fps", "0" }); // draws once, then stands still
    ASSERT_NE(game.window(), 0u);
    // Passes over the first frame asking for it 80 ms later; copies what comes then.
    struct Offers {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::int64_t> times;
        bool copied = false;
    } offers;
    auto session = platform.open_capture_session(*platform.create_default_device(), game.window());
    ASSERT_TRUE(session);
    ASSERT_TRUE((*session)->register_frame_handler([&offers](cap::FramePool& pool) -> std::expected<void, cap::CaptureError> {
        auto next = pool.try_get_next_frame();
        if (!next || !*next)
            return {};
        std::lock_guard lock(offers.mutex);
        offers.times.push_back((**next).system_relative_time_100ns());
        if (offers.times.size() == 1)
            pool.offer_again_at(offers.times[0] + 800'000);
        else
            offers.copied = offers.copied || (**next).make_agile().has_value();
        offers.changed.notify_all();
        return {};
    }));
    ASSERT_TRUE((*session)->start_capture());
    {
        std::unique_lock lock(offers.mutex);
        ASSERT_TRUE(offers.changed.wait_for(lock, 10s, [&] { return offers.copied; })) << "offered " << offers.times.size();
        EXPECT_GE(offers.times[1] - offers.times[0], 800'000);
    }
    // Asked for nothing more: the source waits for damage again instead of offering every turn.
    std::this_thread::sleep_for(300ms);
    (*session)->close();
    std::lock_guard lock(offers.mutex);
    EXPECT_EQ(offers.times.size(), 2u);
}

// Without a compositor an uncovered window is copied from the screen as it is, and redirected (so its
// content stays whole) only while something covers it or it reaches past the screen's edge.
TEST_F(X11Capture, RedirectsOnlyWhileTheWindowIsCoveredAndFramesKeepComing)
{
    StandinGame game({ "--width", "320", "--height", "240", "--fps", "60" });
    ASSERT_NE(game.window(), 0u);
    TestDisplay display;
    ASSERT_TRUE(display.ok());
    xcb_window_t cover = 0;
    struct Case {
        const char* name;
        std::function<void()> cover, uncover;
    };
    const Case cases[] = {
        { "partly covered", [&] { cover = display.cover(100, 100, 100, 100, kNotGameRgb); }, [&] { display.destroy(cover); } },
        { "wholly covered", [&] { cover = display.cover(0, 0, 400, 300, kNotGameRgb); }, [&] { display.unmap(cover); } },
        { "partly off the screen", [&] { display.move(game.window(), -60, 0); }, [&] { display.move(game.window(), 0, 0); } },
        { "covered over a window manager's frame",
            [&] {
                const xcb_window_t frame = display.create_window(20, 20, 360, 290, kNotGameRgb, 0, 2);
                display.reparent(game.window(), frame, 10, 30);
                display.map(frame);
                cover = display.cover(300, 0, 200, 200, kNotGameRgb);
            },
            [&] { display.destroy(cover); } },
    };
    Seen seen;
    auto session = start_collecting(game, seen);
    ASSERT_TRUE(session);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(display.redirected(game.window())) << "an uncovered window is copied from the screen";
        ASSERT_TRUE(more_frames(seen));

        c.cover();
        ASSERT_TRUE(eventually([&] { return display.redirected(game.window()); }));
        EXPECT_TRUE(settles_on_the_game(seen, frame_count(seen)));

        c.uncover();
        ASSERT_TRUE(eventually([&] { return !display.redirected(game.window()); })) << "the redirect is undone";
        EXPECT_TRUE(settles_on_the_game(seen, frame_count(seen)));
    }
    session->close();
    std::lock_guard lock(seen.mutex);
    EXPECT_TRUE(seen.problems.empty()) << seen.problems.front();
}

TEST_F(X11Capture, AWindowMinimisedWhileCoveredGivesTheGameAgainOnceRestored)
{
    StandinGame game({ "--width", "320", "--height", "240", "--fps", "60" });
    ASSERT_NE(game.window(), 0u);
    TestDisplay display;
    ASSERT_TRUE(display.ok());
    display.cover(100, 100, 100, 100, kNotGameRgb);
    Seen seen;
    auto session = start_collecting(game, seen);
    ASSERT_TRUE(session);
    ASSERT_TRUE(eventually([&] { return display.redirected(game.window()); }));

    display.unmap(game.window());
    ASSERT_TRUE(eventually([&] { return !display.redirected(game.window()); })) << "nothing to keep while minimised";
    display.map(game.window());
    ASSERT_TRUE(eventually([&] { return display.redirected(game.window()); }));
    // The window has a new pixmap since it was mapped again: frames show its current content.
    EXPECT_TRUE(settles_on_the_game(seen, frame_count(seen)));
    session->close();
}

// A game asking to bypass compositing (as fullscreen games do) is never redirected: what covers it is
// then missing from the capture (the server blanks it).
TEST_F(X11Capture, AWindowAskingToBypassCompositingIsNeverRedirected)
{
    StandinGame game({ "--width", "320", "--height", "240", "--fps", "60" });
    ASSERT_NE(game.window(), 0u);
    TestDisplay display;
    ASSERT_TRUE(display.ok());
    display.set_cardinal(game.window(), "_NET_WM_BYPASS_COMPOSITOR", 1);
    Seen seen;
    auto session = start_collecting(game, seen);
    ASSERT_TRUE(session);
    display.cover(100, 100, 100, 100, kNotGameRgb);
    EXPECT_TRUE(seen.wait([](Seen& s) { return !s.blank_pixels.empty() && s.blank_pixels.back() > 0; }, 10s));
    ASSERT_TRUE(more_frames(seen, 10));
    EXPECT_FALSE(display.redirected(game.window()));

    display.set_cardinal(game.window(), "_NET_WM_BYPASS_COMPOSITOR", 0); // no preference any more
    ASSERT_TRUE(eventually([&] { return display.redirected(game.window()); }));
    EXPECT_TRUE(settles_on_the_game(seen, frame_count(seen)));
    session->close();
}

// The stand-in compositor redirects and draws nothing, so only its pixmap holds the game. Both
// windows reach past the screen's edge, where the server refuses to copy a window's area.
TEST_F(X11Capture, UnderACompositorTheGameIsCopiedFromItsPixmap)
{
    struct Case {
        const char* name;
        bool framed;
    };
    for (const Case& c : { Case { "the game's own window", false }, Case { "the frame around it", true } }) {
        SCOPED_TRACE(c.name);
        StandinGame game({ "--width", "320", "--height", "240", "--fps", "60" });
        ASSERT_NE(game.window(), 0u);
        TestDisplay wm, compositor;
        ASSERT_TRUE(wm.ok() && compositor.ok());
        compositor.become_compositor();
        if (c.framed) {
            const xcb_window_t frame = wm.create_window(-30, 40, 380, 300, kNotGameRgb, 0, 3);
            wm.reparent(game.window(), frame, 10, 30);
            compositor.redirect(frame);
            wm.map(frame);
        } else {
            compositor.redirect(game.window());
            wm.move(game.window(), -60, 0);
        }
        ASSERT_TRUE(eventually([&] { return wm.viewable(game.window()); }));
        Seen seen;
        auto session = start_collecting(game, seen);
        ASSERT_TRUE(session);
        wm.cover(0, 0, 200, 200, kNotGameRgb);
        EXPECT_TRUE(settles_on_the_game(seen, 0));
        wm.move(game.window(), c.framed ? 40 : -40, 15); // within the frame: elsewhere in its pixmap
        EXPECT_TRUE(settles_on_the_game(seen, frame_count(seen)));
        session->close();
    }
}

// A compositor that unredirects a fullscreen game does so to spare it a copy per frame: that choice
// stands even when something covers the game. Once no compositor runs, covers are ours to handle.
TEST_F(X11Capture, ACompositorsUnredirectStandsUntilItQuits)
{
    StandinGame game({ "--width", "320", "--height", "240", "--fps", "60" });
    ASSERT_NE(game.window(), 0u);
    TestDisplay wm;
    auto compositor = std::make_unique<TestDisplay>();
    ASSERT_TRUE(wm.ok() && compositor->ok());
    compositor->become_compositor();
    compositor->redirect(game.window());
    Seen seen;
    auto session = start_collecting(game, seen);
    ASSERT_TRUE(session);
    const xcb_window_t cover = wm.cover(100, 100, 100, 100, kNotGameRgb);
    EXPECT_TRUE(settles_on_the_game(seen, 0));

    compositor->unredirect(game.window());
    ASSERT_TRUE(more_frames(seen, 10)) << "frames come from the screen";
    EXPECT_FALSE(wm.redirected(game.window())) << "redirected over the compositor's choice";

    compositor.reset(); // quits: its selection goes
    ASSERT_TRUE(eventually([&] { return wm.redirected(game.window()); })) << "the covered window is redirected";
    EXPECT_TRUE(settles_on_the_game(seen, frame_count(seen)));

    wm.destroy(cover);
    EXPECT_TRUE(eventually([&] { return !wm.redirected(game.window()); }));
    ASSERT_TRUE(more_frames(seen));
    session->close();
}
