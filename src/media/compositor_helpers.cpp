/*
 * Shares one job between the calling thread and a pair of long-lived helper threads, started on
 * first use. A caller publishes the job under a mutex and raises a generation counter; each helper
 * compares that counter with the last value it saw, so it takes a job once. The caller runs its
 * own band, then waits until the count of unfinished bands is zero, which keeps the borrowed
 * function alive while helpers call it.
 */
#include "media/compositor_helpers.hpp"

#include "base/thread.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vl::media {

namespace {

class BandHelpers {
public:
    BandHelpers()
    {
        try {
            for (int k = 1; k <= kComposeHelpers; ++k)
                threads_.emplace_back("zqk-compose-" + std::to_string(k), [this, k] { serve(k); });
        } catch (...) {
            stop_all(); // the ones started must not wait forever
            throw;
        }
    }

    ~BandHelpers() { stop_all(); }

    void run(int count, const std::function<void(int)>& band)
    {
        std::lock_guard one_job(job_mutex_); // callers on several threads take turns
        {
            std::lock_guard lock(mutex_);
            task_ = &band;
            task_count_ = count;
            remaining_ = count - 1;
            ++generation_;
        }
        wake_.notify_all();
        band(0);
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return remaining_ == 0; });
        task_ = nullptr;
    }

private:
    void stop_all()
    {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        threads_.clear(); // joins
    }

    void serve(int k)
    {
        uint64_t seen = 0;
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
            if (stop_)
                return;
            seen = generation_;
            // With a count of 2, helper 2 has no band. It was not counted in remaining_, so it
            // goes back to waiting without reading task_, which may already be null.
            if (k >= task_count_)
                continue;
            const std::function<void(int)>* task = task_;
            // Bands run unlocked, otherwise they would run one after another.
            lock.unlock();
            (*task)(k);
            lock.lock();
            if (--remaining_ == 0)
                done_.notify_all();
        }
    }

    std::mutex job_mutex_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const std::function<void(int)>* task_ = nullptr;
    int task_count_ = 0;
    int remaining_ = 0;
    uint64_t generation_ = 0;
    bool stop_ = false;
    std::vector<NamedThread> threads_;
};

BandHelpers* helpers()
{
    static const std::unique_ptr<BandHelpers> instance = []() -> std::unique_ptr<BandHelpers> {
        try {
            return std::make_unique<BandHelpers>();
        } catch (...) {
            return nullptr; // no threads to be had: everything runs on the caller
        }
    }();
    return instance.get();
}

} // namespace

void run_in_bands(int count, const std::function<void(int)>& band)
{
    // A count of 4 would need a helper 3 that does not exist, and run would wait forever; such
    // counts take the loop below.
    if (count > 1 && count <= 1 + kComposeHelpers)
        if (BandHelpers* h = helpers()) {
            h->run(count, band);
            return;
        }
    for (int i = 0; i < count; ++i)
        band(i);
}

} // namespace vl::media
