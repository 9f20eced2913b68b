/*
 * Checks that jobs given to one worker run off the calling thread and one at a time, and that
 * wait() returns after they end and passes on what a job threw.
 */
#include "base/side_worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

TEST(SideWorker, RunsEachJobOnItsThreadAndWaitSeesItDone)
{
    vl::SideWorker worker("zqk-side-test");
    const auto caller = std::this_thread::get_id();
    int done = 0;
    for (int i = 0; i < 100; ++i) {
        std::thread::id ran_on;
        worker.run([&] {
            ran_on = std::this_thread::get_id();
            ++done;
        });
        // The job writes ran_on and done by reference, so wait() has to come before they are read
        // and before ran_on goes out of scope.
        worker.wait();
        ASSERT_NE(ran_on, caller);
        ASSERT_EQ(done, i + 1);
    }
    // run() without wait() in between still runs the jobs one after the other.
    std::atomic<int> running {0}, overlap {0};
    for (int i = 0; i < 50; ++i)
        worker.run([&] {
            if (running.fetch_add(1) != 0)
                ++overlap;
            std::this_thread::yield();
            running.fetch_sub(1);
            ++done;
        });
    worker.wait();
    EXPECT_EQ(done, 150);
    EXPECT_EQ(overlap.load(), 0);
}

TEST(SideWorker, WhatAJobThrowsComesBackFromWaitOnce)
{
    vl::SideWorker worker("zqk-side-test");
    worker.run([] { throw std::runtime_error("fallo"); });
    EXPECT_THROW(worker.wait(), std::runtime_error);
    // The first wait() took the exception with it; the worker still accepts and runs jobs
    // afterwards.
    EXPECT_NO_THROW(worker.wait());
    bool ran = false;
    worker.run([&] { ran = true; });
    worker.wait();
    EXPECT_TRUE(ran);
}
