#pragma once
// Time is injected wherever behaviour depends on it, so tests can drive it without sleeping:
// every read of the time and every wait goes through a Clock.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace vl {

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point now() const = 0;
    // Epoch milliseconds of the wall clock (ids, file names).
    virtual std::chrono::system_clock::time_point wall_now() const = 0;
    virtual void sleep_for(std::chrono::nanoseconds duration) const = 0;
    // Waits on `cv` (whose mutex `lock` holds) until `ready` holds or `timeout` has passed on
    // this clock; returns ready().
    virtual bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          std::chrono::nanoseconds timeout, const std::function<bool()>& ready) const
    {
        return cv.wait_for(lock, timeout, ready);
    }
};

class SystemClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
    void sleep_for(std::chrono::nanoseconds duration) const override { std::this_thread::sleep_for(duration); }
    static const SystemClock& instance()
    {
        static const SystemClock clock;
        return clock;
    }
};

} // namespace vl
