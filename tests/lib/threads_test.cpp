#include "lib/named_thread.hpp"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(JoinWithDeadline, JoinsAThreadSoonAfterItEnds)
{
    auto thread = mz::spawn_named_thread("mirelo-zandit-test-short", [] { std::this_thread::sleep_for(30ms); });
    ASSERT_TRUE(thread);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(mz::join_with_deadline(std::move(*thread), 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(JoinWithDeadline, DetachesAThreadThatMissesItsDeadline)
{
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto thread = mz::spawn_named_thread("mirelo-zandit-test-stuck", [release, ended] {
        while (!release->load())
            std::this_thread::sleep_for(1ms);
        ended->store(true);
    });
    ASSERT_TRUE(thread);
    EXPECT_FALSE(mz::join_with_deadline(std::move(*thread), 50ms));
    EXPECT_FALSE(ended->load()); // still running, unobserved
    release->store(true);
}

TEST(JoinWithDeadline, AThreadThatEndedAbnormallyCountsAsJoined)
{
    auto thread = mz::spawn_named_thread("mirelo-zandit-test-throw", [] { throw std::runtime_error("boom"); });
    ASSERT_TRUE(thread);
    while (!thread->is_finished())
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(thread->panicked());
    EXPECT_TRUE(mz::join_with_deadline(std::move(*thread), 0ms));
}

TEST(NamedThread, KernelNameIsCutToFifteenBytes)
{
    std::string seen;
    auto thread = mz::spawn_named_thread("mirelo-zandit-capture-coordinator", [&] {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        seen = name;
    });
    ASSERT_TRUE(thread);
    EXPECT_EQ(thread->name(), "mirelo-zandit-capture-coordinator");
    thread->join();
    EXPECT_EQ(seen, "mirelo-zandit-c");
}

} // namespace
