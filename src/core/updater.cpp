/*
 * Looks for a newer release and places its executable, checked, beside the running one.
 * check_for_update walks the manifest URLs in order; fetch_manifest downloads, parses and
 * validates until one succeeds, and that manifest's version decides between Available and
 * UpToDate. stage_update takes such a manifest, proves the folder writable, then reuses a matching
 * staged file or downloads into a temporary one that gets the staged name after its digest and
 * size agree. The two stages share no variables: they meet in the manifest the caller passes on
 * and in the files on disk.
 */
#include "core/updater.hpp"

#include "base/text.hpp"
#include "base/file_io.hpp"
#include "base/unique_fd.hpp"
#include "core/json_record.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vl::core {

namespace {

// The error_code overload keeps a failed removal from throwing, and the failure is dropped. A link
// is deleted itself, never its target.
void remove_quietly(const std::filesystem::path& path)
{
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// A probe file of our own, unique to this call and created exclusively: a link planted in the
// folder is never followed. It shows that the folder takes new files.
Status write_probe(const std::filesystem::path& folder)
{
    auto probe_name = folder / ".zqk-update-probe";
    remove_stale_temporaries(probe_name);
    // mkostemp overwrites the six X in place, so after the call this string holds the real name
    // that unlink needs.
    std::string probe = probe_name.string() + ".XXXXXX";
    UniqueFd fd(::mkostemp(probe.data(), O_CLOEXEC));
    if (!fd)
        return fail(Error::system(errno));
    bool ok = ::write(fd.get(), "ok", 2) == 2;
    // Copied before unlink can overwrite errno.
    int error = errno;
    ::unlink(probe.c_str());
    if (!ok)
        return fail(Error::system(error));
    return {};
}

// A reused staged file gets the executable's mode too (an earlier run may have had another).
bool give_mode(const std::filesystem::path& path, mode_t mode)
{
    // O_NOFOLLOW makes the open fail on a link, so fchmod cannot change a file elsewhere, and
    // O_NONBLOCK keeps a FIFO from blocking. Read access is enough, because fchmod depends on
    // ownership, not on the open mode.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    return fd && ::fchmod(fd.get(), mode) == 0;
}

} // namespace

std::optional<std::string> manifest_url_from_environment()
{
    const char* value = std::getenv(update_constants::url_variable);
    if (!value || !is_valid_utf8(value))
        return std::nullopt;
    return std::string(value);
}

// Order is priority: check_for_update stops at the first URL that yields a valid manifest, so the
// override is tried before the two hosts.
std::vector<std::string> manifest_urls(const UpdaterSettings& settings, const std::optional<std::string>& override_url)
{
    std::vector<std::string> urls;
    if (override_url) {
        // A value of nothing but white space trims to empty and adds no URL.
        std::string_view trimmed = trim_unicode_whitespace(*override_url);
        if (!trimmed.empty())
            urls.emplace_back(trimmed);
    }
    for (const auto& host : {settings.release_host, settings.fallback_host}) {
        std::string url = "https://" + host + update_constants::manifest_path;
        // Compared as exact text. Equal hosts, or an override that spells a host's own manifest
        // URL, give one entry, so a failed server is not asked twice.
        if (std::find(urls.begin(), urls.end(), url) == urls.end())
            urls.push_back(std::move(url));
    }
    return urls;
}

// The manifest's fields in declaration order; a null is a wrong type, as for any other value.
const RecordShape manifest_shape{"ReleaseManifest",
                                 {{"version"},
                                  {"url"},
                                  {"sha256"},
                                  {"size_bytes", nullptr, true},
                                  {"notes"},
                                  {"published_at"},
                                  {"signature"}},
                                 false};

// The indexes 0 to 6 are positions in manifest_shape.fields, so reordering the shape means
// renumbering here. A missing required field ends the parse with an error that names its key;
// missing notes or published_at become empty strings.
Result<ReleaseManifest> parse_manifest_json(std::string_view text)
{
    JsonRecord record = VL_TRY(read_json_record(text, manifest_shape));
    auto required = [&](size_t index) -> Result<std::string> {
        if (const std::string* value = record.text(index))
            return *value;
        return fail(fmt::format("falta el campo {}", manifest_shape.fields[index].key));
    };
    auto optional = [&](size_t index) {
        const std::string* value = record.text(index);
        return value ? *value : std::string();
    };
    ReleaseManifest manifest;
    manifest.version = VL_TRY(required(0));
    manifest.url = VL_TRY(required(1));
    manifest.sha256 = VL_TRY(required(2));
    // A missing size leaves 0, which the size checks in reuse_staged and verify_download read as
    // not declared and skip.
    if (const uint64_t* size = record.number(3))
        manifest.size_bytes = *size;
    manifest.notes = optional(4);
    manifest.published_at = optional(5);
    manifest.signature = VL_TRY(required(6));
    return manifest;
}

// Parsing comes first because validate_manifest works on the fields, and no manifest is returned
// before it has passed. The body is held in memory, so MAX_MANIFEST_BYTES bounds what a server can
// make this allocate.
Result<ReleaseManifest> fetch_manifest(std::string_view url, const UpdaterSettings& settings)
{
    std::vector<uint8_t> body;
    VL_TRY(https_get(url, MAX_MANIFEST_BYTES, &body, nullptr, settings.transfer));
    auto manifest = parse_manifest_json(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    if (!manifest)
        return fail(std::move(manifest.error()).context("Manifiesto latest.json con JSON invalido"));
    VL_TRY(validate_manifest(*manifest, settings.public_key));
    return manifest;
}

Result<UpdateCheck> check_for_update(std::string_view running_version, const UpdaterSettings& settings)
{
    // Overwritten by each failed URL, so when none succeeds the caller sees the error of the last
    // one tried.
    Error pending("No hay servidores de actualizacion configurados");
    std::optional<ReleaseManifest> found;
    for (const auto& url : manifest_urls(settings, manifest_url_from_environment())) {
        auto manifest = fetch_manifest(url, settings);
        if (manifest) {
            // The first valid manifest wins even if it names an older version; the remaining
            // servers are not compared with it.
            found = std::move(*manifest);
            break;
        }
        pending = std::move(manifest.error());
    }
    if (!found)
        return fail(std::move(pending));
    UpdateCheck check;
    // Version compares major, then minor, then patch as numbers, so 1.10.0 is above 1.9.9 although
    // it sorts lower as text. An equal or older release counts as up to date.
    if (parse_version(found->version) > parse_version(running_version)) {
        check.kind = UpdateCheck::Kind::Available;
        check.manifest = std::move(*found);
    } else {
        check.kind = UpdateCheck::Kind::UpToDate;
        check.current_version = std::string(running_version);
        check.latest_version = found->version;
    }
    return check;
}

Status download_update_file(std::string_view url, HashingFileWriter& writer, const DownloadProgress& progress,
                            const TransferSettings& settings)
{
    return https_get(url, MAX_UPDATE_BYTES, &writer, &progress, settings);
}

std::filesystem::path staged_update_path(const std::filesystem::path& executable)
{
    // replace_extension drops the last extension and adds the dot itself: both "app.exe" and "app"
    // become "app.exe.new".
    return std::filesystem::path(executable).replace_extension("exe.new");
}

std::filesystem::path previous_executable_path(const std::filesystem::path& executable)
{
    return std::filesystem::path(executable).replace_extension("exe.old");
}

namespace {

// A staged file from an earlier run that holds exactly the release is used again.
bool reuse_staged(const std::filesystem::path& staged, const ReleaseManifest& manifest, std::string_view expected_sha,
                  mode_t mode, const DownloadProgress& progress)
{
    std::error_code exists_error;
    // symlink_status looks at the entry itself, so a dangling link counts as present and reaches
    // the removal below instead of being taken for an absent file.
    if (!std::filesystem::exists(std::filesystem::symlink_status(staged, exists_error)))
        return false;
    auto digest = sha256_file(staged);
    bool size_ok = digest && (manifest.size_bytes == 0 || manifest.size_bytes == digest->bytes);
    // The mode is changed last, after the bytes have matched. If that fails, the file is removed
    // as well and the caller downloads afresh.
    if (digest && digest->sha256_hex == expected_sha && size_ok && give_mode(staged, mode)) {
        // No transfer runs in this case, so the counters are set here to show a finished download.
        if (progress.downloaded)
            progress.downloaded->store(digest->bytes);
        if (progress.total)
            progress.total->store(digest->bytes);
        return true;
    }
    // Anything else there (other bytes, a link, a FIFO, a folder) goes.
    remove_quietly(staged);
    return false;
}

// A new file for the download beside the staged name, created exclusively (never through a
// link planted there) with the executable's mode.
Result<TemporaryFile> create_download_file(const std::filesystem::path& staged, mode_t mode)
{
    auto context = [&](int error) {
        return Error::system(error).context(fmt::format("No se pudo crear archivo temporal {}", staged.string()));
    };
    std::error_code folder_error;
    std::filesystem::create_directories(staged.parent_path(), folder_error);
    if (folder_error)
        return fail(Error::system(folder_error.value())
                        .context(fmt::format("No se pudo preparar carpeta {}", staged.parent_path().string())));
    // The temporary sits in the staged file's folder because rename cannot cross file systems.
    std::string name = staged.string() + ".XXXXXX";
    UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd)
        return fail(context(errno));
    TemporaryFile file {std::move(fd), std::filesystem::path(name)};
    // mkostemp creates the file with mode 0600, and fchmod sets the wanted bits exactly, without
    // the umask.
    if (::fchmod(file.fd.get(), mode) != 0) {
        int error = errno;
        ::unlink(file.path.c_str());
        return fail(context(error));
    }
    return file;
}

// The release's bytes into `fd`, on disk when this returns (the swap renames the file later).
Result<HashingFileWriter::Summary> download_release(const ReleaseManifest& manifest, UniqueFd fd,
                                                    const DownloadProgress& progress, const UpdaterSettings& settings)
{
    // release hands the descriptor over, so the writer alone closes it.
    HashingFileWriter writer(fd.release());
    // A copy, so the caller's expected_size stays as it was while the counters are still the
    // caller's. https_get lowers its cap to this size.
    DownloadProgress with_expected = progress;
    if (manifest.size_bytes != 0)
        with_expected.expected_size = manifest.size_bytes;
    VL_TRY(download_update_file(manifest.url, writer, with_expected, settings.transfer));
    // The order matters: flush moves the buffered bytes to the kernel, fsync moves them to disk,
    // and finish closes the descriptor that fsync needs.
    if (auto flushed = writer.flush(); !flushed)
        return fail(std::move(flushed.error()).context("Error al vaciar archivo descargado"));
    if (::fsync(writer.fd()) != 0)
        return fail(Error::system(errno).context("Error al vaciar archivo descargado"));
    auto finished = writer.finish();
    if (!finished)
        return fail(std::move(finished.error()).context("Error al vaciar archivo descargado"));
    return *finished;
}

// expected_sha must already be trimmed and in lower case, since it is compared as text with
// to_hex_lower's output. The message shows the first 12 digits of both digests.
Status verify_download(const HashingFileWriter::Summary& summary, const ReleaseManifest& manifest,
                       const std::string& expected_sha)
{
    std::string received_sha = to_hex_lower(summary.digest);
    if (received_sha != expected_sha)
        return fail(fmt::format("SHA-256 no coincide (descarga corrupta o alterada). Esperado {}, recibido {}",
                                expected_sha.substr(0, 12), received_sha.substr(0, 12)));
    if (manifest.size_bytes != 0 && manifest.size_bytes != summary.bytes)
        return fail(fmt::format("Tamaño descargado ({} bytes) no coincide con manifiesto ({} bytes)", summary.bytes,
                                manifest.size_bytes));
    return {};
}

} // namespace

Result<std::filesystem::path> stage_update(const ReleaseManifest& manifest, const std::filesystem::path& executable,
                                           const DownloadProgress& progress, const UpdaterSettings& settings)
{
    if (executable.empty())
        return fail(Error("ruta vacía").context("No se pudo ubicar el ejecutable actual"));
    std::filesystem::path folder = executable.parent_path();
    // A bare file name has no parent path; going on would put the probe and the staged file in the
    // current directory.
    if (folder.empty())
        return fail("Carpeta del ejecutable no valida");
    if (auto probe = write_probe(folder); !probe)
        return fail(std::move(probe.error())
                        .context(fmt::format("Sin permisos de escritura en {}. Mueve vintralume-studio.exe a tu carpeta "
                                             "de usuario o descarga la nueva version manualmente.",
                                             folder.string())));
    std::filesystem::path staged = staged_update_path(executable);
    std::string expected_sha = ascii_lower(trim_unicode_whitespace(manifest.sha256));

    // The relaunch needs the running program's mode bits on the new file.
    struct stat exe_stat {};
    // The mask drops the file type bits: a regular file's 0100755 becomes 0755. If stat fails,
    // 0755 is used.
    mode_t mode = ::stat(executable.c_str(), &exe_stat) == 0 ? (exe_stat.st_mode & 07777) : 0755;

    if (reuse_staged(staged, manifest, expected_sha, mode, progress))
        return staged;
    // The manifest comes from the caller, so it is checked here before its URL is contacted.
    VL_TRY(validate_manifest(manifest, settings.public_key));

    remove_stale_temporaries(staged);
    TemporaryFile download = VL_TRY(create_download_file(staged, mode));
    // The descriptor moves into the writer and is closed on return, while `download` keeps the
    // path. From here the file must be either renamed or unlinked.
    auto summary = download_release(manifest, std::move(download.fd), progress, settings);
    Status verified = summary ? verify_download(*summary, manifest, expected_sha) : fail(std::move(summary.error()));
    // Only a verified download takes the staged name; rename replaces whatever is there, links included.
    if (verified && ::rename(download.path.c_str(), staged.c_str()) != 0)
        verified = fail(Error::system(errno).context(fmt::format("No se pudo crear archivo temporal {}", staged.string())));
    // One cleanup serves a failed transfer, a digest or size mismatch and a failed rename, so none
    // of them leaves the temporary behind.
    if (!verified) {
        ::unlink(download.path.c_str());
        return fail(std::move(verified.error()));
    }
    return staged;
}

} // namespace vl::core
