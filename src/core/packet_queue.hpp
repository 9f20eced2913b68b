#pragma once
// A bounded single-producer, single-consumer queue whose ends can each be closed.

#include "base/clock.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace vl::core {

enum class PushResult { Accepted, Full, Closed };
enum class PopStatus { Item, Empty, Closed };

// The consumer takes everything queued in one locked swap and then pops from its own batch
// without the lock, so a producer feeding many queues meets a consumer's lock at most once
// per wake-up. Only a consumer found asleep is woken, once, outside the lock.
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
        // What the consumer has taken but not yet popped still counts against the capacity.
        if (count_.load(std::memory_order_relaxed) >= capacity_)
            return PushResult::Full;
        items_.push_back(std::move(item));
        count_.fetch_add(1, std::memory_order_relaxed);
        bool wake = consumer_waiting_;
        consumer_waiting_ = false;
        lock.unlock();
        if (wake)
            ready_.notify_one();
        return PushResult::Accepted;
    }

    // Empty when nothing is waiting; Closed once the sender is gone and nothing is left.
    // Consumer side only.
    PopStatus try_pop(T& out)
    {
        if (take_from_batch(out))
            return PopStatus::Item;
        std::lock_guard lock(mutex_);
        return refill_and_take(out);
    }

    // Consumer side only.
    PopStatus pop_for(T& out, std::chrono::milliseconds timeout, const Clock& clock = SystemClock::instance())
    {
        if (take_from_batch(out))
            return PopStatus::Item;
        std::unique_lock lock(mutex_);
        if (items_.empty() && !sender_closed_) {
            // Set under the lock before every sleep, so a push between two waits is never missed.
            clock.wait_for(ready_, lock, timeout, [&] {
                if (!items_.empty() || sender_closed_)
                    return true;
                consumer_waiting_ = true;
                return false;
            });
            consumer_waiting_ = false;
        }
        return refill_and_take(out);
    }

    void close_sender()
    {
        std::lock_guard lock(mutex_);
        sender_closed_ = true;
        ready_.notify_all();
    }

    // For a queue whose consumer is gone or never started.
    void close_receiver()
    {
        std::lock_guard lock(mutex_);
        receiver_closed_ = true;
        items_.clear();
        batch_.clear();
        count_.store(0, std::memory_order_relaxed);
    }

    size_t size() const { return count_.load(std::memory_order_relaxed); }

private:
    bool take_from_batch(T& out)
    {
        if (batch_.empty())
            return false;
        out = std::move(batch_.front());
        batch_.pop_front();
        count_.fetch_sub(1, std::memory_order_relaxed);
        return true;
    }

    // With the lock held and the batch empty.
    PopStatus refill_and_take(T& out)
    {
        if (!items_.empty()) {
            batch_.swap(items_);
            take_from_batch(out);
            return PopStatus::Item;
        }
        return sender_closed_ ? PopStatus::Closed : PopStatus::Empty;
    }

    const size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_; // under mutex_
    std::deque<T> batch_; // the consumer's own
    std::atomic<size_t> count_ {0}; // items_ and batch_ together
    bool sender_closed_ = false;
    bool receiver_closed_ = false;
    bool consumer_waiting_ = false;
};

} // namespace vl::core
