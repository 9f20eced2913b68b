#pragma once
// Time is injected wherever behaviour depends on it, so tests can drive it without sleeping.

#include <chrono>

namespace vl {

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point now() const = 0;
    // Epoch milliseconds of the wall clock (ids, file names).
    virtual std::chrono::system_clock::time_point wall_now() const = 0;
};

class SystemClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
    static const SystemClock& instance()
    {
        static const SystemClock clock;
        return clock;
    }
};

} // namespace vl
