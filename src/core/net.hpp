#pragma once
// The connection layer shared by the RTMP client and the two HTTPS clients: name resolution,
// TCP with time-outs, and a verifying TLS client. Errors are the system's or the TLS library's
// own; each client wraps them in its own Spanish texts.

#include "base/error.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/socket.h>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace vl::core::net {

// Why a transfer failed, for callers whose rules tell these apart.
enum class IoFailure {
    Os,               // any other system error
    TimedOut,         // the socket's receive or send time-out expired
    TlsUnexpectedEof, // the peer closed without a TLS close alert
    Tls,              // a TLS protocol or certificate failure
};

struct IoError {
    IoFailure kind = IoFailure::Os;
    Error error;
};

template <class T>
using IoResult = std::expected<T, IoError>;

// The trust anchors of a TLS client: the public root set embedded at build time, or (tests)
// a PEM bundle of their own. There is no way to switch verification off.
class TrustStore {
public:
    static TrustStore builtin();
    static TrustStore from_pem(std::string pem);
    const std::string& pem() const { return pem_; }

private:
    explicit TrustStore(std::string pem) : pem_(std::move(pem)) {}
    std::string pem_;
};

// The public root set embedded from the ca-certificates bundle.
std::string_view builtin_root_pem();

struct Address {
    sockaddr_storage storage {};
    socklen_t length = 0;
};

// Lets an owner on another thread interrupt a connection: it sees each socket right after it is
// created and right before it is closed, and its cancel flag ends waits for the resolver and
// for a connect.
class SocketWatch {
public:
    virtual ~SocketWatch() = default;
    virtual void socket_opened(int fd) = 0;
    virtual void socket_closing(int fd) = 0;
    virtual const std::atomic<bool>* cancel_flag() const = 0;
};

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// What a name resolves to: the first address, or the resolver's error; `no_address` when it
// answered with an empty list.
struct Resolution {
    Result<Address> address = fail("sin resolver");
    bool no_address = false;
};
// The system resolver (getaddrinfo) or, in tests, one of their own.
using Resolver = std::function<Resolution(const std::string& name, uint16_t port)>;
Resolution system_resolve(const std::string& name, uint16_t port);

struct ResolveOptions {
    bool* no_address = nullptr;
    const std::atomic<bool>* cancel = nullptr;
    Deadline deadline;
    Resolver resolver; // empty: system_resolve
};

// Resolves "host" (brackets of an IPv6 literal removed) and returns the first address only.
// `no_address` is set when the resolver answered with an empty list. With a cancel flag or a
// deadline the resolver runs on a thread of its own that the caller does not wait for once the
// flag is set (ECANCELED) or the deadline has passed (ETIMEDOUT).
Result<Address> resolve_first(std::string_view host, uint16_t port, const ResolveOptions& options);
Result<Address> resolve_first(std::string_view host, uint16_t port, bool* no_address = nullptr,
                              const std::atomic<bool>* cancel = nullptr);

// The time left until `deadline`, never more than `limit` (no deadline: `limit`); zero or less
// once it has passed.
std::chrono::milliseconds time_left(const Deadline& deadline, std::chrono::milliseconds limit);

// An owned socket descriptor, optionally watched.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd, SocketWatch* watch = nullptr);
    Socket(Socket&& other) noexcept : fd_(other.release()), watch_(other.watch_) { other.watch_ = nullptr; }
    Socket& operator=(Socket&& other) noexcept;
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int fd() const { return fd_; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    void close_now();
    int fd_ = -1;
    SocketWatch* watch_ = nullptr;
};

// Connects with a time-out (non-blocking connect + poll). With a watch, the socket is shown to it
// as soon as it exists, and its cancel flag, checked every 100 ms, ends the attempt (ECANCELED).
Result<Socket> connect_tcp(const Address& address, std::chrono::milliseconds timeout, SocketWatch* watch = nullptr);

Status set_nodelay(const Socket& socket);
Status set_receive_timeout(const Socket& socket, std::chrono::milliseconds timeout);
Status set_send_timeout(const Socket& socket, std::chrono::milliseconds timeout);

// A byte stream over a connected socket, plain or TLS.
class Stream {
public:
    virtual ~Stream() = default;
    virtual IoResult<void> write_all(std::span<const uint8_t> bytes) = 0;
    // Writes the pieces in order as one run of bytes, without gathering them in the caller.
    // The default coalesces them into writes of up to 16 KiB (one TLS record each).
    virtual IoResult<void> write_vectored(std::span<const std::span<const uint8_t>> pieces);
    // Reads at least one byte; 0 means the peer ended the stream in order.
    virtual IoResult<size_t> read_some(std::span<uint8_t> buffer) = 0;
    // Pushes out whatever the stream still holds (nothing is held today; kept for callers' order).
    virtual IoResult<void> flush() = 0;
    virtual const Socket& socket() const = 0;

    IoResult<void> write_all(std::string_view text)
    {
        return write_all(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    }

    // Bounds every later transfer by `deadline` as well: each wait of the socket lasts at most
    // its own time-out and the time left, and a transfer still running at the deadline fails
    // as TimedOut (ETIMEDOUT). No deadline: the socket's time-outs alone, as set.
    void set_deadline(Deadline deadline);

    // Before each blocking call on the socket (SO_RCVTIMEO for a receive, SO_SNDTIMEO for a send):
    // the call's time-out cut to the time left, or TimedOut once nothing is left.
    IoResult<void> bound_wait(int option);

private:
    Deadline deadline_;
    std::chrono::milliseconds receive_idle_ {0}; // the socket's own time-outs; 0 = none
    std::chrono::milliseconds send_idle_ {0};
};

class PlainStream final : public Stream {
public:
    explicit PlainStream(Socket socket) : socket_(std::move(socket)) {}
    using Stream::write_all;
    IoResult<void> write_all(std::span<const uint8_t> bytes) override;
    // One sendmsg per batch of pieces: no copy on our side.
    IoResult<void> write_vectored(std::span<const std::span<const uint8_t>> pieces) override;
    IoResult<size_t> read_some(std::span<uint8_t> buffer) override;
    IoResult<void> flush() override { return {}; }
    const Socket& socket() const override { return socket_; }

private:
    Socket socket_;
};

// True for a host text that is an IPv4 or IPv6 literal (without brackets).
bool is_ip_literal(std::string_view host);
// True for a syntactically valid DNS name: letter/digit/hyphen labels of 1 to 63 characters,
// no hyphen at either end of a label, 253 characters in all, an optional final dot.
bool is_valid_dns_name(std::string_view host);
// A TLS server name must be one of the two.
inline bool is_valid_tls_server_name(std::string_view host) { return is_ip_literal(host) || is_valid_dns_name(host); }

// A TLS client configuration: TLS 1.2 to 1.3, peer verification always on, the given roots.
class TlsConfig {
public:
    static Result<std::shared_ptr<TlsConfig>> create(const TrustStore& trust);
    ~TlsConfig();
    SSL_CTX* native() const { return ctx_; }

private:
    explicit TlsConfig(SSL_CTX* ctx) : ctx_(ctx) {}
    SSL_CTX* ctx_;
};

// A TLS client session over a socket. The handshake runs on the first write (or on
// handshake()); a certificate that does not chain to the roots or does not name `server_name`
// fails it. No close alert is ever sent. A deadline bounds each socket call the TLS library
// makes, so a peer trickling bytes cannot stretch one read, write or handshake past it.
class TlsStream final : public Stream {
public:
    // `server_name` must pass is_valid_tls_server_name: names get SNI and a host-name check,
    // IP literals an IP check and no SNI.
    static Result<std::unique_ptr<TlsStream>> create(std::shared_ptr<TlsConfig> config, Socket socket,
                                                     std::string_view server_name);
    ~TlsStream() override;

    IoResult<void> handshake();
    using Stream::write_all;
    IoResult<void> write_all(std::span<const uint8_t> bytes) override;
    IoResult<size_t> read_some(std::span<uint8_t> buffer) override;
    IoResult<void> flush() override { return {}; }
    const Socket& socket() const override { return socket_; }

private:
    TlsStream(std::shared_ptr<TlsConfig> config, Socket socket, SSL* ssl)
        : config_(std::move(config)), socket_(std::move(socket)), ssl_(ssl)
    {
    }
    IoError failure(int ssl_result, int saved_errno) const;
    void watch_socket_calls();

    std::shared_ptr<TlsConfig> config_;
    Socket socket_;
    SSL* ssl_;
};

// The text of the newest OpenSSL errors on this thread (and clears them).
std::string openssl_error_text();

} // namespace vl::core::net
