// The updater end to end inside the studio: the button's check reaches an in-process TLS
// server whose manifest is signed with a key made for the test (given through the updater
// settings), the silent download stages the new executable, and closing installs it.

#include "app/self_update.hpp"
#include "app/studio_app.hpp"
#include "core/update_signer.hpp"
#include "fake_frame_ui.hpp"
#include "updater_harness.hpp"

#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace vl::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Walks an update through every stage, once per way of leaving the program: pressing restart and
// simply closing. One TLS server hands out the new executable and a second one the signed
// manifest, and the file server has to exist first because its port goes into the manifest's URL.
// Both use an identity from a throwaway CA that the updater is told to trust. Pressing the check
// and pumping frames leads to Ready with the download staged and the old file untouched; the
// restart press or on_exit then puts the new file in place.
TEST(SelfUpdateTls, CheckDownloadAndInstallAtClose)
{
    ::unsetenv(core::update_constants::url_variable);
    for (bool restart : {true, false}) {
        SCOPED_TRACE(restart ? "Reiniciar ahora" : "closing the window");
        test::TempDir dir;
        const fs::path exe = dir / "vintralume-studio.exe";
        const fs::path args = dir / "args";
        const std::string old_script = "#!/bin/sh\necho old\n";
        // The new "executable" is a shell script that records its arguments, one per line. It
        // writes to a .tmp name and renames it, so once `args` exists its content is complete and
        // the wait further down cannot read half a file.
        const std::string new_script =
            "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args.string() + ".tmp' && mv '" + args.string() + ".tmp' '" +
            args.string() + "'\n";
        test::write_file(exe, old_script);
        fs::permissions(exe, fs::perms(0755));

        test::TestCa ca;
        const test::TlsIdentity identity = ca.issue({"127.0.0.1"});
        test::TlsServer files(identity, {test::reply_script(test::ok_response(new_script))});
        test::UpdateSigner signer;
        core::ReleaseManifest manifest;
        manifest.version = "1.0.4";
        manifest.url = fmt::format("https://127.0.0.1:{}/vintralume-studio.exe", files.port());
        manifest.size_bytes = new_script.size();
        manifest.notes = "Mejoras de prueba";
        manifest.published_at = "2026-12-26";
        test::write_file(dir / "payload", new_script);
        manifest.sha256 = core::sha256_file(dir / "payload")->sha256_hex;
        fs::remove(dir / "payload");
        // Signed after the other fields are filled in, since the message is built from the
        // manifest; a field it covers must not change after this point.
        manifest.signature = test::base64_url(signer.sign_raw(core::manifest_signed_message(manifest)));
        // The date is written out a second time here, and must equal manifest.published_at because
        // the received manifest is compared as a whole.
        const std::string json = fmt::format(
            R"({{"version":"{}","url":"{}","sha256":"{}","size_bytes":{},"notes":"{}","published_at":"2026-12-26","signature":"{}"}})",
            manifest.version, manifest.url, manifest.sha256, manifest.size_bytes, manifest.notes, manifest.signature);
        test::TlsServer releases(identity, {test::reply_script(test::ok_response(json))});

        test::UpdaterHarness h(true, [&](StudioServices& services) {
            services.updater = UpdaterServices();
            services.updater.settings.release_host = fmt::format("127.0.0.1:{}", releases.port());
            services.updater.settings.fallback_host = "127.0.0.1:1";
            services.updater.settings.public_key = signer.public_key();
            services.updater.settings.transfer.trust = core::net::TrustStore::from_pem(ca.cert_pem());
            services.updater.settings.transfer.connect_timeout = 2s;
            services.updater.settings.transfer.receive_timeout = 5s;
            // Points the install at the temporary file instead of the running test binary.
            services.updater.executable_path = [exe]() -> Result<fs::path> { return exe; };
        });

        press_update_check(*h.app); // "Buscar actualizaciones"
        // Error ends the wait too, so a failed download reports its text at once instead of after
        // 20 s. It also makes the std::get in the next assertion's message valid.
        ASSERT_TRUE(test::eventually(
            [&] {
                h.frame();
                return std::holds_alternative<update_state::Ready>(h.updater().state) ||
                       std::holds_alternative<update_state::Error>(h.updater().state);
            },
            20s));
        ASSERT_TRUE(std::holds_alternative<update_state::Ready>(h.updater().state))
            << std::get<update_state::Error>(h.updater().state).text;
        // Refers into the state variant, so it may be used only until the restart press below
        // replaces Ready with Applying.
        const auto& ready = std::get<update_state::Ready>(h.updater().state);
        EXPECT_EQ(ready.manifest, manifest);
        EXPECT_EQ(test::read_file(ready.staged_path), new_script);
        EXPECT_EQ(test::read_file(exe), old_script) << "nothing installed before the user or the close asks";

        test::FakeFrameUi ui;
        if (restart) {
            press_update_control(*h.app, UpdateControl::BannerRestart, h.updater().state);
            EXPECT_TRUE(std::holds_alternative<update_state::Applying>(h.updater().state));
            h.app->update(ui);
            EXPECT_EQ(ui.calls, (std::vector<std::string> {"close"}));
            // The new program has already run here, before on_exit; the checks after on_exit then
            // show that exiting leaves that install intact.
            ASSERT_TRUE(test::eventually([&] { return fs::exists(args); }));
            EXPECT_EQ(test::read_file(args), "--cleanup-old\n" + (dir / "vintralume-studio.exe.old").string() + "\n");
        }
        h.app->on_exit();
        EXPECT_TRUE(h.updater().applied);
        EXPECT_EQ(test::read_file(exe), new_script);
        EXPECT_EQ(test::read_file(dir / "vintralume-studio.exe.old"), old_script);
        EXPECT_FALSE(fs::exists(dir / "vintralume-studio.exe.new"));
        if (!restart) {
            EXPECT_FALSE(fs::exists(args)) << "the quiet install starts nothing";
        }
    }
}

} // namespace
} // namespace vl::app
