/*
 * Turns a host name into one address, opens a cancellable TCP connection to it, and moves bytes
 * over that connection in plain or TLS form. The usual path is resolve_first, then connect_tcp,
 * whose blocking Socket goes into a stream; a TLS stream also needs a TlsConfig and a handshake.
 * Stream keeps an optional deadline, and bound_wait turns the time left into a socket time-out
 * before a system call: PlainStream calls it directly, while TlsStream has it called from a hook
 * inside the TLS library. Failures come back as IoError, with expired waits kept apart from other
 * system errors. A SocketWatch, when given, learns of a descriptor when a Socket takes it and
 * again before it is closed.
 */
#include "core/net.hpp"

#include "base/thread.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/uio.h>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <unistd.h>

namespace vl::core::net {

// ---- trust ----

TrustStore TrustStore::builtin() { return TrustStore(std::string(builtin_root_pem())); }
TrustStore TrustStore::from_pem(std::string pem) { return TrustStore(std::move(pem)); }

// Drains the calling thread's OpenSSL error queue, oldest entry first, and joins the entries with
// "; ". Because the queue is emptied, a second call in a row gives only the fallback text, so
// callers keep the string if they need it twice.
std::string openssl_error_text()
{
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty())
            text += "; ";
        text += buffer;
    }
    return text.empty() ? "error TLS desconocido" : text;
}

// ---- resolution and TCP ----

Resolution system_resolve(const std::string& name, uint16_t port)
{
    Resolution result;
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    int rc = getaddrinfo(name.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
        // EAI_SYSTEM means the real cause is in errno; the other codes have their own text from
        // gai_strerror.
        if (rc == EAI_SYSTEM)
            result.address = fail(Error::system(errno));
        else
            result.address = fail(std::string(gai_strerror(rc)) + " (código " + std::to_string(rc) + ")");
        return result;
    }
    if (!list) {
        result.no_address = true;
        result.address = fail("sin direcciones");
        return result;
    }
    Address address;
    // The list belongs to getaddrinfo, so the address is copied out before freeaddrinfo. Only the
    // first entry is used; there is no fallback to later ones.
    std::memcpy(&address.storage, list->ai_addr, list->ai_addrlen);
    address.length = list->ai_addrlen;
    freeaddrinfo(list);
    result.address = address;
    return result;
}

// Time until the deadline, capped at `limit`; zero or negative once it has passed. Rounding up
// keeps the last fraction of a millisecond from looking expired: 0.4 ms left gives 1, not 0. With
// 250 ms left and a limit of 100 ms the result is 100 ms.
std::chrono::milliseconds time_left(const Deadline& deadline, std::chrono::milliseconds limit)
{
    if (!deadline)
        return limit;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    return std::min(left, limit);
}

// Without a cancel flag or deadline the resolver runs on the calling thread. Otherwise it runs on
// a detached thread while this one waits, so a custom resolver can still be running after this has
// returned ECANCELED or ETIMEDOUT; whatever it uses must outlive that.
Result<Address> resolve_first(std::string_view host, uint16_t port, const ResolveOptions& options)
{
    // Reset first, so that every early error return leaves the flag false rather than with a value
    // from an earlier call.
    if (options.no_address)
        *options.no_address = false;
    std::string name(host);
    // URL-style IPv6 hosts lose their brackets, since getaddrinfo does not take them: "[::1]"
    // becomes "::1".
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    Resolver resolve = options.resolver ? options.resolver : Resolver(system_resolve);
    Resolution result;
    if (!options.cancel && !options.deadline) {
        result = resolve(name, port);
    } else {
        // getaddrinfo cannot be interrupted: let it finish on its own thread.
        struct Shared {
            std::mutex mutex;
            std::condition_variable done;
            std::optional<Resolution> result;
        };
        // Shared ownership lets the thread store a late result even when the waiting side has
        // already given up. The lambda copies the name for the same reason.
        auto shared = std::make_shared<Shared>();
        VL_TRY(try_spawn_detached("zqk-resolve", [shared, name, port, resolve = std::move(resolve)] {
            Resolution r = resolve(name, port);
            std::lock_guard lock(shared->mutex);
            shared->result = std::move(r);
            shared->done.notify_all();
        }));
        constexpr std::chrono::milliseconds cancel_check {100};
        std::unique_lock lock(shared->mutex);
        // The result is tested before the flag and the deadline, so an answer that has already
        // arrived wins over both. The loop also absorbs spurious wake-ups.
        while (!shared->result) {
            if (options.cancel && options.cancel->load())
                return fail(Error::system(ECANCELED));
            // Nothing signals the condition variable on cancel, so each wait lasts at most 100 ms,
            // or less when the deadline is nearer.
            auto left = time_left(options.deadline, cancel_check);
            if (left.count() <= 0)
                return fail(Error::system(ETIMEDOUT));
            shared->done.wait_for(lock, left);
        }
        result = std::move(*shared->result);
    }
    if (options.no_address)
        *options.no_address = result.no_address;
    return std::move(result.address);
}

// Shorthand without a deadline and with the system resolver; a null `cancel` makes it block until
// the lookup ends.
Result<Address> resolve_first(std::string_view host, uint16_t port, bool* no_address, const std::atomic<bool>* cancel)
{
    return resolve_first(host, port, ResolveOptions {no_address, cancel, std::nullopt, {}});
}

// A failed ::socket() call can be passed straight in: a negative descriptor is never reported to
// the watch.
Socket::Socket(int fd, SocketWatch* watch) : fd_(fd), watch_(watch)
{
    if (watch_ && fd_ >= 0)
        watch_->socket_opened(fd_);
}

void Socket::close_now()
{
    if (fd_ < 0)
        return;
    // The watch lets go of the number before it can be reused.
    if (watch_)
        watch_->socket_closing(fd_);
    ::close(fd_);
    fd_ = -1;
}

Socket& Socket::operator=(Socket&& other) noexcept
{
    // close_now runs while watch_ is still the old one, so the old descriptor is withdrawn from
    // the watch that was told of it. The moved descriptor is not announced again, because its
    // number and its watch stay the same.
    if (this != &other) {
        close_now();
        fd_ = other.release();
        watch_ = other.watch_;
        other.watch_ = nullptr;
    }
    return *this;
}

Socket::~Socket() { close_now(); }

// Connects in non-blocking mode so that the wait can be bounded and cancelled, then hands back a
// blocking socket. The watch gets the descriptor before the connection starts, and each error
// return closes it through the Socket destructor.
Result<Socket> connect_tcp(const Address& address, std::chrono::milliseconds timeout, SocketWatch* watch)
{
    const std::atomic<bool>* cancel = watch ? watch->cancel_flag() : nullptr;
    Socket socket(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0), watch);
    if (!socket)
        return fail(Error::system(errno));
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
        if (errno != EINPROGRESS)
            return fail(Error::system(errno));
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return fail(Error::system(ETIMEDOUT));
            if (cancel && cancel->load())
                return fail(Error::system(ECANCELED));
            // With a cancel flag, poll wakes at least every 100 ms to look at it; without one, a
            // single poll may cover all the time left. An EINTR just goes round again with the
            // time recomputed.
            auto slice = cancel ? std::min<std::chrono::milliseconds>(left, std::chrono::milliseconds(100)) : left;
            pollfd pfd {socket.fd(), POLLOUT, 0};
            int rc = ::poll(&pfd, 1, static_cast<int>(slice.count()));
            if (rc < 0 && errno != EINTR)
                return fail(Error::system(errno));
            if (rc > 0)
                break;
        }
        // Writability only says that the attempt has ended. SO_ERROR tells whether it succeeded,
        // and holds for example ECONNREFUSED if not.
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            return fail(Error::system(errno));
        if (error != 0)
            return fail(Error::system(error));
    }
    // The streams rely on blocking calls bounded by SO_RCVTIMEO and SO_SNDTIMEO. If the socket
    // stayed non-blocking, a read with no data waiting would fail with EAGAIN at once and be
    // reported as a time-out.
    int flags = fcntl(socket.fd(), F_GETFL);
    if (flags < 0 || fcntl(socket.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return fail(Error::system(errno));
    return socket;
}

Status set_nodelay(const Socket& socket)
{
    int on = 1;
    if (setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        return fail(Error::system(errno));
    return {};
}

namespace {

Status set_timeout(const Socket& socket, int option, std::chrono::milliseconds timeout)
{
    // A zero timeval would mean "no time-out": keep at least one millisecond.
    auto ms = std::max<int64_t>(timeout.count(), 1);
    // Splits into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 µs.
    timeval tv {static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    if (setsockopt(socket.fd(), SOL_SOCKET, option, &tv, sizeof tv) != 0)
        return fail(Error::system(errno));
    return {};
}

// On a blocking socket, EAGAIN is how the kernel reports that SO_RCVTIMEO or SO_SNDTIMEO ran out,
// so it counts as a time-out here. Pass errno as saved right after the failed call.
IoError os_failure(int saved_errno)
{
    bool timed_out = saved_errno == EAGAIN || saved_errno == EWOULDBLOCK || saved_errno == ETIMEDOUT;
    return IoError {timed_out ? IoFailure::TimedOut : IoFailure::Os, Error::system(saved_errno)};
}

} // namespace

Status set_receive_timeout(const Socket& socket, std::chrono::milliseconds timeout)
{
    return set_timeout(socket, SO_RCVTIMEO, timeout);
}

Status set_send_timeout(const Socket& socket, std::chrono::milliseconds timeout)
{
    return set_timeout(socket, SO_SNDTIMEO, timeout);
}

namespace {

// Zero stands both for "no time-out set" and for a time-out that could not be read.
std::chrono::milliseconds socket_timeout(const Socket& socket, int option)
{
    timeval tv {};
    socklen_t length = sizeof tv;
    if (!socket || getsockopt(socket.fd(), SOL_SOCKET, option, &tv, &length) != 0)
        return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000);
}

} // namespace

void Stream::set_deadline(Deadline deadline)
{
    // The socket's own time-outs are saved only on the change from no deadline to a deadline. When
    // one deadline replaces another, the socket already carries values shortened by bound_wait,
    // and saving those would lose the originals.
    if (deadline && !deadline_) {
        receive_idle_ = socket_timeout(socket(), SO_RCVTIMEO);
        send_idle_ = socket_timeout(socket(), SO_SNDTIMEO);
    } else if (!deadline && deadline_ && socket()) {
        // Back to the socket's own time-outs.
        if (receive_idle_.count() > 0)
            (void)set_timeout(socket(), SO_RCVTIMEO, receive_idle_);
        if (send_idle_.count() > 0)
            (void)set_timeout(socket(), SO_SNDTIMEO, send_idle_);
    }
    deadline_ = deadline;
}

// Must run before each single system call, not once per transfer: the time left shrinks, and a
// peer that trickles bytes would otherwise restart the full time-out with every call. With an idle
// time-out of 10 s and 3 s to the deadline, the call gets 3 s; with 30 s to the deadline it gets
// 10 s. Without a deadline the socket options are left untouched.
IoResult<void> Stream::bound_wait(int option)
{
    if (!deadline_ || !socket())
        return {};
    auto idle = option == SO_RCVTIMEO ? receive_idle_ : send_idle_;
    // An idle time-out of zero sets no cap, so the deadline alone decides.
    auto left = time_left(deadline_, idle.count() > 0 ? idle : std::chrono::milliseconds::max());
    if (left.count() <= 0)
        return std::unexpected(IoError {IoFailure::TimedOut, Error::system(ETIMEDOUT)});
    if (auto set = set_timeout(socket(), option, left); !set)
        return std::unexpected(IoError {IoFailure::Os, std::move(set.error())});
    return {};
}

IoResult<void> PlainStream::write_all(std::span<const uint8_t> bytes)
{
    while (!bytes.empty()) {
        if (auto bounded = bound_wait(SO_SNDTIMEO); !bounded)
            return bounded;
        // MSG_NOSIGNAL makes a write to a closed connection return EPIPE instead of raising
        // SIGPIPE, which by default ends the process. The call may take only part of the bytes;
        // the loop sends the rest.
        ssize_t n = ::send(socket_.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(os_failure(errno));
        }
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return {};
}

// Gathers small pieces into one buffer so that each does not cost its own write_all. Pieces of 12
// and 20000 bytes: the 12 are buffered, 16372 of the second fill the buffer and go out with them,
// and the last 3628 are sent at the end.
IoResult<void> Stream::write_vectored(std::span<const std::span<const uint8_t>> pieces)
{
    uint8_t buffer[16384];
    size_t used = 0;
    for (auto piece : pieces) {
        while (!piece.empty()) {
            // Only an empty buffer may be bypassed; otherwise the large piece would overtake the
            // bytes still waiting in it.
            if (used == 0 && piece.size() >= sizeof buffer) {
                // A large piece goes out directly.
                if (auto written = write_all(piece); !written)
                    return written;
                break;
            }
            size_t n = std::min(piece.size(), sizeof buffer - used);
            std::memcpy(buffer + used, piece.data(), n);
            used += n;
            piece = piece.subspan(n);
            if (used == sizeof buffer) {
                if (auto written = write_all(std::span<const uint8_t>(buffer, used)); !written)
                    return written;
                used = 0;
            }
        }
    }
    if (used > 0)
        return write_all(std::span<const uint8_t>(buffer, used));
    return {};
}

// Gives the kernel up to 256 pieces per call without copying them. `next` and `offset` mark the
// first unsent byte across calls, since sendmsg may stop in the middle of a piece.
IoResult<void> PlainStream::write_vectored(std::span<const std::span<const uint8_t>> pieces)
{
    constexpr size_t batch = 256;
    iovec iov[batch];
    size_t next = 0;   // first piece not yet queued
    size_t offset = 0; // bytes of pieces[next] already written
    while (next < pieces.size()) {
        size_t count = 0;
        for (size_t i = next; i < pieces.size() && count < batch; ++i) {
            size_t skip = i == next ? offset : 0;
            if (pieces[i].size() == skip)
                continue;
            iov[count].iov_base = const_cast<uint8_t*>(pieces[i].data() + skip);
            iov[count].iov_len = pieces[i].size() - skip;
            ++count;
        }
        // Only empty pieces were left, so everything is sent. Going on would pass no data to
        // sendmsg, and its zero result would be taken for a failure below.
        if (count == 0)
            return {};
        if (auto bounded = bound_wait(SO_SNDTIMEO); !bounded)
            return bounded;
        msghdr message {};
        message.msg_iov = iov;
        message.msg_iovlen = count;
        ssize_t n = ::sendmsg(socket_.fd(), &message, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(os_failure(errno));
        }
        if (n == 0)
            return std::unexpected(IoError {IoFailure::Os, Error("failed to write whole buffer")});
        auto left = static_cast<size_t>(n);
        // Moves the mark past the bytes taken. With pieces of 10 and 100 bytes and n = 60, the
        // first is passed, 50 remain, and the next round starts at byte 50 of the second. Empty
        // pieces are passed too, as zero is enough to complete them.
        while (next < pieces.size() && left >= pieces[next].size() - offset) {
            left -= pieces[next].size() - offset;
            offset = 0;
            ++next;
        }
        offset += left;
    }
    return {};
}

// For a non-empty buffer, a result of 0 means that the peer closed its sending side; it is not an
// error.
IoResult<size_t> PlainStream::read_some(std::span<uint8_t> buffer)
{
    for (;;) {
        if (auto bounded = bound_wait(SO_RCVTIMEO); !bounded)
            return std::unexpected(std::move(bounded.error()));
        ssize_t n = ::recv(socket_.fd(), buffer.data(), buffer.size(), 0);
        if (n >= 0)
            return static_cast<size_t>(n);
        if (errno != EINTR)
            return std::unexpected(os_failure(errno));
    }
}

// ---- host names ----

bool is_ip_literal(std::string_view host)
{
    // The copy provides the terminating NUL that inet_pton needs. Bracketed IPv6 text and short
    // IPv4 forms such as "127.1" do not count as literals.
    std::string text(host);
    in6_addr v6;
    in_addr v4;
    return inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

bool is_valid_dns_name(std::string_view host)
{
    // One trailing dot, the fully qualified form, is allowed and not counted in the length. A
    // second one fails below: "a.." becomes "a.", whose last label is empty.
    if (!host.empty() && host.back() == '.')
        host.remove_suffix(1);
    if (host.empty() || host.size() > 253)
        return false;
    size_t start = 0;
    // `<=` lets the loop see an empty label after a final dot. After the last label `start` is
    // size + 1, which ends the loop.
    while (start <= host.size()) {
        size_t end = host.find('.', start);
        if (end == std::string_view::npos)
            end = host.size();
        std::string_view label = host.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
            if (!ok)
                return false;
        }
        start = end + 1;
    }
    return true;
}

// ---- TLS ----

Result<std::shared_ptr<TlsConfig>> TlsConfig::create(const TrustStore& trust)
{
    // Errors left on this thread by earlier calls would otherwise turn up in the messages built
    // here.
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx)
        return fail(openssl_error_text());
    // The config owns the context from here on, so the later error returns free it through the
    // destructor.
    auto config = std::shared_ptr<TlsConfig>(new TlsConfig(ctx));
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
        return fail(openssl_error_text());
    // With SSL_VERIFY_PEER a client handshake fails when the server's certificate chain does not
    // verify against the store filled below.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);

    // Only the given roots: the default verify paths of the machine are never loaded.
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    BIO* bio = BIO_new_mem_buf(trust.pem().data(), static_cast<int>(trust.pem().size()));
    if (!bio)
        return fail(openssl_error_text());
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!infos)
        return fail(openssl_error_text());
    int added = 0;
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos, i);
        // PEM entries that hold no certificate are skipped, and one that the store refuses does
        // not stop the rest. The store takes its own reference, so the list can be freed
        // afterwards.
        if (info->x509 && X509_STORE_add_cert(store, info->x509) == 1)
            ++added;
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    ERR_clear_error();
    // With an empty store each verified handshake would fail later on; failing here names the
    // cause.
    if (added == 0)
        return fail("ningún certificado raíz de confianza");
    return config;
}

TlsConfig::~TlsConfig() { SSL_CTX_free(ctx_); }

// Prepares a client session over a connected socket but sends nothing; handshake() does that. The
// socket is taken by value, so it is closed on failure as well.
Result<std::unique_ptr<TlsStream>> TlsStream::create(std::shared_ptr<TlsConfig> config, Socket socket,
                                                      std::string_view server_name)
{
    if (!is_valid_tls_server_name(server_name))
        return fail("nombre de servidor TLS invalido");
    ERR_clear_error();
    SSL* ssl = SSL_new(config->native());
    if (!ssl)
        return fail(openssl_error_text());
    std::string name(server_name);
    bool ok = SSL_set_fd(ssl, socket.fd()) == 1;
    // An address is matched against the IP entries of the certificate and sent without SNI, which
    // carries DNS names only. A name is both sent as SNI and set as the host that the certificate
    // must match.
    if (ok && is_ip_literal(name)) {
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
    } else if (ok) {
        ok = SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 && SSL_set1_host(ssl, name.c_str()) == 1;
    }
    if (!ok) {
        // The text is collected before SSL_free, and `ssl` is freed by hand because no stream owns
        // it yet.
        std::string text = openssl_error_text();
        SSL_free(ssl);
        return fail(text);
    }
    SSL_set_connect_state(ssl);
    auto stream = std::unique_ptr<TlsStream>(new TlsStream(std::move(config), std::move(socket), ssl));
    // The hook stores the stream's address, so it is installed only once the object is in its
    // final place on the heap.
    stream->watch_socket_calls();
    return stream;
}

namespace {

// Runs before and after each socket call the TLS library makes; before one, bounds it by the
// stream's deadline, or refuses it (ETIMEDOUT) once the deadline has passed.
long bound_socket_call(BIO* bio, int operation, const char*, size_t, int, long, int result, size_t*)
{
    if (operation != BIO_CB_READ && operation != BIO_CB_WRITE)
        return result; // the calls' returns and every other operation pass unchanged
    auto* stream = reinterpret_cast<Stream*>(BIO_get_callback_arg(bio));
    // A single TLS read or write can make several socket calls, so the deadline is applied to each
    // of them here. Returning -1 stops the library from making the call, and failure() later turns
    // the ETIMEDOUT into IoFailure::TimedOut.
    if (auto bounded = stream->bound_wait(operation == BIO_CB_READ ? SO_RCVTIMEO : SO_SNDTIMEO); !bounded) {
        BIO_clear_retry_flags(bio);
        errno = ETIMEDOUT;
        return -1;
    }
    return result;
}

} // namespace

void TlsStream::watch_socket_calls()
{
    // SSL_set_fd uses one BIO for both directions, so hooking the read side covers writes too. The
    // cast to Stream* comes first because the callback casts the stored pointer back to exactly
    // that type.
    BIO* bio = SSL_get_rbio(ssl_);
    BIO_set_callback_arg(bio, reinterpret_cast<char*>(static_cast<Stream*>(this)));
    BIO_set_callback_ex(bio, bound_socket_call);
}

// The body runs before the members are destroyed, so the session is freed while its descriptor is
// still open. SSL_set_fd does not hand over the descriptor; the Socket closes it.
TlsStream::~TlsStream()
{
    // Dropped without a close alert.
    SSL_free(ssl_);
}

// Relies on the caller having cleared the OpenSSL queue and errno just before the call, since
// SSL_get_error also looks at the queue. `saved_errno` is the errno left by that call.
IoError TlsStream::failure(int ssl_result, int saved_errno) const
{
    int code = SSL_get_error(ssl_, ssl_result);
    if (code == SSL_ERROR_SSL) {
        unsigned long first = ERR_peek_error();
        // OpenSSL 3 reports a connection that ended without a close alert as this reason; it is
        // given the same result as the bare end of file below.
        if (ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
            ERR_clear_error();
            return IoError {IoFailure::TlsUnexpectedEof, Error("el servidor cerró la conexión sin aviso TLS")};
        }
        std::string text = openssl_error_text();
        // The queue says only that verification failed; the verify result adds why, such as an
        // expired certificate.
        long verify = SSL_get_verify_result(ssl_);
        if (verify != X509_V_OK)
            text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
        return IoError {IoFailure::Tls, Error(text)};
    }
    if (code == SSL_ERROR_SYSCALL || code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        // On a blocking socket WANT_READ or WANT_WRITE normally means that the socket time-out ran
        // out, with EAGAIN in errno, so os_failure reports TimedOut. An errno still at zero means
        // that the stream ended without a system error.
        if (saved_errno != 0)
            return os_failure(saved_errno);
        return IoError {IoFailure::TlsUnexpectedEof, Error("el servidor cerró la conexión sin aviso TLS")};
    }
    return IoError {IoFailure::Tls, Error(openssl_error_text())};
}

IoResult<void> TlsStream::handshake()
{
    ERR_clear_error();
    errno = 0;
    int rc = SSL_do_handshake(ssl_);
    if (rc == 1)
        return {};
    return std::unexpected(failure(rc, errno));
}

IoResult<void> TlsStream::write_all(std::span<const uint8_t> bytes)
{
    while (!bytes.empty()) {
        ERR_clear_error();
        errno = 0;
        size_t written = 0;
        int rc = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written);
        if (rc != 1) {
            // After an interrupted call OpenSSL expects the same write to be repeated; `bytes` has
            // not moved, so the loop does just that.
            if (errno == EINTR)
                continue;
            return std::unexpected(failure(rc, errno));
        }
        bytes = bytes.subspan(written);
    }
    return {};
}

IoResult<size_t> TlsStream::read_some(std::span<uint8_t> buffer)
{
    for (;;) {
        ERR_clear_error();
        errno = 0;
        size_t n = 0;
        int rc = SSL_read_ex(ssl_, buffer.data(), buffer.size(), &n);
        if (rc == 1)
            return n;
        // The peer sent a close alert: an orderly end, returned as 0 just as PlainStream does. A
        // connection that is cut without the alert becomes TlsUnexpectedEof instead, so callers
        // can tell a truncated stream from a finished one.
        if (SSL_get_error(ssl_, rc) == SSL_ERROR_ZERO_RETURN)
            return size_t {0};
        if (errno == EINTR)
            continue;
        return std::unexpected(failure(rc, errno));
    }
}

} // namespace vl::core::net
