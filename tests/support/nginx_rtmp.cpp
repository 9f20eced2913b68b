/*
 * Starts nginx and stunnel as child processes on loopback ports and makes certificates by running
 * openssl. Each helper writes its configuration, logs and keys into its own temporary folder. A
 * server counts as started once /proc/net/tcp shows its port listening and its process still runs.
 * Tests then learn what nginx did from its log and recordings, which stay in place through a stop
 * and restart.
 */
#include "support/nginx_rtmp.hpp"

#include <csignal>
#include <fmt/format.h>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace vl::test {

namespace {

constexpr const char* rtmp_module = "/usr/lib/nginx/modules/ngx_rtmp_module.so";

// Counts matches that don't overlap: the search resumes after the whole needle, which must not be
// empty or the position would not advance.
size_t count_of(const std::string& text, const std::string& needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

// Gives an empty string for a missing file, so a log can be asked for before its server has
// created it.
std::string read_if_present(const std::filesystem::path& path)
{
    std::error_code ec;
    return std::filesystem::exists(path, ec) ? read_file(path) : std::string();
}

} // namespace

// ---- nginx ----

bool NginxRtmp::available() { return have_program("nginx") && access(rtmp_module, R_OK) == 0; }

NginxRtmp::NginxRtmp(NginxRtmpOptions options) : options_(std::move(options))
{
    if (!available()) {
        error_ = "nginx or its RTMP module is not installed";
        return;
    }
    // Chosen once here and not in start(), so restart() comes back on the port that clients
    // already hold in their URLs.
    port_ = free_tcp_port();
    ok_ = start();
}

NginxRtmp::~NginxRtmp() { stop(); }

// Rewrites the whole configuration from options_ and port_ at each start. create_directories()
// accepts folders that exist, so a restart leaves earlier recordings alone.
bool NginxRtmp::start()
{
    const auto& d = dir_.path();
    std::string applications;
    for (const auto& app : options_.applications) {
        std::filesystem::create_directories(d / "rec" / app);
        applications += fmt::format(R"(
    application {} {{
      live on;
      record all;
      record_path {};
      record_unique off;
    }})",
                                    app, (d / "rec" / app).string());
    }
    // With no daemon and no master process, the server is the very process that process_ started.
    // The signals sent by pause(), resume() and terminate() therefore reach the process that
    // serves the clients.
    std::string config = fmt::format(R"(load_module {};
daemon off;
master_process off;
worker_processes 1;
pid {};
error_log {} info;
events {{ worker_connections 128; }}
rtmp {{
  server {{
    listen 127.0.0.1:{};
    chunk_size 4096;{}
  }}
}}
)",
                                     rtmp_module, (d / "nginx.pid").string(), (d / "error.log").string(), port_,
                                     applications);
    write_file(d / "nginx.conf", config);
    process_ = ChildProcess({"nginx", "-p", d.string(), "-c", (d / "nginx.conf").string(), "-e", (d / "error.log").string()},
                            (d / "stderr.log").string());
    // Both checks are needed: the port may be held by some other process while this nginx has
    // already exited. The error text joins stderr, for failures before the error log opens, with
    // the log itself.
    if (!wait_for_listener(port_, std::chrono::seconds(5)) || !process_.running()) {
        error_ = "nginx did not start: " + read_if_present(d / "stderr.log") + log();
        return false;
    }
    return true;
}

std::string NginxRtmp::url(const std::string& app) const { return fmt::format("rtmp://127.0.0.1:{}/{}", port_, app); }

std::filesystem::path NginxRtmp::recording(const std::string& key, const std::string& app) const
{
    return dir_.path() / "rec" / app / (key + ".flv");
}

std::string NginxRtmp::log() const { return read_if_present(dir_.path() / "error.log"); }

// Polls the whole log every 20 ms. The count covers the log from its beginning, not from this
// call: after two finished sessions, waiting for one more means passing 3.
bool NginxRtmp::wait_for_disconnects(size_t count, std::chrono::milliseconds timeout) const
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (count_of(log(), " disconnect, client") >= count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void NginxRtmp::stop()
{
    // A process stopped by SIGSTOP doesn't act on SIGTERM until it continues, so without this
    // terminate() would use up its grace period and end in SIGKILL.
    if (paused_)
        resume();
    process_.terminate();
    ok_ = false;
}

bool NginxRtmp::restart()
{
    stop();
    ok_ = start();
    return ok_;
}

void NginxRtmp::pause()
{
    // A pid of -1 means no child here, but to kill() it means every process the caller may signal,
    // hence the check.
    if (process_.pid() > 0 && kill(process_.pid(), SIGSTOP) == 0)
        paused_ = true;
}

void NginxRtmp::resume()
{
    if (process_.pid() > 0)
        kill(process_.pid(), SIGCONT);
    paused_ = false;
}

// ---- certificates ----

TestCertificateAuthority::TestCertificateAuthority()
{
    if (!have_program("openssl"))
        return;
    std::string d = dir_.path().string();
    // The CA key is left unencrypted by -nodes, so issue() can sign with it without a passphrase
    // prompt.
    ok_ = run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days",
                       "2", "-subj", "/CN=Vintralume Prueba CA", "-keyout", d + "/ca.key", "-out", d + "/ca.pem"}) == 0;
}

std::string TestCertificateAuthority::pem() const { return read_file(dir_.path() / "ca.pem"); }

// Makes a key and a signing request, then has the CA sign the request. File names and serials both
// come from serial_: the first leaf is leaf1 with serial 1001, the second leaf2 with 1002. If
// either openssl run fails, ok() turns false and stays so, while the returned paths may name files
// that don't exist; check ok() after issuing.
TestCertificateAuthority::Leaf TestCertificateAuthority::issue(const std::string& common_name,
                                                                const std::vector<std::string>& alt_names)
{
    std::string d = dir_.path().string();
    std::string base = d + "/leaf" + std::to_string(++serial_);
    std::string sans;
    for (const auto& name : alt_names)
        sans += (sans.empty() ? "" : ",") + name;
    // The alternative names go in through an extension file at signing time, because the request
    // made below carries none.
    write_file(base + ".cnf", "subjectAltName=" + sans + "\n");
    bool made = run_command({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
                             "/CN=" + common_name, "-keyout", base + ".key", "-out", base + ".csr"}) == 0 &&
        run_command({"openssl", "x509", "-req", "-in", base + ".csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
                     "-set_serial", std::to_string(1000 + serial_), "-days", "2", "-extfile", base + ".cnf", "-out",
                     base + ".pem"}) == 0;
    if (!made)
        ok_ = false;
    return {base + ".pem", base + ".key"};
}

// ---- stunnel ----

bool StunnelFront::available() { return have_program("stunnel4") || have_program("stunnel"); }

StunnelFront::StunnelFront(uint16_t backend_port, const TestCertificateAuthority::Leaf& leaf)
{
    if (!available())
        return;
    port_ = free_tcp_port();
    const auto& d = dir_.path();
    write_file(d / "stunnel.conf", fmt::format(R"(foreground = yes
pid =
output = {}
debug = notice
[rtmps]
accept = 127.0.0.1:{}
connect = 127.0.0.1:{}
cert = {}
key = {}
)",
                                               (d / "stunnel.log").string(), port_, backend_port,
                                               leaf.certificate.string(), leaf.key.string()));
    // The configuration sets foreground, so stunnel stays the child that process_ can watch and
    // terminate.
    process_ = ChildProcess({have_program("stunnel4") ? "stunnel4" : "stunnel", (d / "stunnel.conf").string()},
                            (d / "stderr.log").string());
    ok_ = wait_for_listener(port_, std::chrono::seconds(5)) && process_.running();
}

std::string StunnelFront::log() const { return read_if_present(dir_.path() / "stunnel.log"); }

// ---- listeners ----

bool wait_for_listener(uint16_t port, std::chrono::milliseconds timeout)
{
    // /proc/net/tcp lists sockets as "sl local rem st ...": local 0100007F:PORT, state 0A = LISTEN.
    std::string local = fmt::format("0100007F:{:04X}", port);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Opened afresh on each pass to get a new snapshot of the socket table.
        std::ifstream in("/proc/net/tcp");
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local_address, remote_address, state;
            fields >> slot >> local_address >> remote_address >> state;
            if (local_address == local && state == "0A")
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

} // namespace vl::test
