/*
 * Starts real threads and checks their names, their results and what a failure leaves behind. A
 * body that throws makes join() return false, reaches the hook set with set_panic_hook and marks a
 * Guarded value it had locked as broken. The hook is shared by the whole process and captures
 * locals by reference, so each test sets it before starting its thread and clears it after join().
 * The detached thread cannot be joined and reports through a one-shot channel instead.
 */
#include "base/guarded.hpp"
#include "base/oneshot.hpp"
#include "base/thread.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

TEST(OsThreadName, KeepsHeadAndTailWithinFifteenBytes)
{
    EXPECT_EQ(vl::os_thread_name("zqk-nv12-1"), "zqk-nv12-1");
    EXPECT_EQ(vl::os_thread_name("zqk-wgc-capture"), "zqk-wgc-capture"); // exactly 15
    // This name has 27 bytes: the first 7, a tilde and the last 7 make 15. The tail is kept
    // because it is what tells numbered threads apart.
    EXPECT_EQ(vl::os_thread_name("zqk-rtmp-dest-1735190000123"), "zqk-rtm~0000123");
    EXPECT_EQ(vl::os_thread_name("zqk-rtmp-dest-1735190000123").size(), 15u);
}

TEST(NamedThread, FailureEndsOnlyThatThreadAndMarksTheRecordBroken)
{
    vl::Guarded<int> record(1);
    std::string reported_thread, reported_message, reported_backtrace;
    vl::set_panic_hook([&](const vl::PanicInfo& info) {
        reported_thread = info.thread;
        reported_message = info.message;
        reported_backtrace = info.backtrace;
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
    EXPECT_NE(reported_backtrace.find(" at "), std::string::npos) << reported_backtrace;
    EXPECT_TRUE(record.broken());
    // with() does not run its function on a broken record, while lock() still gives access and
    // shows the 2 stored before the throw.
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

namespace {

// The message is the payload's text, empty for other payloads; the place is the throw's own
// line here, also when the standard library threw on our behalf.
TEST(NamedThread, PanicCarriesTextAndTheThrowsPlace)
{
    struct Case {
        std::function<void()> body;
        std::string message;
        int line;
    };
    // Each row must stay on one line, since its __LINE__ has to be the line of its throw.
    const Case cases[] = {
        {[] { throw 42; }, "", __LINE__},
        {[] { throw "texto fijo"; }, "texto fijo", __LINE__},
        {[] { throw std::string("texto propio"); }, "texto propio", __LINE__},
        {[] { (void)std::vector<int>().at(3); }, "vector::_M_range_check: __n (which is 3) >= this->size() (which is 0)", __LINE__},
    };
    for (const auto& c : cases) {
        // The starting text differs from every expected message, so a hook that never ran is
        // noticed even where the expected message is empty.
        std::string message = "sin llamar", location;
        vl::set_panic_hook([&](const vl::PanicInfo& info) {
            message = info.message;
            location = info.location;
        });
        EXPECT_FALSE(vl::NamedThread("zqk-payload", c.body).join());
        vl::set_panic_hook(nullptr);
        EXPECT_EQ(message, c.message);
        EXPECT_TRUE(location.ends_with("tests/base/thread_test.cpp:" + std::to_string(c.line))) << location;
    }
}

TEST(TrySpawnDetached, RunsTheBodyUnderItsName)
{
    auto [sender, receiver] = vl::make_oneshot<std::string>();
    // std::function copies its target: the move-only sender travels in a shared pointer.
    auto shared_sender = std::make_shared<vl::OneShotSender<std::string>>(std::move(sender));
    auto started = vl::try_spawn_detached("zqk-detached-test", [shared_sender] {
        std::move(*shared_sender).send(vl::current_thread_name());
    });
    ASSERT_TRUE(started.has_value()) << started.error().chain();
    vl::OneShotPoll<std::string> poll;
    EXPECT_TRUE(vl::test::eventually([&] {
        poll = receiver.try_receive();
        return poll.status != vl::OneShotStatus::Pending;
    }));
    // Leaving Pending does not prove that a value arrived, so the status is checked before
    // poll.value is dereferenced.
    ASSERT_EQ(poll.status, vl::OneShotStatus::Ready);
    EXPECT_EQ(*poll.value, "zqk-detached-test");
}

} // namespace
