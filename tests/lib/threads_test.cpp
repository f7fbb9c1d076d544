/*
 * Exercises the thread helpers: spawned threads carry a name, and join_with_deadline returns true
 * once a thread has ended, even by throwing, or false when the deadline passes first, leaving the
 * thread running. A thread spawned beside its caller starts on the other of the caller's two CPUs,
 * then takes the caller's CPU set.
 */
#include "lib/named_thread.hpp"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(JoinWithDeadline, JoinsAThreadSoonAfterItEnds)
{
    // Sleeps briefly so the join really has to wait for the thread to end.
    auto thread = mz::spawn_named_thread("mirelo-zandit-test-short", [] { std::this_thread::sleep_for(30ms); });
    ASSERT_TRUE(thread);
    // Far below the deadline even on a loaded machine; a join that waited for the deadline would take it all.
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(mz::join_with_deadline(std::move(*thread), 60s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(JoinWithDeadline, DetachesAThreadThatMissesItsDeadline)
{
    // Both flags are shared_ptr copies captured by value, so the thread can keep using them after
    // this test returns.
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto thread = mz::spawn_named_thread("mirelo-zandit-test-stuck", [release, ended] {
        while (!release->load())
            std::this_thread::sleep_for(1ms);
        ended->store(true);
    });
    ASSERT_TRUE(thread);
    // The thread spins until release is set, so 50 ms passes and the join must give up.
    EXPECT_FALSE(mz::join_with_deadline(std::move(*thread), 50ms));
    EXPECT_FALSE(ended->load()); // still running, unobserved
    // Lets the unjoined thread leave its loop instead of spinning for the rest of the run.
    release->store(true);
}

TEST(JoinWithDeadline, AThreadThatEndedAbnormallyCountsAsJoined)
{
    auto thread = mz::spawn_named_thread("mirelo-zandit-test-throw", [] { throw std::runtime_error("boom"); });
    ASSERT_TRUE(thread);
    // Waits for the end first, so a 0 ms deadline leaves nothing to wait for.
    while (!thread->is_finished())
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(thread->panicked());
    EXPECT_TRUE(mz::join_with_deadline(std::move(*thread), 0ms));
}

TEST(NamedThread, KernelNameIsCutToFifteenBytes)
{
    std::string seen;
    auto thread = mz::spawn_named_thread("mirelo-zandit-capture-coordinator", [&] {
        // Linux keeps at most 15 bytes of a thread name plus the terminator, so 32 bytes is ample.
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        seen = name;
    });
    ASSERT_TRUE(thread);
    EXPECT_EQ(thread->name(), "mirelo-zandit-capture-coordinator");
    // Joins before reading seen, which the thread writes by reference.
    thread->join();
    EXPECT_EQ(seen, "mirelo-zandit-c");
}

TEST(NamedThread, AThreadBesideItsCallerStartsOnAnotherCpuThenMayUseTheCallersCpus)
{
    cpu_set_t original;
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof original, &original), 0);
    std::vector<int> cpus;
    // Takes the first two CPUs the caller may use; with fewer the test is skipped.
    for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu)
        if (CPU_ISSET(cpu, &original))
            cpus.push_back(cpu);
    if (cpus.size() < 2)
        GTEST_SKIP() << "needs two CPUs";
    // The caller allowed two CPUs, so "another" names exactly one. The kernel may move the caller
    // between them at any time: the placement says which one the spawn saw it on.
    cpu_set_t two;
    CPU_ZERO(&two);
    CPU_SET(cpus[0], &two);
    CPU_SET(cpus[1], &two);
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof two, &two), 0);

    cpu_set_t allowed_inside;
    CPU_ZERO(&allowed_inside);
    auto thread = mz::spawn_named_thread_beside_caller("beside",
        [&] { pthread_getaffinity_np(pthread_self(), sizeof allowed_inside, &allowed_inside); });
    ASSERT_TRUE(thread);
    thread->join();
    // Restores the caller's affinity before any assertion can end the test early.
    pthread_setaffinity_np(pthread_self(), sizeof original, &original);
    auto placed = thread->start_placement_for_test();
    ASSERT_TRUE(placed.kept_off_cpu == cpus[0] || placed.kept_off_cpu == cpus[1]) << placed.kept_off_cpu;
    EXPECT_EQ(placed.first_cpu, placed.kept_off_cpu == cpus[0] ? cpus[1] : cpus[0]);
    EXPECT_TRUE(CPU_EQUAL(&allowed_inside, &two)) << "the thread keeps the caller's CPUs once started";
}

} // namespace
