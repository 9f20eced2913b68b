#pragma once
// The updater's own HTTPS client: GET over a fresh verifying TLS connection per hop, redirects
// only to HTTPS, hard byte caps, identity and chunked bodies streamed into a sink.

#include "base/error.hpp"
#include "base/unique_fd.hpp"
#include "core/net.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace vl::core {

inline constexpr uint64_t MAX_MANIFEST_BYTES = 262'144;

struct HttpsUrl {
    std::string host;
    uint16_t port = 443;
    std::string path = "/";
    bool operator==(const HttpsUrl&) const = default;
};

Result<HttpsUrl> parse_https_url(std::string_view url);
Result<std::string> resolve_redirect(std::string_view current_url, std::string_view location);

// A buffered file writer that hashes (SHA-256) and counts exactly the bytes it accepts.
class HashingFileWriter {
public:
    static constexpr size_t buffer_size = 65'536;

    // Takes ownership of an open, writable descriptor.
    explicit HashingFileWriter(int fd);
    ~HashingFileWriter();
    HashingFileWriter(const HashingFileWriter&) = delete;
    HashingFileWriter& operator=(const HashingFileWriter&) = delete;

    Status write(std::span<const uint8_t> piece);
    Status flush();
    // Flushes, closes the file and hands back the digest and the byte count.
    struct Summary {
        std::array<uint8_t, 32> digest {};
        uint64_t bytes = 0;
    };
    Result<Summary> finish();
    int fd() const { return fd_.get(); }

private:
    UniqueFd fd_;
    std::vector<uint8_t> buffer_;
    EVP_MD_CTX* sha_;
    uint64_t bytes_ = 0;
};

using HttpSink = std::variant<std::vector<uint8_t>*, HashingFileWriter*>;

struct DownloadProgress {
    std::atomic<uint64_t>* downloaded = nullptr;
    std::atomic<uint64_t>* total = nullptr;
    std::optional<uint64_t> expected_size;
};

// Where the updater may connect and whom it trusts; production values are built in, tests
// bring their own CA and short time-outs.
struct TransferSettings {
    net::TrustStore trust = net::TrustStore::builtin();
    std::chrono::milliseconds connect_timeout {10'000};
    std::chrono::milliseconds receive_timeout {30'000};
    std::chrono::milliseconds send_timeout {10'000};
    // Each request ends by connect + receive time-outs plus its declared size at this rate, so
    // a server trickling bytes cannot hold a transfer for days.
    uint64_t min_bytes_per_second = 65'536;
};

// A body longer than `cap`, or than progress->expected_size when that is given, is refused as
// soon as it passes it.
Status https_get(std::string_view url, uint64_t cap, HttpSink sink, const DownloadProgress* progress,
                 const TransferSettings& settings);

// The chunked body form alone, read from `stream` after `leftover` (the body bytes that came with
// the head); https_get uses it, and the fuzz target drives it over a buffer.
Status read_chunked_body(net::Stream& stream, std::span<const uint8_t> leftover, uint64_t cap, HttpSink sink,
                         const DownloadProgress* progress);

struct FileDigest {
    std::string sha256_hex;
    uint64_t bytes = 0;
};
Result<FileDigest> sha256_file(const std::filesystem::path& path);

} // namespace vl::core
