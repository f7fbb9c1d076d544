/*
 * Starts POSIX threads that report their end, an escaped exception and their starting CPU through
 * a Shared block held by both the handle and the thread's Start record. spawn_placed_thread
 * heap-allocates a Start and hands it to thread_main, which owns and frees it. The thread records
 * its first CPU, may widen its affinity, names itself, runs the body, catches any exception and
 * finally publishes finished with release order. JoinableThread reads those flags with acquire
 * order, and join_with_deadline polls them so it joins only a thread whose body has returned.
 */
#include "lib/named_thread.hpp"

#include "platform/thread/thread.hpp"

#include <cstring>
#include <optional>
#include <sched.h>
#include <thread>
#include <utility>

namespace mz {
namespace {

struct Start {
    std::string name;
    std::function<void()> body;
    // A share of the Shared block keeps the three atomics the pointers below refer to alive, even
    // if the handle is destroyed or detached first.
    std::shared_ptr<void> keep;
    std::atomic<bool>* finished;
    std::atomic<bool>* panicked;
    std::atomic<int>* first_cpu;
    std::optional<cpu_set_t> widen_to; // the CPUs the thread may use once started
};

void* thread_main(void* arg)
{
    // Takes ownership of the record allocated by spawn_placed_thread; it is freed when thread_main
    // returns.
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    // Read before widening: once widened, the kernel may move the thread at any moment.
    start->first_cpu->store(sched_getcpu(), std::memory_order_relaxed);
    if (start->widen_to)
        (void)pthread_setaffinity_np(pthread_self(), sizeof *start->widen_to, &*start->widen_to);
    platform::set_current_thread_name(start->name);
    try {
        start->body();
    } catch (...) {
        start->panicked->store(true);
    }
    // Drop the closure before announcing the end, so whatever it owns is released by then.
    start->body = nullptr;
    // Release pairs with the acquire load in is_finished, so a poller that sees true also sees the
    // body's writes and the panicked flag.
    start->finished->store(true, std::memory_order_release);
    return nullptr;
}

} // namespace

JoinableThread::JoinableThread(JoinableThread&& other) noexcept
    : m_handle(other.m_handle)
    , m_joinable(std::exchange(other.m_joinable, false))
    , m_name(std::move(other.m_name))
    , m_shared(std::move(other.m_shared))
{
}

JoinableThread& JoinableThread::operator=(JoinableThread&& other) noexcept
{
    if (this != &other) {
        // The thread being replaced is detached, not joined, so assignment never blocks.
        if (m_joinable)
            detach();
        m_handle = other.m_handle;
        m_joinable = std::exchange(other.m_joinable, false);
        m_name = std::move(other.m_name);
        m_shared = std::move(other.m_shared);
    }
    return *this;
}

JoinableThread::~JoinableThread()
{
    if (m_joinable)
        detach();
}

bool JoinableThread::is_finished() const
{
    return !m_shared || m_shared->finished.load(std::memory_order_acquire);
}

bool JoinableThread::panicked() const
{
    return m_shared && m_shared->panicked.load();
}

JoinableThread::StartPlacement JoinableThread::start_placement_for_test() const
{
    if (!m_shared)
        return {};
    return { m_shared->first_cpu.load(std::memory_order_relaxed), m_shared->kept_off_cpu };
}

bool JoinableThread::is_current_thread() const
{
    return m_joinable && pthread_equal(m_handle, pthread_self());
}

void JoinableThread::join()
{
    if (!m_joinable)
        return;
    pthread_join(m_handle, nullptr);
    m_joinable = false;
}

void JoinableThread::detach()
{
    if (!m_joinable)
        return;
    pthread_detach(m_handle);
    m_joinable = false;
}

std::expected<JoinableThread, std::string> spawn_placed_thread(std::string name, std::function<void()> body,
    std::size_t stack_size, const cpu_set_t* start_on, std::optional<cpu_set_t> widen_to, int kept_off_cpu)
{
    JoinableThread thread;
    thread.m_name = name;
    thread.m_shared = std::make_shared<JoinableThread::Shared>();
    thread.m_shared->kept_off_cpu = kept_off_cpu;
    // Start holds the name and body by value; if pthread_create fails it is deleted below,
    // otherwise thread_main owns it.
    auto* start = new Start { std::move(name), std::move(body), thread.m_shared, &thread.m_shared->finished,
        &thread.m_shared->panicked, &thread.m_shared->first_cpu, widen_to };

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (stack_size != 0)
        pthread_attr_setstacksize(&attr, stack_size);
    if (start_on)
        pthread_attr_setaffinity_np(&attr, sizeof *start_on, start_on);
    int rc = pthread_create(&thread.m_handle, &attr, thread_main, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;
        return std::unexpected(std::string("pthread_create: ") + std::strerror(rc));
    }
    thread.m_joinable = true;
    return thread;
}

std::expected<JoinableThread, std::string> spawn_named_thread(std::string name, std::function<void()> body, std::size_t stack_size)
{
    return spawn_placed_thread(std::move(name), std::move(body), stack_size, nullptr, std::nullopt, -1);
}

std::expected<JoinableThread, std::string> spawn_named_thread_beside_caller(std::string name, std::function<void()> body)
{
    cpu_set_t allowed;
    const int here = sched_getcpu();
    // Falls back to an unplaced thread when the current CPU is unknown, outside the mask, or the
    // only one allowed. Example: allowed {0,1} while running on CPU 1 gives start_on {0}, widened
    // back to {0,1}, with kept_off_cpu 1.
    if (here < 0 || here >= CPU_SETSIZE || pthread_getaffinity_np(pthread_self(), sizeof allowed, &allowed) != 0
        || !CPU_ISSET(here, &allowed) || CPU_COUNT(&allowed) < 2)
        return spawn_named_thread(std::move(name), std::move(body));
    cpu_set_t elsewhere = allowed;
    CPU_CLR(here, &elsewhere);
    return spawn_placed_thread(std::move(name), std::move(body), 0, &elsewhere, allowed, here);
}

// Takes the handle by value, so the caller's handle is consumed whether this joins or detaches.
bool join_with_deadline(JoinableThread thread, std::chrono::nanoseconds timeout)
{
    if (!thread.joinable())
        return true;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (thread.is_finished()) {
            thread.join();
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            thread.detach();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace mz
