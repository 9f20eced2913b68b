// Installing a staged update: the verified file takes the executable's name (the old one kept
// beside it), with a relaunch from the window or quietly when it closes.

#include "app/self_update.hpp"

#include "app/process_entry.hpp"
#include "app/studio_app.hpp"
#include "base/log.hpp"
#include "base/process_spawn.hpp"
#include "base/text.hpp"
#include "core/updater_transfer.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <system_error>
#include <unistd.h>

namespace vl::app {

namespace {

std::shared_ptr<spdlog::logger> log() { return logger(self_update_log_target); }

// symlink_status looks at the entry itself and doesn't follow it, so a dangling link still counts
// as present. A failed lookup counts as absent.
bool metadata_readable(const std::filesystem::path& path)
{
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    return !ec && std::filesystem::exists(status);
}

// The error number comes in as an argument, taken by the caller right after the failed call,
// because later system calls may overwrite errno.
Error errno_error(int error, std::string context) { return Error::system(error).context(std::move(context)); }

// The rename is on disk only once the folder is.
void sync_folder(const std::filesystem::path& folder)
{
    // An executable path with no folder part has an empty parent_path, which means the current
    // folder here.
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failure is logged and nothing more: the renames have already happened, so the update still
    // counts as applied.
    if (fd < 0 || ::fsync(fd) != 0)
        log()->warn("No se pudo sincronizar la carpeta {}: {}", path_text(folder), Error::system(errno).chain());
    if (fd >= 0)
        ::close(fd);
}

// The staged file still holds the verified release (another instance may have rewritten it).
Status verify_staged(const std::filesystem::path& staged, const core::ReleaseManifest& manifest)
{
    // The hash is taken from the file on disk at the moment of installing, not remembered from the
    // download.
    auto digest = core::sha256_file(staged);
    if (!digest)
        return fail(std::move(digest.error()).context("No se pudo colocar el nuevo ejecutable (revertido)"));
    // The comparison below is an exact text match, so spaces around the manifest's hash and
    // upper-case digits are removed first.
    const std::string expected = ascii_lower(trim_unicode_whitespace(manifest.sha256));
    if (digest->sha256_hex != expected)
        return fail(fmt::format("SHA-256 no coincide (descarga corrupta o alterada). Esperado {}, recibido {}",
                                expected.substr(0, 12), digest->sha256_hex.substr(0, 12)));
    // A manifest size of 0 means no size was given, and the hash alone decides.
    if (manifest.size_bytes != 0 && manifest.size_bytes != digest->bytes)
        return fail(fmt::format("Tamaño descargado ({} bytes) no coincide con manifiesto ({} bytes)", digest->bytes,
                                manifest.size_bytes));
    return {};
}


} // namespace

// The real operations behind apply_staged_update, which reaches rename, link and relaunch only
// through this struct. rename and link return 0 on success and the errno value otherwise; a
// replacement has to keep that convention.
SwapSystem system_swap()
{
    SwapSystem system;
    system.rename = [](const std::filesystem::path& from, const std::filesystem::path& to) {
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    };
    system.link = [](const std::filesystem::path& from, const std::filesystem::path& to) {
        return ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    };
    system.relaunch = [](const std::filesystem::path& executable, std::span<const std::string> argv) {
        return spawn_relaunch(executable, argv);
    };
    return system;
}

// The order is check, set the old copy aside, move the new file in, sync, then relaunch if asked.
// A failed check returns before any name has changed. A failed relaunch is also returned as an
// error, although by then the new executable is in place.
Status apply_staged_update(const std::filesystem::path& executable, const std::filesystem::path& staged, bool restart,
                           const core::ReleaseManifest& manifest, const SwapSystem& system)
{
    const std::filesystem::path old_path = core::previous_executable_path(executable);
    VL_TRY(verify_staged(staged, manifest));

    // link() refuses a name that already exists, so a copy left by an earlier update has to go
    // first. If the removal fails, link fails too and the rename below replaces the leftover.
    if (metadata_readable(old_path)) {
        std::error_code ignored;
        std::filesystem::remove(old_path, ignored);
    }
    // A hard link keeps the executable's name in place the whole time; where links are refused
    // the executable is moved aside instead.
    const bool linked = system.link(executable, old_path) == 0;
    if (!linked) {
        if (const int error = system.rename(executable, old_path); error != 0)
            return fail(errno_error(error, "No se pudo mover la version anterior (.exe.old)"));
    }
    // rename replaces an existing target in one step, so in the linked case there is no moment
    // without an executable. Both paths must be on the same filesystem, otherwise it fails and the
    // undo below runs.
    if (const int error = system.rename(staged, executable); error != 0) {
        // With a link the executable never left its name, and dropping the extra name is the whole
        // undo. Without one it has to be moved back.
        if (linked) {
            ::unlink(old_path.c_str());
        } else if (const int revert_error = system.rename(old_path, executable); revert_error != 0) {
            // Neither version is under the executable's name: the staged file stays for another try.
            log()->error("No se pudo restaurar {}: {}", path_text(executable), Error::system(revert_error).chain());
            return fail(errno_error(error, "No se pudo colocar el nuevo ejecutable ni restaurar la version anterior "
                                           "(queda en .exe.old)"));
        }
        // The old version is under its own name again and the staged file is discarded, so another
        // try needs a new one.
        std::error_code ignored;
        std::filesystem::remove(staged, ignored);
        return fail(errno_error(error, "No se pudo colocar el nuevo ejecutable (revertido)"));
    }
    sync_folder(executable.parent_path());

    if (restart) {
        // The new process receives the old copy's path as an argument, since this function leaves
        // that copy on disk.
        const std::vector<std::string> argv {executable.string(), cleanup_old_flag, old_path.string()};
        if (auto child = system.relaunch(executable, argv); !child)
            return fail(std::move(child.error())
                            .context("Actualizacion aplicada, pero no se pudo relanzar la app automaticamente"));
    }
    return {};
}

void apply_update_and_restart(StudioApp& app)
{
    UpdaterHandle& updater = app.updater;
    const auto* ready = std::get_if<update_state::Ready>(&updater.state);
    if (!ready)
        return;
    // These are copies because assigning updater.state further down destroys the Ready value that
    // ready points into.
    const core::ReleaseManifest manifest = ready->manifest;
    const std::filesystem::path staged = ready->staged_path;

    // The lambda joins both ways to fail, finding the executable and installing the update, into
    // one Status, so either ends in the Error state.
    Status applied = [&]() -> Status {
        auto executable = app.services.updater.executable_path();
        if (!executable)
            return fail(std::move(executable.error()).context("No se pudo ubicar el ejecutable actual"));
        return apply_staged_update(*executable, staged, true, manifest, app.services.updater.swap);
    }();
    if (!applied) {
        updater.state = update_state::Error {applied.error().chain()};
        return;
    }
    // With applied set, apply_update_on_exit returns at once when the requested close arrives, and
    // the update isn't installed twice.
    updater.applied = true;
    updater.state = update_state::Applying {manifest.version};
    updater.close_requested = true;
}

// The quiet path at closing: it installs without a relaunch, and problems go to the log rather
// than to the updater's state.
void apply_update_on_exit(StudioApp& app)
{
    UpdaterHandle& updater = app.updater;
    if (updater.applied)
        return;
    // A check started from Ready still holds the staged update.
    const update_state::Ready* ready = std::get_if<update_state::Ready>(&updater.state);
    if (!ready && std::holds_alternative<update_state::Checking>(updater.state) && updater.kept_ready)
        ready = &*updater.kept_ready;
    // The staged file may have disappeared since it was downloaded; then there is nothing to
    // install and nothing to report.
    if (!ready || !metadata_readable(ready->staged_path))
        return;
    auto executable = app.services.updater.executable_path();
    if (!executable)
        return;
    if (auto applied = apply_staged_update(*executable, ready->staged_path, false, ready->manifest,
                                           app.services.updater.swap);
        !applied) {
        log()->warn("No se pudo aplicar actualizacion al cerrar: {}", applied.error().chain());
        return;
    }
    updater.applied = true;
}

} // namespace vl::app
