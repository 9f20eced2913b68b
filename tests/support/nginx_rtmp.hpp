#pragma once
// Real RTMP peers for tests: Debian's nginx with its RTMP module as an ingest server that
// records what it receives, and stunnel in front of it for RTMPS with a CA made for the test.
// Everything listens on 127.0.0.1 on free ports and dies with its owner.

#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vl::test {

struct NginxRtmpOptions {
    std::vector<std::string> applications = {"live"}; // each with `live on; record all;`
};

class NginxRtmp {
public:
    // True when nginx and the RTMP module are installed.
    static bool available();

    explicit NginxRtmp(NginxRtmpOptions options = {});
    ~NginxRtmp();
    NginxRtmp(const NginxRtmp&) = delete;
    NginxRtmp& operator=(const NginxRtmp&) = delete;

    // True once the server listens; otherwise error() says why.
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }

    uint16_t port() const { return port_; }
    // rtmp://127.0.0.1:<port>/<app>
    std::string url(const std::string& app = "live") const;
    // The FLV file that `record all` writes for a stream key.
    std::filesystem::path recording(const std::string& key, const std::string& app = "live") const;
    const std::filesystem::path& folder() const { return dir_.path(); }
    // The server's error log (info level: connect, publish, disconnect lines).
    std::string log() const;
    // Waits until the log shows `count` finished client sessions in all.
    bool wait_for_disconnects(size_t count, std::chrono::milliseconds timeout) const;

    void stop();
    // Starts again on the same port with the same folders (recordings are kept).
    bool restart();
    // Freezes and thaws the server process (SIGSTOP / SIGCONT): a server that stops answering.
    void pause();
    void resume();
    int pid() const { return process_.pid(); }

private:
    bool start();

    NginxRtmpOptions options_;
    TempDir dir_;
    uint16_t port_ = 0;
    ChildProcess process_;
    bool ok_ = false;
    bool paused_ = false;
    std::string error_;
};

// A certificate authority made with openssl for one test, and leaf certificates it signs.
class TestCertificateAuthority {
public:
    struct Leaf {
        std::filesystem::path certificate;
        std::filesystem::path key;
    };
    TestCertificateAuthority();
    bool ok() const { return ok_; }
    // The CA certificate in PEM, to be given to the client as its trust store.
    std::string pem() const;
    // A leaf for `common_name` with the given subjectAltName entries ("IP:127.0.0.1", "DNS:x").
    Leaf issue(const std::string& common_name, const std::vector<std::string>& alt_names);

private:
    TempDir dir_;
    int serial_ = 0;
    bool ok_ = false;
};

// stunnel on a free 127.0.0.1 port, taking TLS and handing plain TCP to `backend_port`.
class StunnelFront {
public:
    static bool available();
    StunnelFront(uint16_t backend_port, const TestCertificateAuthority::Leaf& leaf);
    bool ok() const { return ok_; }
    uint16_t port() const { return port_; }
    std::string log() const;

private:
    TempDir dir_;
    uint16_t port_ = 0;
    ChildProcess process_;
    bool ok_ = false;
};

// True once something listens on 127.0.0.1:port, found without connecting to it (a server
// that takes a single connection, such as ffmpeg -listen 1, is not used up by the check).
bool wait_for_listener(uint16_t port, std::chrono::milliseconds timeout);

} // namespace vl::test
