/*
 * All Source objects from FakeRawInputBackend share one FakeRawInputHub; a source's wait and drain
 * become the hub's wait and take. Each Source also holds a Waker on the same hub, so a wake from
 * another thread releases a blocked wait. The backend counts opens and live sources under its own
 * mutex and can make opens fail or block. The hub can park a drain mid-way, so a test can observe
 * a busy reader. One mutex and one condition variable serve items, wakes and stalls, so every
 * change notifies all waiters.
 */
#pragma once
// A scripted raw-input backend. Tests push items from any thread; the source hands them out on drain.
// wait() returns as soon as an item or a wake arrives (or after its real timeout), so threaded tests
// wait on events, not sleeps.
#include "platform/raw_input/raw_input.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace mz::fakes {

class FakeRawInputHub {
public:
    void push(platform::RawInputItem item)
    {
        {
            std::lock_guard lock(m_mutex);
            m_items.push_back(std::move(item));
        }
        // Notifying after the lock is released lets the woken thread take the mutex at once.
        m_changed.notify_all();
    }
    void push_mouse(std::int32_t dx, std::int32_t dy, std::uint16_t flags = 0)
    {
        push(platform::RawInputItem { platform::RawInputItem::Kind::Mouse, { dx, dy, flags }, {} });
    }
    void wake()
    {
        {
            std::lock_guard lock(m_mutex);
            m_woken = true;
        }
        m_changed.notify_all();
    }
    // Returns on an item, a pending wake or the timeout. m_woken is cleared on every return, so
    // one wake releases one wait, and a wake sent before wait is called still releases it
    // immediately. Items are left for take.
    void wait(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, timeout, [&] { return m_woken || !m_items.empty(); });
        m_woken = false;
    }
    std::deque<platform::RawInputItem> take()
    {
        std::unique_lock lock(m_mutex);
        // m_in_stall is set and announced before blocking, so wait_until_stalled can see the
        // reader is inside. Items pushed during the stall are returned together once stall(false)
        // releases it.
        if (m_stall) {
            m_in_stall = true;
            m_changed.notify_all();
            m_changed.wait(lock, [&] { return !m_stall; });
            m_in_stall = false;
        }
        // Hands out every queued item at once and leaves the queue empty.
        return std::exchange(m_items, {});
    }
    // While set, the reader blocks inside its next drain (a pump busy with input).
    void stall(bool on)
    {
        {
            std::lock_guard lock(m_mutex);
            m_stall = on;
        }
        m_changed.notify_all();
    }
    // False when no drain entered the stall within the timeout.
    bool wait_until_stalled(std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_in_stall; });
    }
    std::size_t pending() const
    {
        std::lock_guard lock(m_mutex);
        return m_items.size();
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<platform::RawInputItem> m_items;
    bool m_woken = false;
    bool m_stall = false;
    bool m_in_stall = false;
};

class FakeRawInputBackend final : public platform::RawInputBackend {
public:
    // The next opens fail with this error until cleared.
    void fail_open(std::optional<platform::RawInputOpenError> error)
    {
        std::lock_guard lock(m_mutex);
        m_failure = std::move(error);
    }
    // While set, open() blocks until released (a pump that never reports back).
    void hold_open(bool hold)
    {
        {
            std::lock_guard lock(m_mutex);
            m_hold = hold;
        }
        m_released.notify_all();
    }
    int opens() const
    {
        std::lock_guard lock(m_mutex);
        return m_opens;
    }
    int open_sources() const
    {
        std::lock_guard lock(m_mutex);
        return m_live;
    }
    const std::shared_ptr<FakeRawInputHub>& hub() const { return m_hub; }

    // m_opens counts every attempt, held and failed ones included; m_live counts only successful
    // opens. The wait releases the lock, so fail_open can change while held, and the failure is
    // read only after release.
    std::expected<std::unique_ptr<platform::RawInputSource>, platform::RawInputOpenError> open() override
    {
        std::unique_lock lock(m_mutex);
        ++m_opens;
        m_released.wait(lock, [&] { return !m_hold; });
        if (m_failure)
            return std::unexpected(*m_failure);
        ++m_live;
        return std::make_unique<Source>(*this);
    }

private:
    class Waker final : public platform::RawInputWaker {
    public:
        explicit Waker(std::shared_ptr<FakeRawInputHub> hub)
            : m_hub(std::move(hub))
        {
        }
        void wake() override { m_hub->wake(); }

    private:
        std::shared_ptr<FakeRawInputHub> m_hub;
    };

    class Source final : public platform::RawInputSource {
    public:
        explicit Source(FakeRawInputBackend& owner)
            : m_owner(owner)
            , m_waker(std::make_shared<Waker>(owner.m_hub))
        {
        }
        // Source keeps a reference to its backend and must not outlive it. Destroying it lowers
        // open_sources.
        ~Source() override
        {
            std::lock_guard lock(m_owner.m_mutex);
            --m_owner.m_live;
        }
        void wait(std::chrono::milliseconds timeout) override { m_owner.m_hub->wait(timeout); }
        void drain(const std::function<void(const platform::RawInputItem&)>& sink) override
        {
            for (const auto& item : m_owner.m_hub->take())
                sink(item);
        }
        // The same Waker is returned for the source's whole life.
        std::shared_ptr<platform::RawInputWaker> waker() override { return m_waker; }

    private:
        FakeRawInputBackend& m_owner;
        std::shared_ptr<Waker> m_waker;
    };

    mutable std::mutex m_mutex;
    std::condition_variable m_released;
    std::optional<platform::RawInputOpenError> m_failure;
    bool m_hold = false;
    int m_opens = 0;
    int m_live = 0;
    // Shared by every source and waker of this backend, so items pushed through hub() reach
    // whichever source drains first.
    std::shared_ptr<FakeRawInputHub> m_hub = std::make_shared<FakeRawInputHub>();
};

} // namespace mz::fakes
