/*
 * Guards a command queue with a mutex; its waiter wakes for a command or a lasting interrupt, and
 * closing the receiver discards what is queued.
 */
#include "media/command_channel.hpp"

namespace vl::media {

void CommandChannel::send(PipelineCommand command)
{
    {
        std::lock_guard lock(mutex_);
        if (receiver_closed_)
            return;
        commands_.push_back(std::move(command));
    }
    // Notified after the lock is released, so the woken thread need not wait for it.
    arrived_.notify_one();
}

std::optional<PipelineCommand> CommandChannel::try_receive()
{
    std::lock_guard lock(mutex_);
    if (commands_.empty())
        return std::nullopt;
    PipelineCommand command = std::move(commands_.front());
    commands_.pop_front();
    return command;
}

void CommandChannel::close_receiver()
{
    std::lock_guard lock(mutex_);
    receiver_closed_ = true;
    commands_.clear();
}

void CommandChannel::wait(const Clock& clock, std::chrono::nanoseconds timeout)
{
    std::unique_lock lock(mutex_);
    // Tests stored state, so a command queued before the wait still ends it.
    clock.wait_for(arrived_, lock, timeout, [this] { return !commands_.empty() || interrupted_; });
}

void CommandChannel::interrupt()
{
    {
        std::lock_guard lock(mutex_);
        interrupted_ = true;
    }
    arrived_.notify_all();
}

} // namespace vl::media
