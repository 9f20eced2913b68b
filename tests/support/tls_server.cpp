/*
 * Makes short-lived certificates with OpenSSL and serves scripted TLS connections on loopback, one
 * at a time, on a single thread. Certificate and key pass as PEM text from the authority into the
 * server's SSL_CTX; each accepted socket then gets its own SSL object and the script at its index.
 * What scripts read is appended to records shared with the test under a mutex, which also guards
 * the active descriptor so that stop() can unblock it. The stop byte in the wake pipe is never
 * read, so it wakes both waiting scripts and the accept loop.
 */
#include "support/tls_server.hpp"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace vl::test {

// ---- certificates ----

namespace {

[[noreturn]] void openssl_failed(const char* what)
{
    char text[256] = "";
    // ERR_get_error() takes the oldest entry off the calling thread's queue, so the text tells of
    // the earliest failure still queued.
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    throw std::runtime_error(std::string(what) + ": " + text);
}

EVP_PKEY* new_key()
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key)
        openssl_failed("EVP_EC_gen");
    return key;
}

void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value)
{
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
    if (!ext || X509_add_ext(cert, ext, -1) != 1)
        openssl_failed("X509_add_ext");
    // X509_add_ext() stores a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
}

bool is_ip(const std::string& name)
{
    in_addr v4;
    in6_addr v6;
    return inet_pton(AF_INET, name.c_str(), &v4) == 1 || inet_pton(AF_INET6, name.c_str(), &v6) == 1;
}

// A certificate for `key`, signed by `issuer` with `issuer_key` (self-signed when issuer is null).
X509* make_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
                       const std::vector<std::string>& names)
{
    X509* cert = X509_new();
    uint64_t serial = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
    X509_set_version(cert, X509_VERSION_3);
    // The shift keeps the serial below 2^63, so it fits in eight DER bytes with no leading zero
    // byte.
    ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), serial >> 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
    // The issuer name is copied, so for a self-signed certificate the subject must be complete
    // before this call.
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : subject);

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    bool ca = issuer == nullptr;
    add_extension(cert, &ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    add_extension(cert, &ctx, NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    // "hash" is computed from the certificate's public key, which must therefore be set already. A
    // leaf's "keyid" below is taken from the issuer's identifier made here.
    add_extension(cert, &ctx, NID_subject_key_identifier, "hash");
    if (!ca) {
        add_extension(cert, &ctx, NID_ext_key_usage, "serverAuth");
        add_extension(cert, &ctx, NID_authority_key_identifier, "keyid:always");
    }
    if (!names.empty()) {
        std::string alt;
        for (const auto& name : names)
            alt += (alt.empty() ? "" : ",") + std::string(is_ip(name) ? "IP:" : "DNS:") + name;
        add_extension(cert, &ctx, NID_subject_alt_name, alt);
    }
    // Signing comes last because the signature covers every field and extension; a later change
    // would make it invalid. The result is the signature's size, 0 on failure.
    if (X509_sign(cert, issuer_key, EVP_sha256()) == 0)
        openssl_failed("X509_sign");
    return cert;
}

template <class Write>
std::string to_pem(Write write)
{
    BIO* bio = BIO_new(BIO_s_mem());
    if (!write(bio))
        openssl_failed("PEM_write");
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    // The bytes belong to the BIO, so they are copied out before it is freed.
    std::string pem(data, static_cast<size_t>(size));
    BIO_free(bio);
    return pem;
}

std::string pem_of(X509* cert)
{
    return to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert) == 1; });
}

} // namespace

TestCa::TestCa(const std::string& common_name)
{
    key_ = new_key();
    // A null issuer with the key's own signature makes this a root with CA:TRUE, able to sign the
    // leaves.
    cert_ = make_certificate(key_, common_name, nullptr, key_, {});
    cert_pem_ = pem_of(cert_);
}

TestCa::~TestCa()
{
    X509_free(cert_);
    EVP_PKEY_free(key_);
}

TlsIdentity TestCa::issue(const std::vector<std::string>& names) const
{
    EVP_PKEY* key = new_key();
    // The first name is also the common name. An empty list gives a leaf without a subjectAltName.
    X509* cert = make_certificate(key, names.empty() ? "servidor" : names.front(), cert_, key_, names);
    TlsIdentity identity;
    identity.cert_pem = pem_of(cert);
    identity.key_pem = to_pem([&](BIO* bio) {
        // The null cipher writes the key unencrypted, so the server can load it without a
        // passphrase.
        return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
    X509_free(cert);
    EVP_PKEY_free(key);
    return identity;
}

// ---- one connection ----

TlsServerConnection::TlsServerConnection(TlsServer& server, size_t index, int fd, SSL* ssl)
    : server_(server), index_(index), fd_(fd), ssl_(ssl)
{
}

void TlsServerConnection::record(std::string_view bytes)
{
    // The test may be copying the records through connections() at this moment.
    std::lock_guard lock(server_.mutex_);
    server_.records_[index_].received.append(bytes);
}

bool TlsServerConnection::handshake()
{
    if (closed_ || SSL_accept(ssl_) != 1) {
        // The error queue belongs to the thread, which goes on to serve later connections;
        // clearing it keeps this failure out of their calls.
        ERR_clear_error();
        return false;
    }
    std::lock_guard lock(server_.mutex_);
    server_.records_[index_].handshake_done = true;
    // server_name() runs with the mutex held, so it must not lock it itself.
    server_.records_[index_].server_name = server_name();
    return true;
}

std::string TlsServerConnection::server_name() const
{
    // After a close ssl_ is freed and must not be touched.
    const char* name = closed_ ? nullptr : SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
    return name ? name : "";
}

std::string TlsServerConnection::read_some()
{
    if (closed_)
        return {};
    // 16384 bytes is the most plaintext one TLS record carries, so a single read can take a whole
    // record.
    char buffer[16384];
    size_t n = 0;
    if (SSL_read_ex(ssl_, buffer, sizeof buffer, &n) != 1) {
        ERR_clear_error();
        return {};
    }
    record({buffer, n});
    return {buffer, n};
}

std::string TlsServerConnection::read_request()
{
    std::string data;
    for (;;) {
        // The search covers all data so far, so a blank line split between two reads is still
        // found.
        size_t head_end = data.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            size_t length = 0;
            std::string head = data.substr(0, head_end);
            for (char& c : head)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // The leading line break keeps a header such as "x-content-length:" from matching. The
            // pattern is 17 characters long, and stoul() skips the space after it. A value that
            // isn't a number throws, which ends the connection in run_connection().
            if (size_t at = head.find("\r\ncontent-length:"); at != std::string::npos)
                length = std::stoul(head.substr(at + 17));
            // With a 40-byte head and a length of 5, reading goes on until 49 bytes are held. If
            // the client leaves early, the partial request is returned.
            while (data.size() < head_end + 4 + length) {
                std::string more = read_some();
                if (more.empty())
                    break;
                data += more;
            }
            return data;
        }
        std::string more = read_some();
        if (more.empty())
            return data;
        data += more;
    }
}

bool TlsServerConnection::write(std::string_view bytes)
{
    while (!closed_ && !bytes.empty()) {
        size_t written = 0;
        if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) != 1) {
            ERR_clear_error();
            return false;
        }
        bytes.remove_prefix(written);
    }
    return !closed_;
}

bool TlsServerConnection::write_per_record(std::string_view bytes, size_t record_size)
{
    // "hello" with a size of 2 goes out as "he", "ll" and "o". The size must be above 0, or the
    // loop would not advance.
    for (size_t at = 0; at < bytes.size(); at += record_size)
        if (!write(bytes.substr(at, record_size)))
            return false;
    return !closed_;
}

void TlsServerConnection::close_with_notify()
{
    if (!closed_) {
        // A single call sends our close alert without waiting for the client's.
        SSL_shutdown(ssl_);
        ERR_clear_error();
    }
    close_abruptly();
}

void TlsServerConnection::close_abruptly()
{
    if (closed_)
        return;
    closed_ = true;
    // Closing the descriptor and clearing active_fd_ under one lock keeps stop() from shutting
    // down a number that the system has already given to something else.
    std::lock_guard lock(server_.mutex_);
    SSL_free(ssl_);
    ::close(fd_);
    server_.active_fd_ = -1;
}

void TlsServerConnection::wait_until_stopped()
{
    // Only the wake pipe is watched, so a client that leaves does not end the wait.
    pollfd pfd{server_.wake_read_, POLLIN, 0};
    while (::poll(&pfd, 1, -1) < 0 && errno == EINTR) {
    }
}

// ---- the server ----

TlsServer::TlsServer(const TlsIdentity& identity, std::vector<ConnectionScript> scripts, TlsServerOptions options)
    : scripts_(std::move(scripts))
{
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_)
        openssl_failed("SSL_CTX_new");
    BIO* cert_bio = BIO_new_mem_buf(identity.cert_pem.data(), static_cast<int>(identity.cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    BIO_free(cert_bio);
    BIO* key_bio = BIO_new_mem_buf(identity.key_pem.data(), static_cast<int>(identity.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    BIO_free(key_bio);
    // The context takes its own references, so the local certificate and key are freed whether or
    // not loading worked.
    bool loaded = cert && key && SSL_CTX_use_certificate(ctx_, cert) == 1 && SSL_CTX_use_PrivateKey(ctx_, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!loaded)
        openssl_failed("certificado del servidor de prueba");
    if (options.max_version != 0)
        SSL_CTX_set_max_proto_version(ctx_, options.max_version);

    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
        throw std::runtime_error("no se pudo escuchar en 127.0.0.1");
    // Binding to port 0 lets the kernel pick a free port, which getsockname() then reports.
    port_ = ntohs(addr.sin_port);
    int wake[2];
    if (pipe2(wake, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 fallo");
    wake_read_ = wake[0];
    wake_write_ = wake[1];
    // Started last, since serve() uses the listener and the pipe at once.
    thread_ = std::thread([this] { serve(); });
}

TlsServer::~TlsServer()
{
    // The thread must be joined before the descriptors and context it uses go away.
    stop();
    ::close(listen_fd_);
    ::close(wake_read_);
    ::close(wake_write_);
    SSL_CTX_free(ctx_);
}

void TlsServer::stop()
{
    if (!thread_.joinable())
        return;
    // Set before taking the mutex. run_connection() publishes its descriptor under that mutex and
    // then checks this flag, so either stop() sees the descriptor or the connection sees the stop.
    stopping_ = true;
    [[maybe_unused]] ssize_t n = ::write(wake_write_, "x", 1);
    {
        std::lock_guard lock(mutex_);
        if (active_fd_ >= 0)
            ::shutdown(active_fd_, SHUT_RDWR);
    }
    // The mutex is released by now; the thread needs it to close its connection and would
    // otherwise never finish.
    thread_.join();
}

std::vector<ConnectionRecord> TlsServer::connections() const
{
    std::lock_guard lock(mutex_);
    return records_;
}

size_t TlsServer::add_record()
{
    std::lock_guard lock(mutex_);
    records_.emplace_back();
    return records_.size() - 1;
}

void TlsServer::serve()
{
    size_t index = 0;
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // The pipe is checked first, so a connection that arrives together with the stop is
        // recorded but runs no script.
        if (fds[1].revents != 0)
            break;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            run_connection(fd, index++);
    }
    // Connections still queued are counted too: a test may check that none was made.
    fcntl(listen_fd_, F_SETFL, fcntl(listen_fd_, F_GETFL) | O_NONBLOCK);
    // The listener no longer blocks, so accept4() fails once the queue is empty and the loop ends.
    for (int fd; (fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        add_record();
        ::close(fd);
    }
}

void TlsServer::run_connection(int fd, size_t index)
{
    size_t record = add_record();
    if (index >= scripts_.size()) {
        ::close(fd);
        return;
    }
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    {
        std::lock_guard lock(mutex_);
        active_fd_ = fd;
        if (stopping())
            ::shutdown(fd, SHUT_RDWR);
    }
    TlsServerConnection connection(*this, record, fd, ssl);
    // An exception leaving the thread's function would terminate the whole test process.
    try {
        scripts_[index](connection);
    } catch (...) {
        // A failing script only ends its connection; the test sees what the client saw.
    }
    // Frees the socket and SSL object of a script that returned without closing; otherwise it does
    // nothing.
    connection.close_abruptly();
}

// ---- scripts ----

std::string ok_response(std::string_view body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

ConnectionScript reply_script(std::string response, bool close_notify)
{
    return [response = std::move(response), close_notify](TlsServerConnection& connection) {
        if (!connection.handshake())
            return;
        connection.read_request();
        connection.write(response);
        if (close_notify)
            connection.close_with_notify();
        else
            connection.close_abruptly();
    };
}

ConnectionScript stall_handshake_script()
{
    // The TCP connection succeeds, but the client's first TLS message is never read.
    return [](TlsServerConnection& connection) { connection.wait_until_stopped(); };
}

ConnectionScript silent_script()
{
    return [](TlsServerConnection& connection) {
        if (!connection.handshake())
            return;
        connection.read_request();
        // Connections made meanwhile wait in the listen queue, as the only server thread is held
        // here.
        connection.wait_until_stopped();
    };
}

ConnectionScript trickle_script(std::string response, std::chrono::milliseconds interval)
{
    return [response = std::move(response), interval](TlsServerConnection& connection) {
        if (!connection.handshake())
            return;
        connection.read_request();
        for (char byte : response) {
            if (!connection.write(std::string_view(&byte, 1)))
                return;
            // 100 bytes at 50 ms take about 5 seconds. A stop does not cut the current sleep
            // short.
            std::this_thread::sleep_for(interval);
        }
        connection.wait_until_stopped();
    };
}

} // namespace vl::test
