#pragma once
// Bounded multi-producer, single-consumer channel.
//
//   auto [tx, rx] = make_channel<Frame>(32);
//   if (auto sent = tx.try_send(frame); !sent) { sent.error() == SendError::Full ... }
//   auto got = rx.recv_for(100ms);   // got.status: Value / Timeout / Closed
//
// The channel closes when every Sender is gone (the receiver drains what is queued, then sees Closed)
// or when the Receiver is gone (senders see Closed). Capacity 1 with one send serves as a one-shot
// reply. All operations are thread-safe.
//
//   auto wake = rx.waker();   // another thread: wake.wake() ends rx's current or next wait early
//   rx.wait_for_wake(20ms);   // waits for a waker only; queued values stay queued
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace mz {

enum class SendError { Full, Closed };

enum class RecvStatus { Value, Timeout, Closed };

template <typename T> struct Received {
    RecvStatus status;
    std::optional<T> value; // set when status == Value
};

namespace detail {
template <typename T> struct ChannelCore {
    explicit ChannelCore(std::size_t cap)
        : capacity(cap == 0 ? 1 : cap)
    {
    }
    std::mutex mutex;
    std::condition_variable readable;
    std::condition_variable writable;
    std::deque<T> queue;
    std::size_t capacity;
    std::size_t senders = 0;
    bool receiver_alive = true;
    bool wake_pending = false; // a waker asked the receiver's wait to end

    bool closed_for_receiver() const { return senders == 0; }
};
} // namespace detail

template <typename T> class Sender;
template <typename T> class Receiver;

// Ends the receiver's current wait, or its next one if it is not waiting, with Timeout when nothing is
// queued: lets a thread that waits on this channel look at other work at once. Harmless once the
// channel is gone. Copyable; thread-safe.
template <typename T> class ChannelWaker {
public:
    ChannelWaker() = default;
    void wake() const
    {
        auto core = m_core.lock();
        if (!core)
            return;
        {
            std::lock_guard lock(core->mutex);
            core->wake_pending = true;
        }
        core->readable.notify_all();
    }

private:
    friend class Receiver<T>;
    explicit ChannelWaker(std::weak_ptr<detail::ChannelCore<T>> core)
        : m_core(std::move(core))
    {
    }
    std::weak_ptr<detail::ChannelCore<T>> m_core;
};
template <typename T> std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity);

template <typename T> class Sender {
public:
    Sender() = default;
    Sender(const Sender& other)
        : m_core(other.m_core)
    {
        attach();
    }
    Sender(Sender&& other) noexcept
        : m_core(std::move(other.m_core))
    {
    }
    Sender& operator=(Sender other) noexcept
    {
        std::swap(m_core, other.m_core);
        return *this;
    }
    ~Sender() { detach(); }

    // Never blocks.
    std::expected<void, SendError> try_send(T value)
    {
        if (!m_core)
            return std::unexpected(SendError::Closed);
        {
            std::lock_guard lock(m_core->mutex);
            if (!m_core->receiver_alive)
                return std::unexpected(SendError::Closed);
            if (m_core->queue.size() >= m_core->capacity)
                return std::unexpected(SendError::Full);
            m_core->queue.push_back(std::move(value));
        }
        m_core->readable.notify_one();
        return {};
    }

    // Blocks while the channel is full; fails only when the receiver is gone.
    std::expected<void, SendError> send(T value)
    {
        if (!m_core)
            return std::unexpected(SendError::Closed);
        {
            std::unique_lock lock(m_core->mutex);
            m_core->writable.wait(lock, [&] { return !m_core->receiver_alive || m_core->queue.size() < m_core->capacity; });
            if (!m_core->receiver_alive)
                return std::unexpected(SendError::Closed);
            m_core->queue.push_back(std::move(value));
        }
        m_core->readable.notify_one();
        return {};
    }

    bool is_closed() const
    {
        if (!m_core)
            return true;
        std::lock_guard lock(m_core->mutex);
        return !m_core->receiver_alive;
    }

    // Drops this sender now (the channel closes for the receiver when it was the last).
    void reset() { detach(); }

private:
    template <typename U> friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
    explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core)
        : m_core(std::move(core))
    {
        attach();
    }
    void attach()
    {
        if (!m_core)
            return;
        std::lock_guard lock(m_core->mutex);
        ++m_core->senders;
    }
    void detach()
    {
        if (!m_core)
            return;
        bool last;
        {
            std::lock_guard lock(m_core->mutex);
            last = --m_core->senders == 0;
        }
        if (last)
            m_core->readable.notify_all();
        m_core.reset();
    }
    std::shared_ptr<detail::ChannelCore<T>> m_core;
};

template <typename T> class Receiver {
public:
    Receiver() = default;
    Receiver(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept
        : m_core(std::move(other.m_core))
    {
    }
    Receiver& operator=(Receiver&& other) noexcept
    {
        close();
        m_core = std::move(other.m_core);
        return *this;
    }
    ~Receiver() { close(); }

    // Waits up to `timeout` for a value, or until a waker ends the wait (Timeout). Queued values are
    // delivered even after the senders are gone.
    template <typename Rep, typename Period> Received<T> recv_for(std::chrono::duration<Rep, Period> timeout)
    {
        if (!m_core)
            return { RecvStatus::Closed, std::nullopt };
        std::unique_lock lock(m_core->mutex);
        bool ready = m_core->readable.wait_for(lock, timeout, [&] { return waitable(); });
        return take(lock, ready);
    }

    // Waits without limit, or until a waker ends the wait (Timeout).
    Received<T> recv()
    {
        if (!m_core)
            return { RecvStatus::Closed, std::nullopt };
        std::unique_lock lock(m_core->mutex);
        m_core->readable.wait(lock, [&] { return waitable(); });
        return take(lock, true);
    }

    ChannelWaker<T> waker() const { return ChannelWaker<T>(m_core); }

    // Waits up to `timeout` for a waker only, leaving queued values where they are: for a receiver that
    // may not take a value now but must still see other work at once. True when a waker (or the last
    // sender leaving) ended the wait.
    template <typename Rep, typename Period> bool wait_for_wake(std::chrono::duration<Rep, Period> timeout)
    {
        if (!m_core)
            return true;
        std::unique_lock lock(m_core->mutex);
        bool woken = m_core->readable.wait_for(lock, timeout, [&] { return m_core->wake_pending || m_core->closed_for_receiver(); });
        m_core->wake_pending = false;
        return woken;
    }

    // Never blocks; Timeout means empty.
    Received<T> try_recv()
    {
        if (!m_core)
            return { RecvStatus::Closed, std::nullopt };
        std::unique_lock lock(m_core->mutex);
        return take(lock, !m_core->queue.empty() || m_core->closed_for_receiver());
    }

    std::size_t size() const
    {
        if (!m_core)
            return 0;
        std::lock_guard lock(m_core->mutex);
        return m_core->queue.size();
    }

    // Closes the channel for senders and drops whatever is queued.
    void close()
    {
        if (!m_core)
            return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(m_core->mutex);
            m_core->receiver_alive = false;
            dropped.swap(m_core->queue);
        }
        m_core->writable.notify_all();
        m_core.reset();
    }

private:
    template <typename U> friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
    explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core)
        : m_core(std::move(core))
    {
    }
    bool waitable() const { return !m_core->queue.empty() || m_core->closed_for_receiver() || m_core->wake_pending; }

    Received<T> take(std::unique_lock<std::mutex>& lock, bool ready)
    {
        if (!ready)
            return { RecvStatus::Timeout, std::nullopt };
        if (m_core->queue.empty() && !m_core->closed_for_receiver()) {
            m_core->wake_pending = false; // only a waker ends a wait with nothing queued
            return { RecvStatus::Timeout, std::nullopt };
        }
        if (m_core->queue.empty())
            return { RecvStatus::Closed, std::nullopt };
        Received<T> out { RecvStatus::Value, std::move(m_core->queue.front()) };
        m_core->queue.pop_front();
        lock.unlock();
        m_core->writable.notify_one();
        return out;
    }
    std::shared_ptr<detail::ChannelCore<T>> m_core;
};

template <typename T> std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity)
{
    auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
    return { Sender<T>(core), Receiver<T>(core) };
}

} // namespace mz
