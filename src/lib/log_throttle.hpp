#pragma once
// A failure line that recurs on every retry is written at most once per interval; the next line let
// through says how many were held back, so the log shows the fault and its rate, not one line a tick.
// Thread-safe; share one throttle between the retries (it must outlive each attempt).
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace mz {

class LogThrottle {
public:
    explicit LogThrottle(std::uint64_t interval_ns)
        : m_interval_ns(interval_ns)
    {
    }

    // The line to write now (with " (N more since the last report)" when N were held back), or nothing
    // when one was written less than the interval ago. `now_ns` is a monotonic time.
    std::optional<std::string> admit(std::string_view line, std::uint64_t now_ns);

private:
    const std::uint64_t m_interval_ns;
    std::mutex m_mutex;
    std::optional<std::uint64_t> m_logged_at; // guarded by m_mutex
    std::uint64_t m_held_back = 0; // guarded by m_mutex
};

} // namespace mz
