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
    EXPECT_EQ(tx.try_send(2).error(), mz::SendError::Full);
    rx.close();
    EXPECT_EQ(tx.try_send(3).error(), mz::SendError::Closed);
}

TEST(Channel, TimedReceiveTellsTimeoutFromClosedAndDrainsFirst)
{
    auto [tx, rx] = mz::make_channel<int>(4);
    EXPECT_EQ(rx.recv_for(5ms).status, mz::RecvStatus::Timeout);
    ASSERT_TRUE(tx.try_send(7));
    tx.reset();
    auto got = rx.recv_for(5ms);
    EXPECT_EQ(got.status, mz::RecvStatus::Value);
    EXPECT_EQ(*got.value, 7);
    EXPECT_EQ(rx.recv_for(5ms).status, mz::RecvStatus::Closed);
}

TEST(Channel, OneShotReplyAcrossThreads)
{
    auto [tx, rx] = mz::make_channel<std::string>(1);
    std::thread worker([tx = std::move(tx)]() mutable { (void)tx.send("done"); });
    auto got = rx.recv_for(5s);
    worker.join();
    ASSERT_EQ(got.status, mz::RecvStatus::Value);
    EXPECT_EQ(*got.value, "done");
}

TEST(Channel, ABlockedSenderIsReleasedWhenTheReceiverGoes)
{
    auto [tx, rx] = mz::make_channel<int>(1);
    ASSERT_TRUE(tx.try_send(1));
    std::optional<std::expected<void, mz::SendError>> result;
    std::thread sender([&, tx = std::move(tx)]() mutable { result = tx.send(2); });
    std::this_thread::sleep_for(20ms);
    rx.close();
    sender.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->error(), mz::SendError::Closed);
}

} // namespace
