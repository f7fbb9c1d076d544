#pragma once
// A realtime broker that answers from a script and records what it was asked.
#include "platform/thread/thread.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mz::fakes {

class RealtimeBrokerFake final : public platform::RealtimeBroker {
public:
    struct Request {
        std::uint64_t thread_id;
        int nice;
    };

    // The broker's floor, or the failure its query gives (a new machine has no broker: absent).
    std::expected<int, std::string> floor = std::unexpected(std::string("The name org.freedesktop.RealtimeKit1 was not provided"));
    // What a lift request answers.
    std::optional<std::string> refuse;

    std::expected<int, std::string> min_nice_level() override { return floor; }
    std::expected<void, std::string> make_thread_high_priority(std::uint64_t thread_id, int nice) override
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back({ thread_id, nice });
        if (refuse)
            return std::unexpected(*refuse);
        return {};
    }
    std::vector<Request> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Request> m_requests;
};

} // namespace mz::fakes
