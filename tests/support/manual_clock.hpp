#pragma once
// The one test clock: time moves only when the test or a sleeping worker moves it.

#include "base/clock.hpp"

#include <atomic>
#include <chrono>

namespace vl::test {

class ManualClock final : public Clock {
public:
    explicit ManualClock(std::chrono::steady_clock::time_point start = {},
                         std::chrono::system_clock::time_point wall_start = {})
        : start_(start), wall_start_(wall_start)
    {
    }

    // Every call moves the clock on by the auto-advance step first.
    std::chrono::steady_clock::time_point now() const override
    {
        const int64_t step = auto_step_.load();
        return start_ + std::chrono::nanoseconds(nanos_.fetch_add(step) + step);
    }
    std::chrono::system_clock::time_point wall_now() const override
    {
        return wall_start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed());
    }
    // Moves the clock on at once; past the hold point it waits a little real time instead, so
    // a worker that only sleeps leaves the clock where the test wants to look.
    void sleep_for(std::chrono::nanoseconds duration) const override
    {
        if (elapsed() < hold_at_.load()) {
            nanos_ += duration.count();
            std::this_thread::yield();
        } else {
            ++held_waits_;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    // A short real wait for the event; without it, the whole time-out passes on this clock.
    bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds timeout,
                  const std::function<bool()>& ready) const override
    {
        if (cv.wait_for(lock, std::chrono::milliseconds(1), ready))
            return true;
        if (elapsed() < hold_at_.load())
            nanos_ += timeout.count();
        else
            ++held_waits_;
        return ready();
    }

    void advance(std::chrono::nanoseconds step) { nanos_ += step.count(); }
    void set_auto_advance(std::chrono::nanoseconds step) { auto_step_ = step.count(); }
    // Sleeps and waits stop moving the clock once `elapsed()` reaches `limit`.
    void hold_at(std::chrono::nanoseconds limit) { hold_at_ = limit; }
    std::chrono::nanoseconds elapsed() const { return std::chrono::nanoseconds(nanos_.load()); }
    // Sleeps and waits that found the clock held: a worker that makes one has nothing left to
    // do at the hold point.
    uint64_t held_waits() const { return held_waits_.load(); }

private:
    std::chrono::steady_clock::time_point start_;
    std::chrono::system_clock::time_point wall_start_;
    mutable std::atomic<int64_t> nanos_ {0};
    std::atomic<int64_t> auto_step_ {0};
    std::atomic<std::chrono::nanoseconds> hold_at_ {std::chrono::nanoseconds::max()};
    mutable std::atomic<uint64_t> held_waits_ {0};
};

} // namespace vl::test
