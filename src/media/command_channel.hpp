#pragma once
// The pipeline's unbounded command channel: the studio sends, the pipeline thread receives;
// once the receiver is closed, what is sent is dropped. The pipeline sleeps on it between
// frames, so a command or a stop wakes it at once.

#include "base/clock.hpp"
#include "media/pipeline_records.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace vl::media {

class CommandChannel {
public:
    void send(PipelineCommand command);
    std::optional<PipelineCommand> try_receive();
    void close_receiver();

    // Returns when a command is waiting, `interrupt` has been called or `timeout` has passed on
    // `clock`.
    void wait(const Clock& clock, std::chrono::nanoseconds timeout);
    // Ends the current wait and every later one (the pipeline is stopping).
    void interrupt();

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<PipelineCommand> commands_;
    bool receiver_closed_ = false;
    bool interrupted_ = false;
};

} // namespace vl::media
