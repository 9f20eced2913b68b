#include "media/command_channel.hpp"

namespace vl::media {

void CommandChannel::send(PipelineCommand command)
{
    std::lock_guard lock(mutex_);
    if (!receiver_closed_)
        commands_.push_back(std::move(command));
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

} // namespace vl::media
