/*
 * Tests for two concurrency helpers. Guarded<T> runs code under its lock through with_locked or a
 * lock() handle, and it becomes poisoned when a holder throws; after that, every lock attempt
 * comes back empty. make_channel builds a bounded queue whose sender and receiver report Full,
 * Closed, Timeout or Value. A waker taken from the receiver can cut a wait short, but it never
 * consumes or hides queued values.
 */
#include "lib/channel.hpp"
#include "lib/guarded.hpp"

#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(Guarded, AHolderThatThrowsPoisonsTheValue)
{
    mz::Guarded<int> value(1);
    EXPECT_EQ(value.with_locked([](int& v) { return ++v; }).value(), 2);
    // The exception reaches the caller, and the value counts as poisoned afterwards.
    EXPECT_THROW((void)value.with_locked([](int&) -> int { throw std::runtime_error("x"); }), std::runtime_error);
    EXPECT_TRUE(value.is_poisoned());
    EXPECT_FALSE(value.lock());
    EXPECT_FALSE(value.with_locked([](int& v) { return v; }));
}

TEST(Guarded, PoisonHookAndEarlyUnlock)
{
    mz::Guarded<int> value(0);
    {
        auto locked = value.lock();
        ASSERT_TRUE(locked);
        **locked = 5;
        // unlock() releases the lock before the handle leaves scope, so the with_locked below can
        // take it while the handle still exists.
        locked->unlock();
        EXPECT_EQ(value.with_locked([](int& v) { return v; }).value(), 5);
    }
    value.poison_for_test();
    EXPECT_FALSE(value.lock());
}

TEST(Channel, TrySendTellsFullFromClosed)
{
    auto [tx, rx] = mz::make_channel<int>(1);
    EXPECT_TRUE(tx.try_send(1));
    // With capacity 1 the second send finds the queue full, a result distinct from the receiver
    // having closed.
    EXPECT_EQ(tx.try_send(2).error(), mz::SendError::Full);
    rx.close();
    EXPECT_EQ(tx.try_send(3).error(), mz::SendError::Closed);
}

TEST(Channel, TimedReceiveTellsTimeoutFromClosedAndDrainsFirst)
{
    auto [tx, rx] = mz::make_channel<int>(4);
    EXPECT_EQ(rx.recv_for(5ms).status, mz::RecvStatus::Timeout);
    ASSERT_TRUE(tx.try_send(7));
    // Resetting the only sender closes the channel, yet the queued 7 still comes out before Closed
    // is reported.
    tx.reset();
    auto got = rx.recv_for(5ms);
    EXPECT_EQ(got.status, mz::RecvStatus::Value);
    EXPECT_EQ(*got.value, 7);
    EXPECT_EQ(rx.recv_for(5ms).status, mz::RecvStatus::Closed);
}

TEST(Channel, OneShotReplyAcrossThreads)
{
    auto [tx, rx] = mz::make_channel<std::string>(1);
    // The sender moves into the worker, so the only sender lives on that thread.
    std::thread worker([tx = std::move(tx)]() mutable { (void)tx.send("done"); });
    auto got = rx.recv_for(5s);
    worker.join();
    ASSERT_EQ(got.status, mz::RecvStatus::Value);
    EXPECT_EQ(*got.value, "done");
}

TEST(Channel, AWakerEndsTheCurrentOrNextWaitButNeverHidesAValue)
{
    auto [tx, rx] = mz::make_channel<int>(4);
    auto waker = rx.waker();
    const auto long_wait = 60s;

    // A wait in progress ends at the wake, long before its limit.
    auto began = std::chrono::steady_clock::now();
    std::thread ringer([&] {
        std::this_thread::sleep_for(20ms);
        waker.wake();
    });
    auto got = rx.recv_for(long_wait);
    ringer.join();
    // A wake ends the receive with Timeout, not a value. The elapsed-time check proves it returned
    // long before the 60 s limit.
    EXPECT_EQ(got.status, mz::RecvStatus::Timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - began, long_wait / 2);

    // A wake while nobody waits ends the next wait at once; the one after waits again, for a value.
    waker.wake();
    // A wake with no waiter is kept, ends the next receive at once, and is then used up.
    EXPECT_EQ(rx.recv_for(long_wait).status, mz::RecvStatus::Timeout);
    std::thread late_sender([&] {
        std::this_thread::sleep_for(20ms);
        (void)tx.try_send(9);
    });
    got = rx.recv_for(long_wait);
    late_sender.join();
    ASSERT_EQ(got.status, mz::RecvStatus::Value);
    EXPECT_EQ(*got.value, 9);

    // Queued values come first; a closed channel still reads as closed.
    ASSERT_TRUE(tx.try_send(3));
    // Even with a wake pending, the queued 3 is returned as a value.
    waker.wake();
    got = rx.recv_for(long_wait);
    ASSERT_EQ(got.status, mz::RecvStatus::Value);
    EXPECT_EQ(*got.value, 3);
    tx.reset();
    EXPECT_EQ(rx.recv_for(long_wait).status, mz::RecvStatus::Closed);

    // Once the channel is gone the waker does nothing.
    rx.close();
    // Calling wake after close must be harmless; nothing is checked beyond it returning.
    waker.wake();
}

TEST(Channel, AWaitForAWakeLeavesValuesQueuedAndEndsOnlyAtAWake)
{
    auto [tx, rx] = mz::make_channel<int>(4);
    auto waker = rx.waker();
    const auto long_wait = 60s;

    // A queued value does not end it: the wait runs to its limit and the value stays.
    ASSERT_TRUE(tx.try_send(5));
    // wait_for_wake returns false at its limit and leaves the queued value alone, as size()
    // confirms.
    EXPECT_FALSE(rx.wait_for_wake(10ms));
    EXPECT_EQ(rx.size(), 1u);

    // A wake in progress or pending ends it long before its limit, once.
    auto began = std::chrono::steady_clock::now();
    std::thread ringer([&] {
        std::this_thread::sleep_for(20ms);
        waker.wake();
    });
    EXPECT_TRUE(rx.wait_for_wake(long_wait));
    ringer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - began, long_wait / 2);
    // A wake sent before the wait is kept and ends it at once. The wait after that sees no wake
    // and runs out after 10 ms.
    waker.wake();
    EXPECT_TRUE(rx.wait_for_wake(long_wait));
    EXPECT_FALSE(rx.wait_for_wake(10ms));
    auto got = rx.try_recv();
    ASSERT_EQ(got.status, mz::RecvStatus::Value);
    EXPECT_EQ(*got.value, 5);
}

TEST(Channel, ABlockedSenderIsReleasedWhenTheReceiverGoes)
{
    auto [tx, rx] = mz::make_channel<int>(1);
    ASSERT_TRUE(tx.try_send(1));
    std::optional<std::expected<void, mz::SendError>> result;
    // The sender blocks on the full queue, and the sleep gives it time to do so. Closing the
    // receiver must release it with Closed.
    std::thread sender([&, tx = std::move(tx)]() mutable { result = tx.send(2); });
    std::this_thread::sleep_for(20ms);
    rx.close();
    sender.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->error(), mz::SendError::Closed);
}

} // namespace
