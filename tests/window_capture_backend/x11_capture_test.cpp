// The X11 frame source against the stand-in game on a real (virtual) display.
#include "platform/capture/capture.hpp"
#include "standin_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

using namespace mz;
using namespace mz::test;
namespace cap = mz::platform::capture;
using namespace std::chrono_literals;

namespace {

// Collects what the handler sees.
struct Seen {
    // Every field below is written by the handler under this mutex and read by tests under it.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<cap::FrameSize> sizes;
    std::vector<std::int64_t> times;
    std::vector<std::string> problems;
    // Set when try_get_next_frame returns an error, meaning the source ended.
    std::optional<cap::CaptureError> ended;
    std::uint64_t nonblack_pixels = 0;

    // The predicate receives the Seen with the mutex held. Returns false if limit (5 s by default)
    // passes without it holding.
    template<typename Pred>
    bool wait(Pred pred, std::chrono::milliseconds limit = 5000ms)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return pred(*this); });
    }
};

// The handler keeps a reference, so seen must outlive every handler call. The tests close the
// session before reading it.
cap::FrameArrivedHandler collector(Seen& seen)
{
    return [&seen](cap::FramePool& pool) -> std::expected<void, cap::CaptureError> {
        // The frame is fetched before locking, so the lock covers only the bookkeeping. An empty
        // result, meaning no frame, leads only to a notification.
        auto next = pool.try_get_next_frame();
        std::lock_guard lock(seen.mutex);
        if (!next) {
            seen.ended = next.error();
        } else if (*next) {
            auto& frame = **next;
            if (auto agile = frame.make_agile(); !agile) {
                seen.problems.push_back("make_agile failed");
            } else if (auto s = frame.surface(); !s) {
                seen.problems.push_back("no surface");
            } else {
                // The surface must be as wide as the content and have at least 4 bytes per pixel
                // per row.
                if (s->width != frame.content_size().width || s->stride < s->width * 4)
                    seen.problems.push_back("bad surface geometry");
                // Samples every 7th row and 5th column. For 320x240 that is 35 rows x 64 columns =
                // 2240 pixels. A pixel counts as non-black if any of its first three bytes is
                // non-zero, and the fourth byte is ignored.
                for (std::uint32_t y = 0; y < s->height; y += 7)
                    for (std::uint32_t x = 0; x < s->width; x += 5) {
                        const std::uint8_t* p = s->data + std::size_t(y) * s->stride + x * 4;
                        seen.nonblack_pixels += (p[0] | p[1] | p[2]) != 0;
                    }
            }
            // Size and time are recorded even when the surface checks failed, so frame counts stay
            // complete.
            seen.sizes.push_back(frame.content_size());
            seen.times.push_back(frame.system_relative_time_100ns());
        }
        // Notifies on every call, including calls with no frame, so waiters recheck their
        // predicates.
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
        // Returns nullptr if opening, registering, starting or receiving the first frame within
        // Seen::wait's 5 s fails.
        auto session = platform.open_capture_session(*platform.create_default_device(), game.window());
        if (!session || !(*session)->register_frame_handler(collector(seen)) || !(*session)->start_capture()
            || !seen.wait([](Seen& s) { return !s.sizes.empty(); }))
            return nullptr;
        return std::move(*session);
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
    // front() is evaluated only when the expectation fails, which is when problems is non-empty.
    EXPECT_TRUE(seen.problems.empty()) << seen.problems.front();
    EXPECT_GT(seen.nonblack_pixels, 0u);
    // Times may repeat but must never decrease.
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
    // sizes is non-empty here because start_collecting waited for a first frame.
    EXPECT_TRUE(seen.wait([](Seen& s) { return s.sizes.back() == cap::FrameSize { 200, 120 }; }));
    session->close();
    std::lock_guard lock(seen.mutex);
    EXPECT_TRUE(seen.problems.empty());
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
    // Closing after the source has ended must return within a second.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.ended->code, cap::kCodeInvalidWindowHandle);
}

TEST_F(X11Capture, SessionStepsNameTheirFailures)
{
    auto device = platform.create_default_device();
    ASSERT_TRUE(device);
    // This id is taken as naming no window, so session creation fails at its first step.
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
    // Either the environment variable or an existing /dev/dri marks a machine with hardware nodes.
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
    // The software adapter is the default device but is not listed among the enumerated adapters.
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
        // Errors and empty fetches are ignored. Only copy outcomes are counted.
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
    // Three refusals show the pool is exhausted and stays so while every frame is held.
    EXPECT_TRUE(wait([&] { return held.no_free_buffer >= 3; }));
    {
        std::lock_guard lock(held.mutex);
        // Every held frame occupies one pool buffer, so the count equals the pool size.
        EXPECT_EQ(held.frames.size(), cap::kFramePoolBuffers);
        held.frames.erase(held.frames.begin()); // the worker lets go of one frame
    }
    // Releasing one frame frees exactly one buffer, which the next copied frame takes.
    EXPECT_TRUE(wait([&] { return held.frames.size() == cap::kFramePoolBuffers; }));
    (*session)->close();
    std::lock_guard lock(held.mutex);
    // Closing adds no frames beyond the refill.
    EXPECT_EQ(held.frames.size(), cap::kFramePoolBuffers);
    EXPECT_EQ(held.other_failures, 0);
}
