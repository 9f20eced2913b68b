/*
 * Speaks the client side of RTMP over a plain or TLS connection: it opens the socket, performs the
 * handshake, cuts outgoing messages into chunks and reassembles incoming ones. Outgoing messages
 * end in write_pieces, while incoming bytes are consumed through take_bytes, so the byte counters
 * and the deadline are handled in one place for each direction. Reading can also write, because
 * acknowledgements, ping replies and bandwidth answers are sent from inside the read path.
 * Per-chunk-stream header state and half-built payloads live in the client between chunks, since
 * messages of different chunk streams may interleave. The handshake has to finish before the first
 * message is sent or read.
 */
#include "core/rtmp.hpp"

#include "base/big_endian.hpp"

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>

namespace vl::core {

// ---- opening ----

namespace {

// A deadline on `clock` as a point of the steady clock the sockets wait on.
net::Deadline on_steady_clock(std::optional<std::chrono::steady_clock::time_point> deadline, const Clock& clock)
{
    if (!deadline)
        return std::nullopt;
    // Only the remaining time is carried over: a deadline 5 s ahead on `clock` becomes 5 s from
    // now on the steady clock, even if the two clocks show unrelated times.
    return std::chrono::steady_clock::now() + (*deadline - clock.now());
}

} // namespace

Result<RtmpClient> RtmpClient::open(const RtmpTarget& target, const RtmpOptions& options,
                                    std::optional<std::chrono::steady_clock::time_point> deadline)
{
    // One time point bounds resolving, connecting and the TLS handshake together, so a slow
    // resolver leaves less for the later steps.
    const net::Deadline until = on_steady_clock(deadline, *options.clock);
    std::string address_text = fmt::format("{}:{}", target.host, target.port);
    bool no_address = false;
    auto address = net::resolve_first(
        target.host, target.port,
        net::ResolveOptions {&no_address, options.watch ? options.watch->cancel_flag() : nullptr, until, options.resolver});
    if (!address) {
        if (no_address)
            return fail(fmt::format("Sin direcciones IP para {}", address_text));
        return fail(std::move(address.error()).context(fmt::format("No se pudo resolver DNS para {}", address_text)));
    }
    // The connect gets the smaller of io_timeout and the time left until the deadline.
    auto socket = net::connect_tcp(*address, net::time_left(until, options.io_timeout), options.watch);
    if (!socket)
        return fail(std::move(socket.error()).context(fmt::format("No se pudo conectar TCP a {}", address_text)));
    VL_TRY(net::set_nodelay(*socket));
    VL_TRY(net::set_receive_timeout(*socket, options.io_timeout));
    VL_TRY(net::set_send_timeout(*socket, options.io_timeout));

    if (!target.tls)
        return RtmpClient(std::make_unique<net::PlainStream>(std::move(*socket)), options);

    auto config = net::TlsConfig::create(options.trust ? *options.trust : net::TrustStore::builtin());
    if (!config)
        return fail(std::move(config.error()).context("Versiones TLS por defecto fallaron"));
    // TlsStream::create requires a name that passes this check, so it has to come first.
    if (!net::is_valid_tls_server_name(target.host))
        return fail(fmt::format("Nombre de host TLS invalido: {}", target.host));
    auto tls = net::TlsStream::create(std::move(*config), std::move(*socket), target.host);
    if (!tls)
        return fail(std::move(tls.error()).context("Error creando sesion TLS para RTMPS"));
    // The TLS handshake as a step of its own, so the deadline bounds it as a whole.
    (*tls)->set_deadline(until);
    if (auto shaken = (*tls)->handshake(); !shaken)
        return fail(std::move(shaken.error().error));
    (*tls)->set_deadline(std::nullopt);
    // The opening deadline is lifted before the stream is handed over; later transfers are bounded
    // by io_timeout until set_deadline is called on the client.
    return RtmpClient(std::move(*tls), options);
}

RtmpClient::RtmpClient(std::unique_ptr<net::Stream> stream, const RtmpOptions& options)
    : stream_(std::move(stream)), io_timeout_(options.io_timeout), clock_(options.clock),
      applied_timeout_(options.io_timeout)
{
}

// ---- deadline ----

void RtmpClient::set_deadline(std::chrono::steady_clock::time_point deadline)
{
    // The deadline is kept on the client's own clock for bound_by_deadline, and a translated copy
    // goes to the stream. A new deadline also forgets that an earlier one expired.
    deadline_ = deadline;
    deadline_expired_ = false;
    // Each socket call inside one transfer (a TLS record, a partial send) is bounded too.
    stream_->set_deadline(on_steady_clock(deadline, *clock_));
}

// Goes back to the plain io_timeout. deadline_expired_ is left as it is, so a caller can still ask
// after clearing whether the deadline was what ended the transfer.
void RtmpClient::clear_deadline()
{
    deadline_.reset();
    stream_->set_deadline(std::nullopt);
    clamped_ = false;
    // The socket options are touched only if a deadline had shortened them.
    if (applied_timeout_ != io_timeout_ && stream_->socket()) {
        (void)net::set_receive_timeout(stream_->socket(), io_timeout_);
        (void)net::set_send_timeout(stream_->socket(), io_timeout_);
    }
    applied_timeout_ = io_timeout_;
}

// Runs before each write and each buffer refill, and shortens the socket time-outs to the time
// left. With an io_timeout of 10 s and 3 s left, the socket waits at most 3 s and clamped_ is set.
Status RtmpClient::bound_by_deadline()
{
    if (!deadline_)
        return {};
    // Rounding up keeps a remainder of 0.4 ms at 1 ms. Rounded down it would be 0 and count as
    // expired too early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - clock_->now());
    if (left.count() <= 0) {
        deadline_expired_ = true;
        return fail(Error::system(ETIMEDOUT));
    }
    // Remembers that a coming time-out would be the deadline's doing and not ordinary idleness;
    // transfer_error relies on it.
    clamped_ = left < io_timeout_;
    auto want = std::min(left, io_timeout_);
    // Skips two system calls per transfer while the wanted time-out is unchanged.
    if (want != applied_timeout_ && stream_->socket()) {
        VL_TRY(net::set_receive_timeout(stream_->socket(), want));
        VL_TRY(net::set_send_timeout(stream_->socket(), want));
    }
    applied_timeout_ = want;
    return {};
}

// Unwraps the stream's error and notes whether the deadline caused it. The clock is checked as
// well as clamped_, because the deadline can pass during a transfer that began with more than
// io_timeout left.
Error RtmpClient::transfer_error(net::IoError error)
{
    if (error.kind == net::IoFailure::TimedOut && deadline_ && (clamped_ || clock_->now() >= *deadline_))
        deadline_expired_ = true;
    return std::move(error.error);
}

// ---- counted transfers ----

Status RtmpClient::write_all(std::span<const uint8_t> bytes)
{
    std::span<const uint8_t> piece[] = {bytes};
    return write_pieces(piece);
}

Status RtmpClient::write_pieces(std::span<const std::span<const uint8_t>> pieces)
{
    VL_TRY(bound_by_deadline());
    auto written = stream_->write_vectored(pieces);
    if (!written)
        return fail(transfer_error(std::move(written.error())));
    // Counted only after the whole write succeeded; a failed write adds nothing, even if part of
    // it reached the peer.
    for (auto piece : pieces)
        bytes_written += piece.size();
    return {};
}

Status RtmpClient::flush()
{
    auto flushed = stream_->flush();
    if (!flushed)
        return fail(transfer_error(std::move(flushed.error())));
    return {};
}

// Replaces the buffer's content, so it may be called only once everything in it has been consumed
// (read_pos_ == read_end_).
Status RtmpClient::fill_read_buffer()
{
    if (read_buffer_.empty())
        read_buffer_.resize(16384);
    VL_TRY(bound_by_deadline());
    auto n = stream_->read_some(read_buffer_);
    if (!n) {
        // A TLS peer that vanishes without a close alert has ended the stream like any other.
        if (n.error().kind == net::IoFailure::TlsUnexpectedEof)
            return fail("failed to fill whole buffer");
        return fail(transfer_error(std::move(n.error())));
    }
    if (*n == 0)
        return fail("failed to fill whole buffer");
    read_pos_ = 0;
    read_end_ = *n;
    return {};
}

// Hands exactly `count` bytes to `sink` in pieces of at most one buffer, refilling as needed. A
// failure midway leaves the earlier pieces already delivered.
template <class Sink>
Status RtmpClient::take_bytes(size_t count, Sink&& sink)
{
    for (size_t left = count; left > 0;) {
        if (read_pos_ == read_end_)
            VL_TRY(fill_read_buffer());
        size_t n = std::min(left, read_end_ - read_pos_);
        sink(std::span<const uint8_t>(read_buffer_.data() + read_pos_, n));
        read_pos_ += n;
        left -= n;
    }
    // Counts bytes consumed from the buffer, not bytes read ahead from the socket.
    bytes_received += count;
    if (window_ack_size != 0 && bytes_received - last_ack >= window_ack_size) {
        last_ack = bytes_received;
        uint8_t payload[4];
        // The acknowledgement field has 32 bits, so the running total wraps there once it passes 4
        // GiB.
        store_be32(payload, static_cast<uint32_t>(bytes_received));
        (void)send_rtmp_message(*this, rtmp_chunk_stream::control, 0, rtmp_type::acknowledgement, 0, payload);
    }
    return {};
}

Status RtmpClient::read_exact(std::span<uint8_t> buffer)
{
    size_t filled = 0;
    return take_bytes(buffer.size(), [&](std::span<const uint8_t> piece) {
        std::copy(piece.begin(), piece.end(), buffer.begin() + static_cast<std::ptrdiff_t>(filled));
        filled += piece.size();
    });
}

// `out` grows piece by piece as data arrives, so a large declared count alone reserves no memory.
Status RtmpClient::read_append(std::vector<uint8_t>& out, size_t count)
{
    return take_bytes(count, [&](std::span<const uint8_t> piece) { out.insert(out.end(), piece.begin(), piece.end()); });
}

// ---- handshake ----

Status rtmp_handshake(RtmpClient& client)
{
    // C0 and C1 in one write: one version byte plus 1536 bytes. Bytes 1 to 8, the two four-byte
    // fields at the head of C1, stay zero, which is why the filler starts at index 9.
    std::vector<uint8_t> c0c1(1537, 0);
    c0c1[0] = 3;
    // Filler with no meaning to the protocol: the same bytes on every connection.
    uint32_t state = 0x2545F491;
    // A xorshift generator; its state must not start at zero, or every byte would be zero.
    for (size_t i = 9; i < c0c1.size(); ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        c0c1[i] = static_cast<uint8_t>(state);
    }
    VL_TRY(client.write_all(c0c1));
    VL_TRY(client.flush());

    uint8_t s0 = 0;
    VL_TRY_CONTEXT(client.read_exact(std::span(&s0, 1)), "Handshake RTMP fallo leyendo S0");
    if (s0 != 3)
        return fail(fmt::format("Version RTMP inesperada en S0: {}", s0));
    std::vector<uint8_t> s1(1536);
    VL_TRY_CONTEXT(client.read_exact(s1), "Handshake RTMP fallo leyendo S1");
    // S2 is read to move the stream past it, but its content is not compared with C1.
    std::vector<uint8_t> s2(1536, 0);
    VL_TRY_CONTEXT(client.read_exact(s2), "Handshake RTMP fallo leyendo S2");

    // C2 is the server's S1 sent back unchanged.
    VL_TRY(client.write_all(s1));
    VL_TRY(client.flush());
    return {};
}

// ---- writing ----

Status send_set_chunk_size(RtmpClient& client)
{
    // 0x00001000 is 4096 in big-endian order, the same value set below.
    const uint8_t payload[4] = {0x00, 0x00, 0x10, 0x00};
    VL_TRY(send_rtmp_message(client, rtmp_chunk_stream::control, 0, rtmp_type::set_chunk_size, 0, payload));
    // Changed only after the announcement was written, because the peer cuts by the old size until
    // it has read that message.
    client.out_chunk_size = 4096;
    return {};
}

Status send_rtmp_message(RtmpClient& client, uint8_t chunk_stream_id, uint32_t timestamp, uint8_t type_id,
                         uint32_t message_stream_id, std::span<const uint8_t> payload)
{
    std::span<const uint8_t> parts[] = {payload};
    return send_rtmp_message(client, chunk_stream_id, timestamp, type_id, message_stream_id, parts);
}

// Builds one message as a list of slices: a full header, then chunks of payload separated by short
// continuation headers. Both scratch buffers belong to the client and are reused, so only one
// message can be built on a client at a time.
Status send_rtmp_message(RtmpClient& client, uint8_t chunk_stream_id, uint32_t timestamp, uint8_t type_id,
                         uint32_t message_stream_id, std::span<const std::span<const uint8_t>> payload_parts)
{
    size_t length = 0;
    for (auto part : payload_parts)
        length += part.size();
    if (length > rtmp_max_message_size)
        return fail(fmt::format("Mensaje RTMP demasiado grande para enviarlo: {} bytes", length));
    // The timestamp field has 24 bits; 0xFFFFFF in it announces that the real value follows in
    // four extra bytes.
    const bool extended = timestamp >= 0xFFFFFF;
    const uint32_t ts_field = extended ? 0xFFFFFF : timestamp;
    const size_t chunk_size = std::max<size_t>(client.out_chunk_size, 128);
    // Rounds up: 10000 bytes at a chunk size of 4096 give 3 chunks of 4096, 4096 and 1808. An
    // empty message still needs one chunk to carry its header.
    const size_t chunks = length == 0 ? 1 : (length + chunk_size - 1) / chunk_size;
    // One basic header byte, plus the four timestamp bytes, which are repeated on every chunk when
    // extended.
    const size_t continuation = extended ? 5 : 1;

    // The headers live in one buffer sized up front, so the pieces can point into it.
    auto& headers = client.header_scratch_;
    headers.clear();
    headers.reserve(16 + (chunks - 1) * continuation);
    // Zero in the top two bits means format 0, the full header. The one-byte form holds ids 2 to
    // 63, as 0 and 1 mark the longer forms.
    headers.push_back(chunk_stream_id & 0x3F);
    put_be24(headers, ts_field);
    put_be24(headers, static_cast<uint32_t>(length));
    headers.push_back(type_id);
    // The message stream id is the one little-endian field of the header.
    headers.insert(headers.end(), {uint8_t(message_stream_id), uint8_t(message_stream_id >> 8),
                                   uint8_t(message_stream_id >> 16), uint8_t(message_stream_id >> 24)});
    uint8_t ext[4];
    store_be32(ext, timestamp);
    if (extended)
        headers.insert(headers.end(), ext, ext + 4);
    const size_t first_header = headers.size();
    for (size_t i = 1; i < chunks; ++i) {
        // Format 3 repeats no fields: chunk stream 4 starts with 0x04 and continues with 0xC4.
        headers.push_back(static_cast<uint8_t>(0xC0 | (chunk_stream_id & 0x3F)));
        if (extended)
            headers.insert(headers.end(), ext, ext + 4);
    }

    // Header, then slices of the caller's payload: the payload itself is not copied.
    auto& pieces = client.piece_scratch_;
    pieces.clear();
    pieces.reserve(2 * chunks + payload_parts.size());
    // Slices into `headers` are taken only now that it is complete, since a later growth could
    // move its storage.
    pieces.emplace_back(headers.data(), first_header);
    size_t part = 0;
    size_t part_offset = 0;
    for (size_t i = 0; i < chunks; ++i) {
        if (i > 0)
            pieces.emplace_back(headers.data() + first_header + (i - 1) * continuation, continuation);
        size_t room = chunk_size;
        // Fills one chunk from as many parts as it takes. Parts of 5 and 200 bytes at a chunk size
        // of 128 give 5 + 123 in the first chunk and 77 in the second. An empty part adds no slice
        // and is stepped over.
        while (room > 0 && part < payload_parts.size()) {
            auto source = payload_parts[part];
            size_t n = std::min(room, source.size() - part_offset);
            if (n > 0)
                pieces.push_back(source.subspan(part_offset, n));
            room -= n;
            part_offset += n;
            if (part_offset == source.size()) {
                ++part;
                part_offset = 0;
            }
        }
    }
    return client.write_pieces(pieces);
}

// ---- reading ----
//  read_chunk_stream_id -> read_chunk_header -> append_chunk_payload -> (complete message)
//  -> apply_control_message (or handed to the caller)

namespace {

uint32_t be24(std::span<const uint8_t> b) { return get_be24(b); }
uint32_t be32(std::span<const uint8_t> b) { return get_be32(b); }

// The basic header's chunk stream id, in its one-, two- or three-byte form.
Result<uint32_t> read_chunk_stream_id(RtmpClient& client, uint8_t basic)
{
    // Values 2 to 63 are the id itself; 0 and 1 announce one or two further bytes, offset by 64. A
    // 0 followed by 10 gives 74; a 1 followed by 1 and 2 gives 1 + 512 + 64 = 577.
    uint32_t csid = basic & 0x3F;
    if (csid == 0) {
        uint8_t b = 0;
        VL_TRY(client.read_exact(std::span(&b, 1)));
        return uint32_t(b) + 64;
    }
    if (csid == 1) {
        uint8_t b[2];
        VL_TRY(client.read_exact(b));
        return (uint32_t(b[0]) + 256 * uint32_t(b[1])) + 64;
    }
    return csid;
}

// The message header of a chunk of `format` onto the chunk stream's state: type 0 and type 1
// carry the length and the type (type 0 also the stream id, which the reader does not need),
// type 2 only the timestamp, type 3 nothing.
Status read_chunk_header(RtmpClient& client, unsigned format, ChunkStreamState& state)
{
    constexpr size_t header_sizes[] = {11, 7, 3, 0};
    uint8_t header[11];
    const size_t size = header_sizes[format];
    if (size > 0) {
        VL_TRY(client.read_exact(std::span(header, size)));
        // Type 3 skips this and keeps the flag of the chunk before it, so its repeated extended
        // timestamp is still consumed below and not taken for payload.
        state.extended_timestamp = be24(header) == 0xFFFFFF;
    }
    if (size >= 7) {
        state.message_length = be24(std::span(header + 3, 3));
        state.type_id = header[6];
    }
    // The value is dropped; reading it only keeps the stream aligned.
    if (state.extended_timestamp) {
        uint8_t extended[4];
        VL_TRY(client.read_exact(extended));
    }
    return {};
}

// Control messages the client answers or applies itself; false for the caller's messages.
bool apply_control_message(RtmpClient& client, const RtmpMessage& message)
{
    // Replies are best effort: a failed send does not stop the reading. Messages too short to
    // apply go to the caller, except a short set_peer_bandwidth, which is swallowed.
    const auto& p = message.payload;
    switch (message.type_id) {
    case rtmp_type::set_chunk_size:
        if (p.size() < 4)
            return false;
        // The top bit is masked off and a size of zero ignored, because with it
        // append_chunk_payload could never take a byte and no message with a payload would
        // complete.
        if (uint32_t size = be32(p) & 0x7FFFFFFF; size != 0)
            client.in_chunk_size = size;
        return true;
    case rtmp_type::user_control:
        if (p.size() < 6)
            return false;
        // Event 6 is a ping request; the reply is event 7 with the same four bytes.
        if (get_be16(p) == 6) {
            const uint8_t pong[6] = {0x00, 0x07, p[2], p[3], p[4], p[5]};
            (void)send_rtmp_message(client, rtmp_chunk_stream::control, 0, rtmp_type::user_control, 0, pong);
        }
        return true;
    case rtmp_type::window_ack_size:
        if (p.size() < 4)
            return false;
        // Zero turns acknowledgements off, as take_bytes checks for it.
        client.window_ack_size = be32(p);
        return true;
    case rtmp_type::set_peer_bandwidth:
        // The first four bytes, the bandwidth, are returned as the client's own window
        // acknowledgement size.
        if (p.size() >= 4)
            (void)send_rtmp_message(client, rtmp_chunk_stream::control, 0, rtmp_type::window_ack_size, 0,
                                    std::span(p.data(), 4));
        return true;
    default:
        return false;
    }
}

} // namespace

// Reads one chunk's share of the message and tells whether it is complete. A 300-byte message at
// an in_chunk_size of 128 takes 128, 128 and 44 bytes, returning false, false, true.
Result<bool> RtmpClient::append_chunk_payload(uint32_t csid, const ChunkStreamState& state)
{
    auto entry = partial_messages.find(csid);
    size_t have = entry == partial_messages.end() ? 0 : entry->second.size();
    // A new header may declare less than has already been gathered; the subtraction would then
    // wrap around, so nothing is missing in that case.
    size_t missing = state.message_length > have ? state.message_length - have : 0;
    size_t n = std::min(missing, in_chunk_size);
    if (n > 0) {
        // Capped in total by what the chunk headers declare, grown only by what arrives.
        if (partial_bytes_ + n > rtmp_max_partial_bytes)
            return fail("Mensaje RTMP entrante demasiado grande");
        if (entry == partial_messages.end())
            entry = partial_messages.emplace(csid, std::vector<uint8_t>()).first;
        partial_bytes_ += n;
        VL_TRY(read_append(entry->second, n));
        have = entry->second.size();
    }
    return have >= state.message_length;
}

// Moves the finished payload out and gives its bytes back to the partial_bytes_ budget shared by
// all chunk streams. A message of length zero never got an entry and yields an empty payload.
RtmpMessage RtmpClient::take_message(uint32_t csid, uint8_t type_id)
{
    RtmpMessage message;
    message.type_id = type_id;
    if (auto entry = partial_messages.find(csid); entry != partial_messages.end()) {
        message.payload = std::move(entry->second);
        partial_bytes_ -= message.payload.size();
        partial_messages.erase(entry);
    }
    return message;
}

void RtmpClient::drop_partial_message(uint32_t csid)
{
    if (auto it = partial_messages.find(csid); it != partial_messages.end()) {
        partial_bytes_ -= it->second.size();
        partial_messages.erase(it);
    }
}

// Reads chunks until a message is complete that the client does not deal with itself. Control
// messages applied on the way are not returned, so one call may consume several messages.
Result<RtmpMessage> read_rtmp_message(RtmpClient& client)
{
    for (;;) {
        uint8_t basic = 0;
        VL_TRY(client.read_exact(std::span(&basic, 1)));
        const uint32_t csid = VL_TRY(read_chunk_stream_id(client, basic));

        ChunkStreamState state;
        if (auto it = client.chunk_streams.find(csid); it != client.chunk_streams.end())
            state = it->second;
        else if (client.chunk_streams.size() >= rtmp_max_inbound_chunk_streams)
            return fail("Demasiados chunk streams RTMP entrantes");
        VL_TRY(read_chunk_header(client, basic >> 6, state));
        // Stored before the payload is read, since the next chunk of this stream may carry a
        // shorter header that relies on these fields.
        client.chunk_streams[csid] = state;

        // An unfinished message stays in partial_messages while chunks of other streams are read.
        if (!VL_TRY(client.append_chunk_payload(csid, state)))
            continue;
        RtmpMessage message = client.take_message(csid, state.type_id);
        if (message.type_id == rtmp_type::abort) {
            // The half-built message of the named chunk stream would corrupt the next one there.
            if (message.payload.size() >= 4)
                client.drop_partial_message(be32(message.payload));
            return message;
        }
        if (!apply_control_message(client, message))
            return message;
    }
}

} // namespace vl::core
