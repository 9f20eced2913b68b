#pragma once
// The release manifest of the self-updater and its Ed25519 signature.

#include "base/error.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vl::core {

struct ReleaseManifest {
    std::string version;
    std::string url;
    std::string sha256;
    uint64_t size_bytes = 0;
    std::string notes;
    std::string published_at;
    std::string signature;

    bool operator==(const ReleaseManifest&) const = default;
};

// The largest executable a manifest may declare (150 MiB); also the download's byte cap.
inline constexpr uint64_t MAX_UPDATE_BYTES = 157'286'400;

// The tag that opens every signed text (shared with the release signer).
inline constexpr std::string_view manifest_signature_tag = "ZQKSU1";

using Ed25519PublicKey = std::array<uint8_t, 32>;

// "ZQKSU1|version|url|sha256 in lower case|size_bytes", fields trimmed of Unicode white space.
std::string manifest_signed_message(const ReleaseManifest& manifest);

// The eight ordered checks; the first failure is returned.
Status validate_manifest(const ReleaseManifest& manifest, const Ed25519PublicKey& public_key);

struct Version {
    uint64_t major = 0;
    uint64_t minor = 0;
    uint64_t patch = 0;
    auto operator<=>(const Version&) const = default;
};

Version parse_version(std::string_view text);

std::string to_hex_lower(std::span<const uint8_t> bytes);

// Strict URL-safe Base64 without padding: no "=", no "+" or "/", no impossible length, and the
// spare low bits of the last character must be zero.
Result<std::vector<uint8_t>> decode_base64_url_nopad(std::string_view text);

// True when the 32 bytes decode to a point of the Ed25519 curve (RFC 8032, 5.1.3).
bool is_valid_ed25519_point(const Ed25519PublicKey& key);

} // namespace vl::core
