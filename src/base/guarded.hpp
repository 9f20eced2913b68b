#pragma once
// Guarded<T>: a lock-guarded record that remembers when a thread failed while holding it
// ("broken"), so later users can take their fallback instead of trusting half-written state.

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace vl {

template <class T>
class Guarded {
public:
    template <class... Args>
    explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    class Lock {
    public:
        explicit Lock(Guarded& owner)
            : owner_(owner), lock_(owner.mutex_), exceptions_at_entry_(std::uncaught_exceptions())
        {
        }
        ~Lock()
        {
            // Leaving by an exception means the record may be half-written.
            if (std::uncaught_exceptions() > exceptions_at_entry_)
                owner_.broken_.store(true, std::memory_order_relaxed);
        }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

        bool broken() const { return owner_.broken_.load(std::memory_order_relaxed); }
        T& operator*() { return owner_.value_; }
        T* operator->() { return &owner_.value_; }

    private:
        Guarded& owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_at_entry_;
    };

    Lock lock() { return Lock(*this); }

    // Runs `fn(T&)` under the lock; nullopt (nothing run) when the record is broken.
    template <class Fn>
    auto with(Fn&& fn)
    {
        using R = std::invoke_result_t<Fn, T&>;
        Lock guard(*this);
        if constexpr (std::is_void_v<R>) {
            if (guard.broken())
                return false;
            fn(*guard);
            return true;
        } else {
            if (guard.broken())
                return std::optional<R>();
            return std::optional<R>(fn(*guard));
        }
    }

    bool broken() const { return broken_.load(std::memory_order_relaxed); }

private:
    std::mutex mutex_;
    std::atomic<bool> broken_ {false};
    T value_;
};

} // namespace vl
