#pragma once
// Guarded<T>: a value behind a mutex whose lock is poisoned when a holder unwinds with an exception,
// so later users see the fault as an error value (the "state poisoned" / "state is unavailable" paths)
// instead of reading half-updated state.
//
//   Guarded<State> state;
//   auto n = state.with_locked([](State& s) { return s.count; });   // std::expected<int, Poisoned>
//   if (auto locked = state.lock()) { (*locked)->count++; }           // RAII access
//
// Locks are never taken recursively; each owner documents its order against other locks.
#include <exception>
#include <expected>
#include <mutex>
#include <type_traits>
#include <utility>

namespace mz {

struct Poisoned {
    bool operator==(const Poisoned&) const = default;
};

template <typename T> class Guarded {
public:
    class Locked {
    public:
        Locked(Locked&& other) noexcept
            : m_owner(std::exchange(other.m_owner, nullptr))
            , m_lock(std::move(other.m_lock))
            , m_exceptions_at_lock(other.m_exceptions_at_lock)
        {
        }
        Locked& operator=(Locked&&) = delete;
        ~Locked()
        {
            // Unwinding through a holder leaves the value in an unknown state.
            if (m_owner && std::uncaught_exceptions() > m_exceptions_at_lock)
                m_owner->m_poisoned = true;
        }
        T* operator->() { return &m_owner->m_value; }
        T& operator*() { return m_owner->m_value; }
        // Releases the lock early.
        void unlock()
        {
            m_lock.unlock();
            m_owner = nullptr;
        }

    private:
        friend class Guarded;
        Locked(Guarded& owner, std::unique_lock<std::mutex> lock)
            : m_owner(&owner)
            , m_lock(std::move(lock))
            , m_exceptions_at_lock(std::uncaught_exceptions())
        {
        }
        Guarded* m_owner;
        std::unique_lock<std::mutex> m_lock;
        int m_exceptions_at_lock;
    };

    template <typename... Args>
    explicit Guarded(Args&&... args)
        : m_value(std::forward<Args>(args)...)
    {
    }
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Blocks until the lock is free. Fails (releasing the lock) when the value is poisoned.
    std::expected<Locked, Poisoned> lock()
    {
        std::unique_lock lock(m_mutex);
        if (m_poisoned)
            return std::unexpected(Poisoned {});
        return Locked(*this, std::move(lock));
    }

    // Runs f(T&) under the lock. An exception from f poisons the value and propagates.
    template <typename F> auto with_locked(F&& f) -> std::expected<std::invoke_result_t<F, T&>, Poisoned>
    {
        auto locked = lock();
        if (!locked)
            return std::unexpected(locked.error());
        if constexpr (std::is_void_v<std::invoke_result_t<F, T&>>) {
            std::forward<F>(f)(**locked);
            return {};
        } else {
            return std::forward<F>(f)(**locked);
        }
    }

    bool is_poisoned() const
    {
        std::lock_guard lock(m_mutex);
        return m_poisoned;
    }

    void poison_for_test()
    {
        std::lock_guard lock(m_mutex);
        m_poisoned = true;
    }

private:
    mutable std::mutex m_mutex;
    bool m_poisoned = false; // guarded by m_mutex
    T m_value;
};

} // namespace mz
