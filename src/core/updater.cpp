#include "core/updater.hpp"

#include "base/text.hpp"
#include "core/json_strict.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vl::core {

namespace {

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

void remove_quietly(const std::filesystem::path& path)
{
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

Result<std::string> text_field(const nlohmann::json& object, const char* key, bool required)
{
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        if (required)
            return fail(fmt::format("falta el campo `{}`", key));
        return std::string();
    }
    if (!it->is_string())
        return fail(fmt::format("el campo `{}` no es texto", key));
    return it->get<std::string>();
}

Status write_probe(const std::filesystem::path& folder)
{
    auto probe = folder / ".zqk-update-probe";
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(Error::system(errno));
    bool ok = ::write(fd, "ok", 2) == 2;
    int error = errno;
    ::close(fd);
    if (!ok)
        return fail(Error::system(error));
    remove_quietly(probe);
    return {};
}

} // namespace

std::optional<std::string> manifest_url_from_environment()
{
    const char* value = std::getenv(update_constants::url_variable);
    if (!value || !is_valid_utf8(value))
        return std::nullopt;
    return std::string(value);
}

std::vector<std::string> manifest_urls(const UpdaterSettings& settings, const std::optional<std::string>& override_url)
{
    std::vector<std::string> urls;
    if (override_url) {
        std::string_view trimmed = trim_unicode_whitespace(*override_url);
        if (!trimmed.empty())
            urls.emplace_back(trimmed);
    }
    for (const auto& host : {settings.release_host, settings.fallback_host}) {
        std::string url = "https://" + host + update_constants::manifest_path;
        if (std::find(urls.begin(), urls.end(), url) == urls.end())
            urls.push_back(std::move(url));
    }
    return urls;
}

Result<ReleaseManifest> parse_manifest_json(std::string_view text)
{
    nlohmann::json document = VL_TRY(parse_json_strict(text));
    if (!document.is_object())
        return fail("el manifiesto no es un objeto JSON");
    ReleaseManifest manifest;
    manifest.version = VL_TRY(text_field(document, "version", true));
    manifest.url = VL_TRY(text_field(document, "url", true));
    manifest.sha256 = VL_TRY(text_field(document, "sha256", true));
    if (auto it = document.find("size_bytes"); it != document.end() && !it->is_null()) {
        if (!it->is_number_unsigned())
            return fail("el campo `size_bytes` no es un entero sin signo");
        manifest.size_bytes = it->get<uint64_t>();
    }
    manifest.notes = VL_TRY(text_field(document, "notes", false));
    manifest.published_at = VL_TRY(text_field(document, "published_at", false));
    manifest.signature = VL_TRY(text_field(document, "signature", true));
    return manifest;
}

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

Result<UpdateCheck> check_for_update(std::string_view running_version, const UpdaterSettings& settings,
                                     const std::optional<std::string>& override_url)
{
    Error pending("No hay servidores de actualizacion configurados");
    std::optional<ReleaseManifest> found;
    for (const auto& url : manifest_urls(settings, override_url)) {
        auto manifest = fetch_manifest(url, settings);
        if (manifest) {
            found = std::move(*manifest);
            break;
        }
        pending = std::move(manifest.error());
    }
    if (!found)
        return fail(std::move(pending));
    UpdateCheck check;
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

std::filesystem::path staged_update_path(const std::filesystem::path& executable)
{
    return std::filesystem::path(executable).replace_extension("exe.new");
}

std::filesystem::path previous_executable_path(const std::filesystem::path& executable)
{
    return std::filesystem::path(executable).replace_extension("exe.old");
}

Result<std::filesystem::path> stage_update(const ReleaseManifest& manifest, const std::filesystem::path& executable,
                                           const DownloadProgress& progress, const UpdaterSettings& settings)
{
    if (executable.empty())
        return fail(Error("ruta vacía").context("No se pudo ubicar el ejecutable actual"));
    std::filesystem::path folder = executable.parent_path();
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
    mode_t mode = ::stat(executable.c_str(), &exe_stat) == 0 ? (exe_stat.st_mode & 07777) : 0755;

    std::error_code exists_error;
    if (std::filesystem::exists(std::filesystem::symlink_status(staged, exists_error))) {
        auto digest = sha256_file(staged);
        bool size_ok = digest && (manifest.size_bytes == 0 || manifest.size_bytes == digest->bytes);
        if (digest && digest->sha256_hex == expected_sha && size_ok && ::chmod(staged.c_str(), mode) == 0) {
            if (progress.downloaded)
                progress.downloaded->store(digest->bytes);
            if (progress.total)
                progress.total->store(digest->bytes);
            return staged;
        }
        remove_quietly(staged);
    }

    VL_TRY(validate_manifest(manifest, settings.public_key));

    std::error_code folder_error;
    std::filesystem::create_directories(staged.parent_path(), folder_error);
    if (folder_error)
        return fail(Error::system(folder_error.value())
                        .context(fmt::format("No se pudo preparar carpeta {}", staged.parent_path().string())));
    int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(Error::system(errno).context(fmt::format("No se pudo crear archivo temporal {}", staged.string())));
    if (::fchmod(fd, mode) != 0) {
        int error = errno;
        ::close(fd);
        remove_quietly(staged);
        return fail(Error::system(error).context(fmt::format("No se pudo crear archivo temporal {}", staged.string())));
    }

    HashingFileWriter::Summary summary;
    {
        HashingFileWriter writer(fd);
        DownloadProgress with_expected = progress;
        if (manifest.size_bytes != 0)
            with_expected.expected_size = manifest.size_bytes;
        auto transfer = https_get(manifest.url, MAX_UPDATE_BYTES, &writer, &with_expected, settings.transfer);
        if (!transfer) {
            (void)writer.flush();
            remove_quietly(staged);
            return fail(std::move(transfer.error()));
        }
        if (auto flushed = writer.flush(); !flushed)
            return fail(std::move(flushed.error()).context("Error al vaciar archivo descargado"));
        // The swap renames this file into place later: it must be on disk before it counts as ready.
        if (::fsync(writer.fd()) != 0)
            return fail(Error::system(errno).context("Error al vaciar archivo descargado"));
        auto finished = writer.finish();
        if (!finished)
            return fail(std::move(finished.error()).context("Error al vaciar archivo descargado"));
        summary = *finished;
    }
    std::string received_sha = to_hex_lower(summary.digest);
    if (received_sha != expected_sha) {
        remove_quietly(staged);
        return fail(fmt::format("SHA-256 no coincide (descarga corrupta o alterada). Esperado {}, recibido {}",
                                expected_sha.substr(0, 12), received_sha.substr(0, 12)));
    }
    if (manifest.size_bytes != 0 && manifest.size_bytes != summary.bytes) {
        remove_quietly(staged);
        return fail(fmt::format("Tamaño descargado ({} bytes) no coincide con manifiesto ({} bytes)", summary.bytes,
                                manifest.size_bytes));
    }
    return staged;
}

} // namespace vl::core
