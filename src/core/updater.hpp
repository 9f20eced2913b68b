#pragma once
// The self-updater's working core: the update check over the ordered manifest URLs, and the
// download that stages a verified executable beside the running one.

#include "base/error.hpp"
#include "core/update_constants.hpp"
#include "core/update_manifest.hpp"
#include "core/updater_transfer.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vl::core {

struct UpdaterSettings {
    std::string release_host = update_constants::release_host;
    std::string fallback_host = update_constants::fallback_host;
    Ed25519PublicKey public_key = update_constants::public_key;
    TransferSettings transfer;
};

struct UpdateCheck {
    enum class Kind { Available, UpToDate };
    Kind kind = Kind::UpToDate;
    ReleaseManifest manifest;       // Available
    std::string current_version;    // UpToDate
    std::string latest_version;     // UpToDate (the manifest's text, untrimmed)
};

// The manifest URLs in order without repeats; `override_url` is the environment variable's
// value when it is set and valid UTF-8.
std::vector<std::string> manifest_urls(const UpdaterSettings& settings, const std::optional<std::string>& override_url);

// The environment's extra manifest URL, when set and valid UTF-8.
std::optional<std::string> manifest_url_from_environment();

Result<ReleaseManifest> parse_manifest_json(std::string_view text);
Result<ReleaseManifest> fetch_manifest(std::string_view url, const UpdaterSettings& settings);
// Reads the environment's manifest URL anew at every call.
Result<UpdateCheck> check_for_update(std::string_view running_version, const UpdaterSettings& settings);

// The executable's transfer into the staged file, capped at MAX_UPDATE_BYTES.
Status download_update_file(std::string_view url, HashingFileWriter& writer, const DownloadProgress& progress,
                            const TransferSettings& settings);

// "<exe without extension>.exe.new" and ".exe.old" beside the executable.
std::filesystem::path staged_update_path(const std::filesystem::path& executable);
std::filesystem::path previous_executable_path(const std::filesystem::path& executable);

// The download worker's staging steps: probe, reuse of a matching staged file, validation,
// download through the hashing writer, digest and size checks. Returns the staged path.
Result<std::filesystem::path> stage_update(const ReleaseManifest& manifest, const std::filesystem::path& executable,
                                           const DownloadProgress& progress, const UpdaterSettings& settings);

} // namespace vl::core
