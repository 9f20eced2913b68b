/*
 * Takes an RtmpClient from a fresh connection to a live publish and then feeds it media.
 * connect_and_publish runs the whole command exchange under one deadline, pairing each request
 * that needs an answer with a wait that reads messages until the right one arrives. The steps
 * share state in the client: createStream's answer sets stream_id, which publish, metadata, media
 * and deleteStream then use, so their order matters. The frame functions turn encoder output into
 * FLV message bodies, and avc_header_sent records whether the video header has already gone out.
 */
#include "core/rtmp_publish.hpp"

#include "core/amf0.hpp"
#include "core/annexb.hpp"
#include "core/flv.hpp"

#include <cmath>
#include <fmt/format.h>

namespace vl::core {

namespace {

// Encodes the values back to back into one payload and sends it with timestamp 0. Metadata takes
// this path too, so it shares the command chunk stream and differs only in its type id.
Status send_values(RtmpClient& client, uint8_t type_id, uint32_t message_stream_id, std::initializer_list<Amf0Value> values)
{
    std::vector<uint8_t> payload;
    for (const auto& value : values)
        amf0_encode(value, payload);
    return send_rtmp_message(client, rtmp_chunk_stream::command, 0, type_id, message_stream_id, payload);
}

// The values of a command payload up to the first one that does not decode.
std::vector<Amf0Value> command_values(std::span<const uint8_t> payload)
{
    // A payload with an undecodable tail still yields the values before it, so callers must check
    // the size before they index.
    std::vector<Amf0Value> values;
    while (!payload.empty()) {
        auto decoded = amf0_decode(payload);
        if (!decoded)
            break;
        values.push_back(std::move(decoded->value));
        payload = decoded->rest;
    }
    return values;
}

// Null both when the key is absent and when its value is not a string. The result points into the
// decoded value, so the caller keeps that value alive while using it.
const std::string* string_property(const Amf0Value& value, std::string_view key)
{
    const Amf0Value* property = amf0_property(value, key);
    return property ? property->string() : nullptr;
}

// Counts the messages read_rtmp_message returns, not those the client handles itself. After this
// many without a match a wait fails, even if the deadline has not passed.
constexpr int max_wait_messages = 32;

} // namespace

Status send_connect(RtmpClient& client, const RtmpTarget& target)
{
    Amf0Object command {{
        {"app", target.app},
        {"type", "nonprivate"},
        {"flashVer", "FMLE/3.0 (compatible; vintralume studio)"},
        {"tcUrl", target.tc_url},
        {"fpad", false},
        {"capabilities", 15.0},
        {"audioCodecs", 1024.0},
        {"videoCodecs", 128.0},
        {"videoFunction", 1.0},
        {"objectEncoding", 0.0},
    }};
    // Message stream 0, because no stream exists before createStream. The 1.0 is the transaction
    // number that connect_and_publish waits for.
    return send_values(client, rtmp_type::amf0_command, 0, {"connect", 1.0, std::move(command)});
}

Status send_rtmp_command(RtmpClient& client, std::string_view name, double transaction,
                         std::optional<std::string_view> stream_key)
{
    // Without a key the fourth value is left out altogether rather than sent as null or empty;
    // createStream is sent this way.
    if (stream_key)
        return send_values(client, rtmp_type::amf0_command, 0,
                           {std::string(name), transaction, Amf0Null {}, std::string(*stream_key)});
    return send_values(client, rtmp_type::amf0_command, 0, {std::string(name), transaction, Amf0Null {}});
}

// Matches answers by transaction number, so late replies to other commands are passed over. While
// waiting for 4 (createStream), a reply numbered 2 or 3 is read and dropped, even an "_error".
Result<std::optional<double>> wait_command_result(RtmpClient& client, double transaction, std::string_view name)
{
    const std::string timeout_text = fmt::format("Timeout esperando respuesta RTMP a {}", name);
    for (int i = 0; i < max_wait_messages; ++i) {
        auto message = read_rtmp_message(client);
        if (!message) {
            // Only a missed deadline gets the time-out text as context; other transfer errors pass
            // through unchanged.
            if (client.deadline_expired())
                return fail(std::move(message.error()).context(timeout_text));
            return fail(std::move(message.error()));
        }
        if (message->type_id != rtmp_type::amf0_command)
            continue;
        auto values = command_values(message->payload);
        if (values.empty())
            continue;
        const std::string* command = values[0].string();
        const double* answer = values.size() >= 2 ? values[1].number() : nullptr;
        // An answer without a number becomes -1, which matches none of the transactions used here.
        double number = answer ? *answer : -1;
        // Written as a negated comparison so that a NaN from the server counts as no match instead
        // of slipping through.
        if (!(std::fabs(number - transaction) < 0.01))
            continue;
        if (command && *command == "_error") {
            const std::string* description = values.size() >= 4 ? string_property(values[3], "description") : nullptr;
            return fail(fmt::format("RTMP {} error: {}", name, description ? *description : "rechazado por el servidor RTMP"));
        }
        if (command && *command == "_result") {
            // {"_result", 4, null, 1} returns 1. A result whose fourth value is missing or not a
            // number is still a success, with an empty optional.
            if (values.size() >= 4 && values[3].number())
                return std::optional<double>(*values[3].number());
            return std::optional<double>();
        }
    }
    return fail(timeout_text);
}

// Needs client.stream_id from createStream. The answer is an onStatus message, which
// wait_publish_start recognises by its name and code, not by the transaction number 5.
Status send_publish(RtmpClient& client, std::string_view stream_key)
{
    return send_values(client, rtmp_type::amf0_command, client.stream_id,
                       {"publish", 5.0, Amf0Null {}, std::string(stream_key), "live"});
}

Status wait_publish_start(RtmpClient& client)
{
    const char* missing_text = "No se recibio NetStream.Publish.Start del servidor RTMP";
    for (int i = 0; i < max_wait_messages; ++i) {
        auto message = read_rtmp_message(client);
        if (!message) {
            if (client.deadline_expired())
                return fail(std::move(message.error()).context(missing_text));
            return fail(std::move(message.error()));
        }
        if (message->type_id != rtmp_type::amf0_command)
            continue;
        auto values = command_values(message->payload);
        if (values.empty() || !values[0].string() || *values[0].string() != "onStatus")
            continue;
        // Without a property list as fourth value, code stays empty and level null, so the message
        // is passed over and the wait goes on.
        const Amf0Value* info = values.size() >= 4 && values[3].properties() ? &values[3] : nullptr;
        const std::string* code_value = info ? string_property(*info, "code") : nullptr;
        std::string code = code_value ? *code_value : std::string();
        if (code == "NetStream.Publish.Start")
            return {};
        // A status with another code fails the publish only at level "error"; other levels are
        // skipped.
        const std::string* level = info ? string_property(*info, "level") : nullptr;
        if (level && *level == "error") {
            const std::string* description = string_property(*info, "description");
            return fail(fmt::format("Servidor RTMP rechazo publish: {} ({})", code, description ? *description : code));
        }
    }
    return fail(missing_text);
}

Status send_metadata(RtmpClient& client, const EncodeProfile& profile)
{
    Amf0EcmaArray metadata {{
        {"duration", 0.0},
        {"width", double(profile.width)},
        {"height", double(profile.height)},
        {"videodatarate", double(profile.video_kbps)},
        {"framerate", double(profile.fps)},
        {"videocodecid", 7.0},
        {"audiodatarate", double(profile.audio_kbps)},
        {"audiosamplerate", double(profile.sample_rate)},
        {"audiosamplesize", 16.0},
        {"stereo", profile.channels > 1},
        {"audiocodecid", 10.0},
        {"encoder", "vintralume studio"},
    }};
    return send_values(client, rtmp_type::amf0_data, client.stream_id, {"@setDataFrame", "onMetaData", std::move(metadata)});
}

Result<RtmpClient> connect_and_publish(const RtmpTarget& target, const EncodeProfile& profile, const RtmpOptions& options)
{
    // One fixed point in time for all steps. It goes to open as an argument because no client
    // exists yet, then to the client for the rest.
    const auto deadline = options.clock->now() + options.publish_deadline;
    RtmpClient client = VL_TRY(RtmpClient::open(target, options, deadline));
    client.set_deadline(deadline);

    VL_TRY(rtmp_handshake(client));
    VL_TRY(send_set_chunk_size(client));
    VL_TRY(send_connect(client, target));
    VL_TRY(client.flush());
    VL_TRY(wait_command_result(client, 1, "connect"));
    // Nothing waits for the replies to releaseStream and FCPublish, so a server that refuses them
    // does not stop the publish.
    VL_TRY(send_rtmp_command(client, "releaseStream", 2, target.stream_key));
    VL_TRY(client.flush());
    VL_TRY(send_rtmp_command(client, "FCPublish", 3, target.stream_key));
    VL_TRY(client.flush());
    VL_TRY(send_rtmp_command(client, "createStream", 4, std::nullopt));
    VL_TRY(client.flush());
    std::optional<double> created = VL_TRY(wait_command_result(client, 4, "createStream"));
    // The clamp comes before the cast because converting a double beyond the uint32_t range is
    // undefined. 2.7 becomes 2; a missing answer, NaN or anything below 1 keeps the current
    // stream_id.
    if (created && *created >= 1)
        client.stream_id = *created >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(*created);
    VL_TRY(send_publish(client, target.stream_key));
    VL_TRY(client.flush());
    VL_TRY(wait_publish_start(client));
    VL_TRY(send_metadata(client, profile));
    VL_TRY(client.flush());
    // The audio header goes out once, here, ahead of the first frame. Its video counterpart has to
    // wait for parameter sets in send_video_frame.
    auto header = aac_sequence_header(profile.sample_rate, profile.channels);
    VL_TRY(send_rtmp_message(client, rtmp_chunk_stream::audio, 0, rtmp_type::audio, client.stream_id, header));

    // Streaming only writes, each write bounded by the socket time-out alone.
    client.clear_deadline();
    return client;
}

Result<bool> send_audio_frame(RtmpClient& client, uint32_t timestamp_ms, std::span<const uint8_t> frame)
{
    auto raw = strip_adts(frame);
    // A frame that strip_adts cannot handle is skipped, not treated as a connection error.
    if (!raw)
        return false;
    static constexpr uint8_t tag[2] = {0xAF, 0x01};
    std::span<const uint8_t> parts[] = {tag, *raw};
    VL_TRY(send_rtmp_message(client, rtmp_chunk_stream::audio, timestamp_ms, rtmp_type::audio, client.stream_id, parts));
    return true;
}

Result<bool> send_video_frame(RtmpClient& client, uint32_t timestamp_ms, bool keyframe, std::span<const uint8_t> access_unit)
{
    auto units = split_annexb(access_unit);
    if (units.empty())
        return false;
    if (!client.avc_header_sent) {
        const auto sets = last_parameter_sets(units);
        // Nothing of a stream goes out before its first parameter sets.
        if (!sets.both())
            return false;
        if (auto header = avc_sequence_header(*sets.sps, *sets.pps)) {
            VL_TRY(send_rtmp_message(client, rtmp_chunk_stream::video, timestamp_ms, rtmp_type::video, client.stream_id, *header));
            // Reached only after a successful send, since VL_TRY returns early on failure. Once
            // set, later access units skip the search for parameter sets.
            client.avc_header_sent = true;
        }
    }
    auto body = flv_avc_nalu_body(units, keyframe, 0);
    if (!body)
        return false;
    VL_TRY(send_rtmp_message(client, rtmp_chunk_stream::video, timestamp_ms, rtmp_type::video, client.stream_id, *body));
    return true;
}

// Both results are dropped, so it may be called on a connection that has already failed. The
// client keeps its transport.
void close_rtmp(RtmpClient& client)
{
    (void)send_values(client, rtmp_type::amf0_command, 0, {"deleteStream", 0.0, Amf0Null {}, double(client.stream_id)});
    (void)client.flush();
}

} // namespace vl::core
