/*
 * Lets a line through at most once per interval and counts the refusals in between, reporting that
 * count on the next line admitted.
 */
#include "lib/log_throttle.hpp"

#include <utility>

namespace mz {

std::optional<std::string> LogThrottle::admit(std::string_view line, std::uint64_t now_ns)
{
    std::uint64_t held_back = 0;
    {
        std::lock_guard lock(m_mutex);
        // The first call always passes because m_logged_at starts empty.
        if (m_logged_at && now_ns - *m_logged_at < m_interval_ns) {
            ++m_held_back;
            return std::nullopt;
        }
        m_logged_at = now_ns;
        held_back = std::exchange(m_held_back, 0);
    }
    if (held_back == 0)
        return std::string(line);
    return std::string(line) + " (" + std::to_string(held_back) + " more since the last report)";
}

} // namespace mz
