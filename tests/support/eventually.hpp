#pragma once
// Polling for a condition that another thread or process makes true.

#include <chrono>
#include <thread>

namespace vl::test {

// True as soon as `pred()` holds, polling every couple of milliseconds; false after `limit`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

} // namespace vl::test
