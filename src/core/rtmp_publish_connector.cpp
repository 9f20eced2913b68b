/*
 * Adapts the RTMP publish functions to the connector and session interfaces that MultiStream works
 * with. Each connect runs connect_and_publish to the end and hands the client to a session, which
 * owns it from then on and forwards frames to it.
 */
#include "core/flv.hpp"
#include "core/multistream.hpp"
#include "core/rtmp_publish.hpp"

namespace vl::core {

namespace {

class RtmpSession final : public PublishSession {
public:
    explicit RtmpSession(RtmpClient client) : client_(std::move(client)) {}

    Status send_audio(uint32_t ts_ms, ByteView frame) override
    {
        // Drops the sent-or-skipped flag: a skipped frame counts as success, and only a failed
        // send is an error.
        VL_TRY(send_audio_frame(client_, ts_ms, frame));
        return {};
    }
    Status send_video(uint32_t ts_ms, bool keyframe, ByteView access_unit) override
    {
        VL_TRY(send_video_frame(client_, ts_ms, keyframe, access_unit));
        return {};
    }
    Status send_avc_sequence_header(ByteView body) override
    {
        VL_TRY(send_rtmp_message(client_, rtmp_chunk_stream::video, 0, rtmp_type::video, client_.stream_id, body));
        // Tells send_video_frame that the header is out, so it neither waits for parameter sets
        // nor sends its own.
        client_.avc_header_sent = true;
        return {};
    }
    uint64_t bytes_written() const override { return client_.bytes_written; }
    void close() override { close_rtmp(client_); }

private:
    RtmpClient client_;
};

class RtmpConnector final : public PublishConnector {
public:
    explicit RtmpConnector(RtmpOptions options) : options_(std::move(options)) {}

    Result<std::unique_ptr<PublishSession>> connect(const OutputTarget& output, ConnectionGuard& guard) override
    {
        // Works on a copy because the guard belongs to this one attempt; options_ stays unchanged
        // for the next connect.
        RtmpOptions options = options_;
        options.watch = &guard;
        auto client = connect_and_publish(output.target, output.profile, options);
        if (!client)
            return fail(std::move(client.error()));
        return std::make_unique<RtmpSession>(std::move(*client));
    }

private:
    RtmpOptions options_;
};

} // namespace

std::shared_ptr<PublishConnector> rtmp_publish_connector(RtmpOptions options)
{
    return std::make_shared<RtmpConnector>(std::move(options));
}

MultiStream MultiStream::start(std::vector<OutputTarget> outputs)
{
    return start(std::move(outputs), rtmp_publish_connector(), SystemClock::instance());
}

} // namespace vl::core
