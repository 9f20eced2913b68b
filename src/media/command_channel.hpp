#pragma once
// The pipeline's unbounded command channel: the studio sends, the pipeline thread receives;
// once the receiver is closed, what is sent is dropped.

#include "media/pipeline_records.hpp"

#include <deque>
#include <mutex>
#include <optional>

namespace vl::media {

class CommandChannel {
public:
    void send(PipelineCommand command);
    std::optional<PipelineCommand> try_receive();
    void close_receiver();

private:
    std::mutex mutex_;
    std::deque<PipelineCommand> commands_;
    bool receiver_closed_ = false;
};

} // namespace vl::media
