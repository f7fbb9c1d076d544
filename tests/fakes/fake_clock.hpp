#pragma once
// A settable clock for tests.
#include "platform/clock/clock.hpp"

#include <atomic>
#include <cstdint>

namespace mz::fakes {

class FakeClock final : public platform::Clock {
public:
    std::int64_t utc_now_ns() const override { return m_utc_ns.load(); }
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

private:
    std::atomic<std::int64_t> m_utc_ns { 1'700'000'000'000'000'000 };
    std::atomic<std::uint64_t> m_monotonic_ns { 5'000'000'000'000 };
};

} // namespace mz::fakes
