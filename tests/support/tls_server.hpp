#pragma once
// An in-process TLS server for the HTTPS clients' tests: a certificate authority and server
// certificates made in memory, and a server on a free 127.0.0.1 port that runs one script per
// accepted connection on its own thread and records what each client sent.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;
typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace vl::test {

// A server's certificate and private key, in PEM.
struct TlsIdentity {
    std::string cert_pem;
    std::string key_pem;
};

// A certificate authority that lives for one test.
class TestCa {
public:
    explicit TestCa(const std::string& common_name = "Vintralume Prueba CA");
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    // The CA certificate, to build the client's trust store from.
    const std::string& cert_pem() const { return cert_pem_; }

    // A server certificate naming each of `names` in its subjectAltName: IP literals as IP
    // entries, anything else as a DNS entry. Valid from an hour ago for two days.
    TlsIdentity issue(const std::vector<std::string>& names) const;

private:
    EVP_PKEY* key_ = nullptr;
    X509* cert_ = nullptr;
    std::string cert_pem_;
};

// One accepted connection, handed to its script on the server thread. Every call returns
// false (or an empty text) once the client is gone or the server stops.
class TlsServerConnection {
public:
    // Runs the server side of the TLS handshake.
    bool handshake();
    // Reads one HTTP request: the head through its blank line, then Content-Length body bytes.
    std::string read_request();
    // Reads whatever one TLS read returns.
    std::string read_some();
    bool write(std::string_view bytes);
    // Writes `bytes` as TLS records of at most `record_size` bytes each.
    bool write_per_record(std::string_view bytes, size_t record_size = 1);
    // Sends the TLS close alert, then closes the TCP connection.
    void close_with_notify();
    // Closes the TCP connection without a TLS close alert.
    void close_abruptly();
    // Does nothing until the server stops: a peer that stays silent.
    void wait_until_stopped();

    // The SNI name the client sent, empty when it sent none (after handshake()).
    std::string server_name() const;

private:
    friend class TlsServer;
    TlsServerConnection(class TlsServer& server, size_t index, int fd, SSL* ssl);
    void record(std::string_view bytes);

    TlsServer& server_;
    size_t index_;
    int fd_;
    SSL* ssl_;
    bool closed_ = false;
};

using ConnectionScript = std::function<void(TlsServerConnection&)>;

// What one connection saw.
struct ConnectionRecord {
    std::string received;    // every application byte the client sent
    std::string server_name; // SNI, empty when none
    bool handshake_done = false;
};

struct TlsServerOptions {
    // Highest protocol version offered (an OpenSSL constant such as TLS1_2_VERSION); 0 = any.
    int max_version = 0;
};

class TlsServer {
public:
    // Connection n runs scripts[n]; connections beyond the list are recorded and closed at once.
    TlsServer(const TlsIdentity& identity, std::vector<ConnectionScript> scripts, TlsServerOptions options = {});
    ~TlsServer();
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    uint16_t port() const { return port_; }
    // Ends waiting scripts, accepts what is still queued, and joins the thread. Idempotent.
    void stop();
    // A copy of the records so far, in accept order.
    std::vector<ConnectionRecord> connections() const;

private:
    friend class TlsServerConnection;
    void serve();
    void run_connection(int fd, size_t index);
    size_t add_record();
    bool stopping() const { return stopping_.load(); }

    SSL_CTX* ctx_ = nullptr;
    std::vector<ConnectionScript> scripts_;
    int listen_fd_ = -1;
    int wake_read_ = -1; // becomes readable once stop() is called
    int wake_write_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<ConnectionRecord> records_;
    int active_fd_ = -1; // under mutex_: shut down by stop() to end a blocked read
    std::thread thread_;
};

// "200 OK" with `body` and its Content-Length.
std::string ok_response(std::string_view body);

// The common scripts.
// Completes the handshake, reads one request, writes `response`, then closes with or without
// the TLS close alert.
ConnectionScript reply_script(std::string response, bool close_notify = true);
// Accepts the TCP connection and never answers the handshake.
ConnectionScript stall_handshake_script();
// Completes the handshake, reads one request, then stays silent.
ConnectionScript silent_script();
// Completes the handshake, reads one request, then writes `response` one byte (one TLS record)
// per `interval` until the client goes.
ConnectionScript trickle_script(std::string response, std::chrono::milliseconds interval);

} // namespace vl::test
