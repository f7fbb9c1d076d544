#pragma once
// Named operating-system threads that can be joined with a deadline.
//
// spawn_named_thread runs `body` on a new thread named `name` (the kernel sees the first 15 bytes).
// An exception escaping `body` ends the thread abnormally: it is caught at the thread's top, recorded
// (panicked() turns true) and never crosses into the caller.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <pthread.h>
#include <string>

namespace mz {

class JoinableThread {
public:
    JoinableThread() = default;
    JoinableThread(JoinableThread&& other) noexcept;
    JoinableThread& operator=(JoinableThread&& other) noexcept;
    JoinableThread(const JoinableThread&) = delete;
    JoinableThread& operator=(const JoinableThread&) = delete;
    // NB: a still-joinable thread is detached here, never joined without limit.
    ~JoinableThread();

    bool joinable() const { return m_joinable; }
    bool is_finished() const;
    bool panicked() const;
    const std::string& name() const { return m_name; }
    // True when called from this thread itself (a thread must never join itself).
    bool is_current_thread() const;

    // Where a thread spawned beside its caller was placed: the CPU its first instruction ran on (read
    // before it may widen to the caller's CPUs, so the kernel cannot have moved it yet) and the caller's
    // CPU it was kept off. -1 where unknown (not started yet, or placed freely).
    struct StartPlacement {
        int first_cpu = -1;
        int kept_off_cpu = -1;
    };
    StartPlacement start_placement_for_test() const;

    // Blocks until the thread ends.
    void join();
    // Lets the thread run on unobserved.
    void detach();

private:
    friend std::expected<JoinableThread, std::string> spawn_placed_thread(std::string, std::function<void()>, std::size_t,
        const cpu_set_t*, std::optional<cpu_set_t>, int);
    struct Shared {
        std::atomic<bool> finished { false };
        std::atomic<bool> panicked { false };
        std::atomic<int> first_cpu { -1 };
        int kept_off_cpu = -1; // set before the thread starts
    };
    pthread_t m_handle {};
    bool m_joinable = false;
    std::string m_name;
    std::shared_ptr<Shared> m_shared;
};

// Starts the thread; fails with the system's text when it cannot be created.
// stack_size 0 keeps the default.
std::expected<JoinableThread, std::string> spawn_named_thread(std::string name, std::function<void()> body, std::size_t stack_size = 0);

// As spawn_named_thread, for a helper that works beside its caller from its first moment: a new thread
// starts on its parent's CPU and may wait there for milliseconds while the parent keeps busy, so this one
// starts on another CPU the caller may use, then may run anywhere the caller may.
std::expected<JoinableThread, std::string> spawn_named_thread_beside_caller(std::string name, std::function<void()> body);

// Polls every 10 ms until the thread has finished, then joins it and returns true (a thread that ended
// abnormally counts as ended). When the deadline passes, detaches it and returns false. Never logs:
// each caller writes its own line on false. An empty handle counts as joined.
bool join_with_deadline(JoinableThread thread, std::chrono::nanoseconds timeout);

} // namespace mz
