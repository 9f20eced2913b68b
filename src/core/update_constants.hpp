#pragma once
// Built-in values of the self-updater. Each is the default of a field of UpdaterSettings, so
// tests run the same code against their own hosts, CA and key.

#include "core/update_manifest.hpp"

namespace vl::core::update_constants {

inline constexpr const char* release_host = "releases.vintralume.tv";
inline constexpr const char* fallback_host = "files.vintralume.tv";
inline constexpr const char* manifest_path = "/studio/latest.json";
inline constexpr const char* url_variable = "VINTRALUME_STUDIO_UPDATE_URL";

// The release signer's Ed25519 public key.
inline constexpr Ed25519PublicKey public_key = {
    0x30, 0xe0, 0x90, 0x80, 0x2c, 0x5c, 0xfb, 0xa8, 0x6d, 0x37, 0xe9, 0xfb, 0x31, 0x9d, 0x2f, 0x82,
    0x00, 0xd1, 0x42, 0x1b, 0x88, 0x92, 0x4c, 0x13, 0x48, 0x9b, 0xb4, 0x17, 0xe1, 0x2c, 0xc5, 0x17,
};

} // namespace vl::core::update_constants
