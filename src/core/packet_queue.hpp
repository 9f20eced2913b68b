#pragma once
// A bounded single-producer, single-consumer queue whose ends can each be closed.

#include "base/clock.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace vl::core {

enum class PushResult { Accepted, Full, Closed };
enum class PopStatus { Item, Empty, Closed };

// The consumer takes everything queued in one locked swap and then pops from its own batch
// without the lock, so a producer feeding many queues meets a consumer's lock at most once
// per wake-up. Only a consumer found asleep is woken, once, outside the lock.
//
// A producer feeding many queues can defer the wake-ups: each queue then owes its sleeping
// consumer one, and `deliver_wakes` on the root of a tree of queues pays them. A woken
// consumer pays what its subtree owes before it sleeps again, so the producer wakes one
// thread per packet and every owed wake-up is paid within a few thread switches.
template <class T>
class BoundedQueue {
public:
    explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

    // Before the consumer starts: the queues whose owed wake-ups this queue's consumer pays.
    void relay_wakes_to(std::vector<BoundedQueue*> children) { relay_ = std::move(children); }

    // Never waits. With `defer_wake`, a sleeping consumer is not woken here but owed a wake-up.
    PushResult try_push(T item, bool defer_wake = false)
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
        if (wake && defer_wake) {
            wake_.store(Wake::Owed, std::memory_order_release);
            wake = false;
        }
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

    // Pays this queue's owed wake-up and leaves its subtree to the woken consumer; where none
    // is owed or on its way, pays the children's.
    void deliver_wakes()
    {
        Wake owed = Wake::Owed;
        if (wake_.compare_exchange_strong(owed, Wake::Sent, std::memory_order_acq_rel)) {
            // The push saw the consumer asleep in its wait, so no lock is needed to reach it.
            ready_.notify_one();
            return;
        }
        if (owed == Wake::Sent)
            return; // that consumer relays as soon as it runs
        relay();
    }

    // Consumer side only.
    PopStatus pop_for(T& out, std::chrono::milliseconds timeout, const Clock& clock = SystemClock::instance())
    {
        relay();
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
            // Awake now, whoever woke it: a wake-up still owed would only stall the producer's
            // walk at this queue while this consumer is busy elsewhere.
            wake_.store(Wake::None, std::memory_order_release);
            lock.unlock();
            relay();
            lock.lock();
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
    void relay()
    {
        for (auto* child : relay_)
            child->deliver_wakes();
    }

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
    enum class Wake : uint8_t { None, Owed, Sent };
    std::atomic<Wake> wake_ {Wake::None};
    std::vector<BoundedQueue*> relay_;
};

} // namespace vl::core
