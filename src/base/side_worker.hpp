#pragma once
// One job at a time on a second named thread, so a caller can do its own share of the work
// meanwhile: run() hands the job over, wait() returns once it is done. Without the thread
// (it could not start) run() does the job on the caller.

#include "base/thread.hpp"

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <string>

namespace vl {

class SideWorker {
public:
    explicit SideWorker(std::string name);
    ~SideWorker();
    SideWorker(const SideWorker&) = delete;
    SideWorker& operator=(const SideWorker&) = delete;

    // Waits for the previous job first. The job must not throw past the caller's wait():
    // what it throws is thrown again there.
    void run(std::function<void()> job);
    void wait();

private:
    void serve();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::function<void()> job_;
    bool busy_ = false;
    bool stopping_ = false;
    std::exception_ptr failure_;
    NamedThread thread_;
};

} // namespace vl
