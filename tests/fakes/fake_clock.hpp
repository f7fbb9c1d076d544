#pragma once
// A settable clock for tests.
#include "platform/clock/clock.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace mz::fakes {

class FakeClock final : public platform::Clock {
public:
    std::int64_t utc_now_ns() const override
    {
        run_hook();
        return m_utc_ns.load();
    }
    std::uint64_t monotonic_ns() const override { return m_monotonic_ns.load(); }

    void set_utc_ms(std::int64_t ms) { m_utc_ns = ms * 1'000'000; }
    void set_utc_ns(std::int64_t ns) { m_utc_ns = ns; }
    void set_monotonic_ns(std::uint64_t ns) { m_monotonic_ns = ns; }
    // Moves both clocks forward together.
    void advance_ns(std::uint64_t ns)
    {
        m_utc_ns += std::int64_t(ns);
        m_monotonic_ns += ns;
    }
    void advance_ms(std::uint64_t ms) { advance_ns(ms * 1'000'000); }

    // Runs `action` once, at the next wall-clock read made by the calling thread: a step of the test
    // placed between two steps of the code under test.
    void on_next_utc_read(std::function<void()> action)
    {
        std::lock_guard lock(m_hook_mutex);
        m_hook = std::move(action);
        m_hook_thread = std::this_thread::get_id();
        m_hook_armed = true;
    }

private:
    void run_hook() const
    {
        if (!m_hook_armed.load())
            return;
        std::function<void()> action;
        {
            std::lock_guard lock(m_hook_mutex);
            if (!m_hook_armed.load() || m_hook_thread != std::this_thread::get_id())
                return;
            m_hook_armed = false;
            action = std::move(m_hook);
        }
        action();
    }

    std::atomic<std::int64_t> m_utc_ns { 1'700'000'000'000'000'000 };
    std::atomic<std::uint64_t> m_monotonic_ns { 5'000'000'000'000 };
    mutable std::mutex m_hook_mutex;
    mutable std::function<void()> m_hook;
    mutable std::thread::id m_hook_thread;
    mutable std::atomic<bool> m_hook_armed { false };
};

} // namespace mz::fakes
