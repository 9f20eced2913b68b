/*
 * Hands one job at a time to a second thread. run() sets busy_ under mutex_, serve() clears it
 * when the job has ended, and wait() sleeps until then. What a job throws travels back through
 * failure_.
 */
#include "base/side_worker.hpp"

namespace vl {

SideWorker::SideWorker(std::string name)
{
    if (auto started = NamedThread::try_start(std::move(name), [this] { serve(); }))
        thread_ = std::move(*started);
}

SideWorker::~SideWorker()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void SideWorker::run(std::function<void()> job)
{
    wait();
    if (!thread_.joinable()) {
        job();
        return;
    }
    {
        std::lock_guard lock(mutex_);
        job_ = std::move(job);
        busy_ = true;
    }
    changed_.notify_all();
}

void SideWorker::wait()
{
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    if (auto failure = std::exchange(failure_, nullptr))
        std::rethrow_exception(failure);
}

void SideWorker::serve()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return busy_ || stopping_; });
        // A job still pending at shutdown runs before the thread ends, since busy_ is looked at
        // first.
        if (!busy_)
            return;
        auto job = std::move(job_);
        // Unlocked while the job runs, so wait() and the destructor can take the mutex.
        lock.unlock();
        std::exception_ptr failure;
        try {
            job();
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        failure_ = failure;
        busy_ = false;
        changed_.notify_all();
    }
}

} // namespace vl
