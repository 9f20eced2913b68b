// The update check and the staging of a download, end to end against in-process TLS servers
// on 127.0.0.1, with a test CA and a signing key made for the test.
#include "core/updater.hpp"

#include "core/update_signer.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_server.hpp"

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using vl::core::ReleaseManifest;
using vl::core::UpdateCheck;
using vl::test::ConnectionScript;
using vl::test::ok_response;
using vl::test::TlsServer;

ConnectionScript reply(const std::string& response) { return vl::test::reply_script(response); }

std::string sha256_hex(const std::string& bytes)
{
    uint8_t digest[32];
    SHA256(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), digest);
    return vl::core::to_hex_lower(digest);
}

// Escapes just the quote and the backslash, so a"b becomes "a\"b". JSON forbids raw control
// characters inside strings, so the text passed in must hold none.
std::string json_text(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// Writes the signature exactly as it stands in m and never signs anew, so a field changed after
// signing yields well-formed JSON whose signature no longer fits. The doubled braces are fmt's
// escape for literal ones, and size_bytes goes out as a bare number.
std::string manifest_json(const ReleaseManifest& m)
{
    return fmt::format(R"({{"version":{},"url":{},"sha256":{},"size_bytes":{},"notes":{},"published_at":{},"signature":{}}})",
                       json_text(m.version), json_text(m.url), json_text(m.sha256), m.size_bytes, json_text(m.notes),
                       json_text(m.published_at), json_text(m.signature));
}

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
public:
    // A null value removes the variable for the scope. The name is kept as a pointer, so it must
    // outlive this object.
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        // The old value is copied before the change because setenv or unsetenv may invalidate the
        // pointer getenv returned. The empty optional keeps "was not set" apart from "was set to
        // an empty text".
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Builds settings that accept what the test itself makes: the signer's public key matches
// signed_manifest, and the trust store comes from the CA that issued the servers' identity. A test
// then points the two hosts at its own servers before it calls the updater.
class UpdaterEndToEnd : public testing::Test {
protected:
    UpdaterEndToEnd()
    {
        settings.public_key = signer.public_key();
        settings.transfer.trust = vl::core::net::TrustStore::from_pem(ca.cert_pem());
        // Short timeouts keep a server that stays silent from holding up the test run.
        settings.transfer.connect_timeout = 2s;
        settings.transfer.receive_timeout = 2s;
        settings.transfer.send_timeout = 2s;
    }

    // The size is a separate argument from the payload so that a test can declare none (0) or a
    // wrong one and still get a valid signature over it.
    ReleaseManifest signed_manifest(const std::string& version, const std::string& url, const std::string& payload,
                                    uint64_t size_bytes)
    {
        ReleaseManifest m;
        m.version = version;
        m.url = url;
        m.sha256 = sha256_hex(payload);
        m.size_bytes = size_bytes;
        m.notes = "Notas";
        // Signing comes last because the signed message is built from the fields set above; a
        // field assigned after this line would not be the one that was signed.
        m.signature = vl::test::base64_url(signer.sign_raw(vl::core::manifest_signed_message(m)));
        return m;
    }

    // Good for checks alone: the url leads to no server of the test, since check_for_update reads
    // the manifest and these tests never stage from it. The size 3 is the length of "exe".
    std::string manifest_response(const std::string& version)
    {
        return ok_response(manifest_json(signed_manifest(version, "https://127.0.0.1/x", "exe", 3)));
    }

    static std::string host(const TlsServer& server) { return "127.0.0.1:" + std::to_string(server.port()); }
    // Has to equal the address the updater builds from release_host, because
    // TheEnvironmentUrlComesFirst relies on the two being recognised as the same.
    static std::string manifest_url(const TlsServer& server) { return "https://" + host(server) + "/studio/latest.json"; }

    vl::test::UpdateSigner signer;
    // Declared before identity, whose initialiser calls ca.issue; members are built in order of
    // declaration.
    vl::test::TestCa ca;
    vl::test::TlsIdentity identity = ca.issue({"127.0.0.1"});
    vl::core::UpdaterSettings settings;
    // Clears the override for the whole test, so a variable set on the developer's machine can't
    // redirect the check. A ScopedEnv inside a test restores this unset state when its block ends.
    ScopedEnv no_override {vl::core::update_constants::url_variable, nullptr};
};

TEST_F(UpdaterEndToEnd, ABadSignatureOnTheReleaseHostFallsBackToTheFileHost)
{
    ReleaseManifest forged = signed_manifest("9.0.0", "https://127.0.0.1/x", "exe", 3);
    // Changed after signing, so the signature still belongs to the first url. Version 9.0.0 is
    // higher than the fallback's 1.0.10, so a wrongly accepted manifest would show up in the
    // result.
    forged.url = "https://127.0.0.1/otro";
    TlsServer release(identity, {reply(ok_response(manifest_json(forged)))});
    TlsServer fallback(identity, {reply(manifest_response("1.0.10"))});
    settings.release_host = host(release);
    settings.fallback_host = host(fallback);
    auto check = vl::core::check_for_update("1.0.3", settings);
    ASSERT_TRUE(check) << check.error().chain();
    ASSERT_EQ(check->kind, UpdateCheck::Kind::Available);
    EXPECT_EQ(check->manifest.version, "1.0.10");
    release.stop();
    fallback.stop();
    ASSERT_EQ(release.connections().size(), 1u);
    EXPECT_TRUE(release.connections()[0].received.starts_with("GET /studio/latest.json HTTP/1.1\r\n"));
    EXPECT_EQ(fallback.connections().size(), 1u);
}

TEST_F(UpdaterEndToEnd, OnlyANewerVersionIsAvailable)
{
    struct Case {
        const char* version;
        UpdateCheck::Kind kind;
    };
    // 1.0.10 against 1.0.3 needs a numeric comparison: as text "1.0.10" sorts first and would look
    // older. " v1.0.2 " shows that surrounding blanks and a leading v don't stop a version from
    // being read.
    const Case cases[] = {
        {"1.0.3", UpdateCheck::Kind::UpToDate},
        {" v1.0.2 ", UpdateCheck::Kind::UpToDate},
        {"1.0.10", UpdateCheck::Kind::Available},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        TlsServer release(identity, {reply(manifest_response(c.version))});
        settings.release_host = host(release);
        settings.fallback_host = "127.0.0.1:1"; // never reached: a valid manifest ends the search
        auto check = vl::core::check_for_update("1.0.3", settings);
        ASSERT_TRUE(check) << check.error().chain();
        EXPECT_EQ(check->kind, c.kind);
        if (c.kind == UpdateCheck::Kind::UpToDate) {
            EXPECT_EQ(check->current_version, "1.0.3");
            // The latest version is reported as the manifest wrote it, so " v1.0.2 " keeps its
            // blanks and its v.
            EXPECT_EQ(check->latest_version, c.version);
        }
    }
}

TEST_F(UpdaterEndToEnd, TheEnvironmentUrlComesFirst)
{
    // Three replies for each built-in host, one for each of the three blocks below that fail; the
    // fourth block is answered by `own` alone.
    TlsServer release(identity, {reply("HTTP/1.1 404 Not Found\r\n\r\n"), reply("HTTP/1.1 404 Not Found\r\n\r\n"),
                                 reply("HTTP/1.1 404 Not Found\r\n\r\n")});
    TlsServer fallback(identity, {reply("HTTP/1.1 503 Busy\r\n\r\n"), reply("HTTP/1.1 503 Busy\r\n\r\n"),
                                  reply("HTTP/1.1 503 Busy\r\n\r\n")});
    TlsServer own(identity, {reply(manifest_response("2.0.0"))});
    settings.release_host = host(release);
    settings.fallback_host = host(fallback);
    // When all addresses fail, the error is that of the last one tried: the fallback's 503, not
    // the release host's 404 or the reason the environment address failed.
    const std::string fallback_error = "Servidor de actualizaciones respondio HTTP 503";
    {
        // The release host's own URL: tried once, not twice.
        ScopedEnv env(vl::core::update_constants::url_variable, (" " + manifest_url(release) + "\n").c_str());
        // The blank and the newline around the value must be trimmed before the addresses are
        // compared. Otherwise the release host would be asked twice here and its count at the end
        // would not be 3.
        auto check = vl::core::check_for_update("1.0.3", settings);
        ASSERT_FALSE(check);
        EXPECT_EQ(check.error().chain(), fallback_error);
    }
    {
        // A plain http address fails on its own; the built-in hosts are still tried.
        ScopedEnv env(vl::core::update_constants::url_variable, "http://127.0.0.1/latest.json");
        auto check = vl::core::check_for_update("1.0.3", settings);
        ASSERT_FALSE(check);
        EXPECT_EQ(check.error().chain(), fallback_error);
    }
    {
        // Not valid UTF-8: ignored.
        ScopedEnv env(vl::core::update_constants::url_variable, "https://127.0.0.1:1/\xFF");
        // The byte 0xFF never occurs in UTF-8, so the variable counts as not set rather than as an
        // address that failed.
        EXPECT_EQ(vl::core::manifest_url_from_environment(), std::nullopt);
        auto check = vl::core::check_for_update("1.0.3", settings);
        ASSERT_FALSE(check);
        EXPECT_EQ(check.error().chain(), fallback_error);
    }
    {
        ScopedEnv env(vl::core::update_constants::url_variable, manifest_url(own).c_str());
        auto check = vl::core::check_for_update("1.0.3", settings);
        ASSERT_TRUE(check) << check.error().chain();
        EXPECT_EQ(check->manifest.version, "2.0.0");
    }
    release.stop();
    fallback.stop();
    // One request from each of the first three blocks makes 3. A fourth would mean that the valid
    // manifest from `own` did not end the search.
    EXPECT_EQ(release.connections().size(), 3u);
    EXPECT_EQ(fallback.connections().size(), 3u);
}

TEST_F(UpdaterEndToEnd, AManifestOverTheCapOrNotJsonIsPassedOver)
{
    // Declares 262145 bytes, one more than 256 KiB (262144), and sends no body at all.
    TlsServer release(identity, {reply("HTTP/1.1 200 OK\r\nContent-Length: 262145\r\n\r\n")});
    // A repeated key makes the document invalid here, although many JSON parsers would quietly
    // keep one of the two versions.
    TlsServer fallback(identity, {reply(ok_response(R"({"version":"1.0.4","version":"1.0.5"})"))});
    settings.release_host = host(release);
    settings.fallback_host = host(fallback);
    auto check = vl::core::check_for_update("1.0.3", settings);
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error().outermost(), "Manifiesto latest.json con JSON invalido");
}

// Adds an installed program in a temporary folder and a payload to download. The executable's
// content and mode are what the tests compare against after staging.
class UpdaterStaging : public UpdaterEndToEnd {
protected:
    UpdaterStaging()
    {
        std::filesystem::create_directories(dir / "bin");
        vl::test::write_file(executable, "old program");
        // An uncommon mode, so a staged file that has it must have taken it from the executable
        // and not from the process's defaults.
        std::filesystem::permissions(executable, std::filesystem::perms(0751));
        payload.resize(300'000);
        // i * 131 alone repeats every 256 bytes; the xor with i >> 7 makes neighbouring blocks
        // differ. For example, byte 0 is 0 and byte 256 is 0 ^ 2 = 2, so a dropped or swapped
        // block there changes the hash.
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<char>((i * 131) ^ (i >> 7));
    }

    // Hands out pointers to the fixture's own counters, which outlive the stage_update call and
    // can be read after it. They are not reset here, so a test that stages twice clears them
    // itself.
    vl::core::DownloadProgress progress() { return {&downloaded, &total, std::nullopt}; }

    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. A
    // missing path gives 0 because st starts zeroed. stat follows links, so a link reports its
    // target's mode.
    mode_t mode_of(const std::filesystem::path& path)
    {
        struct stat st {};
        ::stat(path.c_str(), &st);
        return st.st_mode & 07777;
    }

    // Comes first because the two paths below are built from it.
    vl::test::TempDir dir;
    std::filesystem::path executable = dir / "bin/vintralume-studio";
    std::filesystem::path staged = dir / "bin/vintralume-studio.exe.new";
    std::string payload;
    std::atomic<uint64_t> downloaded {0}, total {0};
};

TEST_F(UpdaterStaging, DownloadsOnceThenReusesUntilAByteChanges)
{
    // Two replies for three stagings: the second call has to manage without the network.
    TlsServer server(identity, {reply(ok_response(payload)), reply(ok_response(payload))});
    auto manifest = signed_manifest("1.0.4", "https://" + host(server) + "/files/vs", payload, payload.size());

    auto first = vl::core::stage_update(manifest, executable, progress(), settings);
    ASSERT_TRUE(first) << first.error().chain();
    EXPECT_EQ(*first, staged);
    EXPECT_EQ(vl::test::read_file(staged), payload);
    EXPECT_EQ(mode_of(staged), 0751u);
    EXPECT_EQ(downloaded.load(), payload.size());
    EXPECT_EQ(total.load(), payload.size());
    EXPECT_FALSE(std::filesystem::exists(dir / "bin/.zqk-update-probe"));

    // Reused as it is: full progress at once, no request, and the executable's mode again.
    downloaded = 0;
    total = 0;
    // Spoils the mode but not the content, so the check for 0751 below proves that reuse also sets
    // the mode again.
    std::filesystem::permissions(staged, std::filesystem::perms(0600));
    auto second = vl::core::stage_update(manifest, executable, progress(), settings);
    ASSERT_TRUE(second) << second.error().chain();
    EXPECT_EQ(downloaded.load(), payload.size());
    EXPECT_EQ(total.load(), payload.size());
    EXPECT_EQ(mode_of(staged), 0751u);
    EXPECT_EQ(server.connections().size(), 1u);

    std::string altered = payload;
    // Flips one bit and keeps the length, so a size comparison would miss it and the hash has to
    // be computed over the file.
    altered[1234] ^= 1;
    vl::test::write_file(staged, altered);
    auto third = vl::core::stage_update(manifest, executable, progress(), settings);
    ASSERT_TRUE(third) << third.error().chain();
    EXPECT_EQ(vl::test::read_file(staged), payload);
    server.stop();
    ASSERT_EQ(server.connections().size(), 2u);
    EXPECT_TRUE(server.connections()[1].received.starts_with("GET /files/vs HTTP/1.1\r\n"));
}

TEST_F(UpdaterStaging, WithoutADeclaredSizeTheTotalComesFromTheServer)
{
    TlsServer server(identity, {reply(ok_response(payload))});
    // Size 0 means the manifest declares none: it must not be compared with the 300000 bytes
    // received, and the total comes from the response.
    auto manifest = signed_manifest("1.0.4", "https://" + host(server) + "/vs", payload, 0);
    auto staged_path = vl::core::stage_update(manifest, executable, progress(), settings);
    ASSERT_TRUE(staged_path) << staged_path.error().chain();
    EXPECT_EQ(total.load(), payload.size());
}

TEST_F(UpdaterStaging, FailedDownloadsLeaveNoStagedFile)
{
    struct Case {
        const char* what;
        std::string served;      // what the server answers
        std::string promised;    // the bytes the manifest describes
        int64_t size_delta;      // added to the promised size
        bool forge;              // signature no longer matches
        std::string error;       // the whole chain; "{}"s filled below
        size_t connections;
    };
    // Same length as the payload, so the size matches and the hash is what fails.
    const std::string other(payload.size(), 'x');
    // The served answer and the promised bytes vary separately, so each row fails for one reason.
    // "other size" promises 300001 bytes and gets 300000; "cut short" announces 1000 in its header
    // and delivers 600, and is reported in those numbers, not the manifest's. The bad signature
    // expects 0 connections because it is checked before any request.
    const Case cases[] = {
        {"other bytes", ok_response(other), payload, 0, false,
         fmt::format("SHA-256 no coincide (descarga corrupta o alterada). Esperado {}, recibido {}",
                     sha256_hex(payload).substr(0, 12), sha256_hex(other).substr(0, 12)),
         1},
        {"other size", ok_response(payload), payload, 1, false,
         fmt::format("Tamaño descargado ({} bytes) no coincide con manifiesto ({} bytes)", payload.size(),
                     payload.size() + 1),
         1},
        {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + payload.substr(0, 600), payload, 0, false,
         "Descarga incompleta (600 de 1000 bytes)", 1},
        {"bad signature", ok_response(payload), payload, 0, true,
         "Firma digital invalida en latest.json (actualizacion rechazada)", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TlsServer server(identity, {reply(c.served)});
        // The sum is done in signed arithmetic so that a negative delta would work too.
        auto manifest = signed_manifest("1.0.4", "https://" + host(server) + "/vs", c.promised,
                                        static_cast<uint64_t>(static_cast<int64_t>(c.promised.size()) + c.size_delta));
        if (c.forge)
            manifest.version = "1.0.5";
        auto result = vl::core::stage_update(manifest, executable, progress(), settings);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().chain(), c.error);
        EXPECT_FALSE(std::filesystem::exists(staged));
        // A failed update must leave the installed program as it was.
        EXPECT_EQ(vl::test::read_file(executable), "old program");
        server.stop();
        EXPECT_EQ(server.connections().size(), c.connections);
    }
}

TEST_F(UpdaterStaging, AnUnwritableFolderIsFoundBeforeAnyByte)
{
    // Root may write anywhere, so the folder is made unusable instead: its path runs through a file.
    vl::test::write_file(dir / "plain", "not a folder");
    auto blocked = dir / "plain/vintralume-studio";
    // Ready to answer, so the count of 0 below shows that the folder was tested first and not that
    // the server was unreachable.
    TlsServer server(identity, {reply(ok_response(payload))});
    auto manifest = signed_manifest("1.0.4", "https://" + host(server) + "/vs", payload, payload.size());
    auto result = vl::core::stage_update(manifest, blocked, progress(), settings);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().outermost(),
              "Sin permisos de escritura en " + (dir / "plain").string() +
                  ". Mueve vintralume-studio.exe a tu carpeta de usuario o descarga la nueva version manualmente.");
    EXPECT_EQ(result.error().messages().size(), 2u); // the system's reason follows
    EXPECT_FALSE(std::filesystem::exists(dir / "plain/vintralume-studio.exe.new"));
    server.stop();
    EXPECT_EQ(server.connections().size(), 0u);

    // A bare file name has no folder part, so there is no place to stage in. The server is already
    // stopped, but the call fails before it would need one.
    auto no_folder = vl::core::stage_update(manifest, "vintralume-studio", progress(), settings);
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().chain(), "Carpeta del ejecutable no valida");
}

// Names beside the executable that someone else could plant: the updater's own files are
// created exclusively, so a link there never lets a byte reach its target.
TEST_F(UpdaterStaging, LinksPlantedAtTheUpdaterNamesAreNeverFollowed)
{
    const auto victim = dir / "victim";
    vl::test::write_file(victim, "victim");
    // Differs from the executable's 0751, so a chmod that went through a link would be noticed as
    // well as a write.
    std::filesystem::permissions(victim, std::filesystem::perms(0640));
    auto victim_untouched = [&] { return vl::test::read_file(victim) == "victim" && mode_of(victim) == 0640u; };

    std::filesystem::create_symlink(victim, dir / "bin/.zqk-update-probe");
    std::filesystem::create_symlink(victim, staged);
    {
        TlsServer server(identity, {reply(ok_response(payload))});
        auto manifest = signed_manifest("1.0.4", "https://" + host(server) + "/vs", payload, payload.size());
        auto result = vl::core::stage_update(manifest, executable, progress(), settings);
        ASSERT_TRUE(result) << result.error().chain();
        EXPECT_TRUE(victim_untouched());
        EXPECT_FALSE(std::filesystem::is_symlink(staged));
        EXPECT_EQ(vl::test::read_file(staged), payload);
        // The link at the probe name is still there: the updater neither follows nor removes an
        // entry it did not create, and staging succeeds all the same.
        EXPECT_TRUE(std::filesystem::is_symlink(dir / "bin/.zqk-update-probe"));
    }

    // A loop re-planting the link while the download runs.
    std::filesystem::remove(staged);
    std::atomic<bool> stop {false};
    // Results of unlink and symlink are ignored because either can lose the race against the
    // staging; the loop just tries again.
    std::thread planter([&] {
        while (!stop.load()) {
            ::unlink(staged.c_str());
            ::symlink(victim.c_str(), staged.c_str());
        }
    });
    TlsServer server(identity, {reply(ok_response(payload))});
    auto manifest = signed_manifest("1.0.4", "https://" + host(server) + "/vs", payload, payload.size());
    auto result = vl::core::stage_update(manifest, executable, progress(), settings);
    // Stop and join come before any check, because join would not return without the flag and a
    // thread still joinable at its destruction ends the program.
    stop = true;
    planter.join();
    // What lies at the staged name now depends on who acted last, so the test checks the result,
    // the victim and leftover names, but not that file's content.
    EXPECT_TRUE(result) << result.error().chain();
    EXPECT_TRUE(victim_untouched());
    // Nothing of ours is left under another name.
    for (const auto& entry : std::filesystem::directory_iterator(dir / "bin"))
        EXPECT_FALSE(entry.path().filename().string().starts_with("vintralume-studio.exe.new.")) << entry.path();
}

// A FIFO where the staged file would be is neither read nor waited on: it is replaced.
TEST_F(UpdaterStaging, AFifoAtTheStagedNameIsReplacedWithoutBlocking)
{
    ASSERT_EQ(::mkfifo(staged.c_str(), 0600), 0);
    TlsServer server(identity, {reply(ok_response(payload))});
    auto manifest = signed_manifest("1.0.4", "https://" + host(server) + "/vs", payload, payload.size());
    // Runs on another thread because opening a FIFO for reading normally blocks until a writer
    // comes; that way a hang can be timed.
    auto staging = std::async(std::launch::async, [&] { return vl::core::stage_update(manifest, executable, progress(), settings); });
    if (staging.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        // Unblock the worker so the test can end, then report the hang.
        int unblock = ::open(staged.c_str(), O_WRONLY | O_NONBLOCK);
        if (unblock >= 0)
            ::close(unblock);
        FAIL() << "stage_update blocked on the FIFO";
    }
    auto result = staging.get();
    ASSERT_TRUE(result) << result.error().chain();
    // symlink_status doesn't follow links, so a link to a regular file would not pass.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(staged)));
    EXPECT_EQ(vl::test::read_file(staged), payload);
}

} // namespace
