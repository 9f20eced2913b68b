#pragma once
// A bounded single-producer, single-consumer queue whose ends can each be closed.

#include "base/clock.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace vl::core {

enum class PushResult { Accepted, Full, Closed };
enum class PopStatus { Item, Empty, Closed };

template <class T>
class BoundedQueue {
public:
    explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

    // Never waits.
    PushResult try_push(T item)
    {
        std::unique_lock lock(mutex_);
        if (receiver_closed_)
            return PushResult::Closed;
        if (items_.size() >= capacity_)
            return PushResult::Full;
        items_.push_back(std::move(item));
        // Wake the consumer only when it sleeps, and outside the lock, so the producer's cost
        // stays one short critical section per destination.
        bool wake = consumer_waiting_;
        lock.unlock();
        if (wake)
            ready_.notify_one();
        return PushResult::Accepted;
    }

    // Empty when nothing is waiting; Closed once the sender is gone and nothing is left.
    PopStatus try_pop(T& out)
    {
        std::lock_guard lock(mutex_);
        return take(out);
    }

    PopStatus pop_for(T& out, std::chrono::milliseconds timeout, const Clock& clock = SystemClock::instance())
    {
        std::unique_lock lock(mutex_);
        if (items_.empty() && !sender_closed_) {
            consumer_waiting_ = true;
            clock.wait_for(ready_, lock, timeout, [&] { return !items_.empty() || sender_closed_; });
            consumer_waiting_ = false;
        }
        return take(out);
    }

    void close_sender()
    {
        std::lock_guard lock(mutex_);
        sender_closed_ = true;
        ready_.notify_all();
    }

    void close_receiver()
    {
        std::lock_guard lock(mutex_);
        receiver_closed_ = true;
        items_.clear();
    }

    size_t size() const
    {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    PopStatus take(T& out)
    {
        if (!items_.empty()) {
            out = std::move(items_.front());
            items_.pop_front();
            return PopStatus::Item;
        }
        return sender_closed_ ? PopStatus::Closed : PopStatus::Empty;
    }

    const size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
    bool sender_closed_ = false;
    bool receiver_closed_ = false;
    bool consumer_waiting_ = false;
};

} // namespace vl::core
