/*
 * Walks a single-value channel through its states: pending while a sender lives and has sent
 * nothing, ready for the one poll that takes the value, closed after that or when the sender dies
 * without sending. The tests cover sending and destroying on the same thread and on another, and
 * the effect of moving the sender. Polling does not wait, so a test that races a worker repeats
 * the poll.
 */
#include "base/oneshot.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {

using vl::OneShotStatus;

TEST(OneShot, PendingUntilSentThenReadyOnceThenClosed)
{
    auto [sender, receiver] = vl::make_oneshot<std::string>();
    EXPECT_EQ(receiver.try_receive().status, OneShotStatus::Pending);
    // Polling a pending channel changes nothing.
    EXPECT_EQ(receiver.try_receive().status, OneShotStatus::Pending);

    // Sending takes an rvalue sender, which marks it as used up.
    std::move(sender).send("hecho");
    auto ready = receiver.try_receive();
    EXPECT_EQ(ready.status, OneShotStatus::Ready);
    EXPECT_EQ(ready.value, std::optional<std::string>("hecho"));

    // The value left with the previous poll, so none remains to hand out.
    auto after = receiver.try_receive();
    EXPECT_EQ(after.status, OneShotStatus::Closed);
    EXPECT_FALSE(after.value.has_value());
}

TEST(OneShot, ValueSentBeforeTheSenderIsDestroyedStaysReady)
{
    auto [sender, receiver] = vl::make_oneshot<int>();
    {
        // The sender dies at the end of this block, after sending and before the poll; its
        // destruction must not discard the waiting value.
        auto spent = std::move(sender);
        std::move(spent).send(7);
    }
    auto poll = receiver.try_receive();
    EXPECT_EQ(poll.status, OneShotStatus::Ready);
    EXPECT_EQ(poll.value, std::optional<int>(7));
}

TEST(OneShot, SenderDestroyedOnAnotherThreadWithoutSendingCloses)
{
    auto [sender, receiver] = vl::make_oneshot<int>();
    std::thread worker([owned = std::move(sender)] {
        // A worker that fails before its result: the sender dies with the thread's lambda.
    });
    // Joined before the poll, so the outcome does not depend on timing.
    worker.join();
    auto poll = receiver.try_receive();
    EXPECT_EQ(poll.status, OneShotStatus::Closed);
    EXPECT_FALSE(poll.value.has_value());
}

TEST(OneShot, ValueSentOnAnotherThreadArrives)
{
    auto [sender, receiver] = vl::make_oneshot<std::string>();
    // The lambda is mutable because sending moves from the captured sender.
    std::thread worker([owned = std::move(sender)]() mutable { std::move(owned).send("desde el hilo"); });
    // Kept outside the lambda because the value is delivered once; a further poll after the loop
    // would find the channel closed.
    vl::OneShotPoll<std::string> poll;
    EXPECT_TRUE(vl::test::eventually([&] {
        poll = receiver.try_receive();
        return poll.status != OneShotStatus::Pending;
    }));
    worker.join();
    EXPECT_EQ(poll.status, OneShotStatus::Ready);
    EXPECT_EQ(poll.value, std::optional<std::string>("desde el hilo"));
}

TEST(OneShot, MovedFromSenderDoesNotCloseTheChannel)
{
    auto [sender, receiver] = vl::make_oneshot<int>();
    // The sending end now belongs to this object alone, and the channel stays open as long as it
    // lives.
    auto moved = std::move(sender);
    { auto gone = std::move(sender); } // the empty husk dies without effect
    EXPECT_EQ(receiver.try_receive().status, OneShotStatus::Pending);
    std::move(moved).send(1);
    EXPECT_EQ(receiver.try_receive().status, OneShotStatus::Ready);
}

} // namespace
