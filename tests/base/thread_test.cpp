#include "base/guarded.hpp"
#include "base/thread.hpp"

#include <gtest/gtest.h>
#include <stdexcept>

namespace {

TEST(OsThreadName, KeepsHeadAndTailWithinFifteenBytes)
{
    EXPECT_EQ(vl::os_thread_name("zqk-nv12-1"), "zqk-nv12-1");
    EXPECT_EQ(vl::os_thread_name("zqk-wgc-capture"), "zqk-wgc-capture"); // exactly 15
    EXPECT_EQ(vl::os_thread_name("zqk-rtmp-dest-1735190000123"), "zqk-rtm~0000123");
    EXPECT_EQ(vl::os_thread_name("zqk-rtmp-dest-1735190000123").size(), 15u);
}

TEST(NamedThread, FailureEndsOnlyThatThreadAndMarksTheRecordBroken)
{
    vl::Guarded<int> record(1);
    std::string reported_thread, reported_message;
    vl::set_panic_hook([&](std::string_view thread, std::string_view message) {
        reported_thread = thread;
        reported_message = message;
    });
    std::string seen_name;
    vl::NamedThread worker("zqk-test-worker", [&] {
        seen_name = vl::current_thread_name();
        auto lock = record.lock();
        *lock = 2;
        throw std::runtime_error("invariante rota");
    });
    EXPECT_FALSE(worker.join());
    vl::set_panic_hook(nullptr);

    EXPECT_EQ(seen_name, "zqk-test-worker");
    EXPECT_EQ(reported_thread, "zqk-test-worker");
    EXPECT_EQ(reported_message, "invariante rota");
    EXPECT_TRUE(record.broken());
    EXPECT_FALSE(record.with([](int& v) { v = 3; }));
    EXPECT_EQ(*record.lock(), 2);
}

TEST(NamedThread, NormalReturnJoinsTrueAndLeavesRecordHealthy)
{
    vl::Guarded<int> record(0);
    vl::NamedThread worker("zqk-ok", [&] { record.with([](int& v) { v = 5; }); });
    EXPECT_TRUE(worker.join());
    EXPECT_FALSE(record.broken());
    EXPECT_EQ(record.with([](int& v) { return v; }), std::optional<int>(5));
}

} // namespace
