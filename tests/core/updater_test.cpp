/*
 * Checks the updater's building blocks one at a time: reading an https address, resolving a
 * redirect, listing the manifest addresses to try, reading a manifest, naming the files of an
 * update and hashing a file while it is written. Most cases are tables of literal inputs with
 * exact results, error texts included, so rewording a message means changing it here too. No
 * connection is opened, and only the hashing test touches the disk, inside a temporary directory.
 */
#include "core/updater.hpp"

#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

namespace {

using vl::core::HttpsUrl;

TEST(ParseHttpsUrl, Table)
{
    struct Case {
        const char* url;
        HttpsUrl parsed;
    };
    // Space around the address is trimmed and a missing path becomes "/". A port that cannot be
    // read does not fail the parse: "abc", an empty port and 65536, one more than 16 bits can
    // hold, fall back to 443, while "+8443" reads as 8443. An IPv6 host keeps its brackets.
    const Case cases[] = {
        {"https://h.example", {"h.example", 443, "/"}},
        {" https://h.example/a/b?x=1&y=2\n", {"h.example", 443, "/a/b?x=1&y=2"}},
        {"https://h.example:8443/x", {"h.example", 8443, "/x"}},
        {"https://h.example:+8443/x", {"h.example", 8443, "/x"}},
        {"https://h.example:abc/x", {"h.example", 443, "/x"}},
        {"https://h.example:65536/x", {"h.example", 443, "/x"}},
        {"https://h.example:/x", {"h.example", 443, "/x"}},
        {"https://[::1]:9443/x", {"[::1]", 9443, "/x"}},
    };
    for (const auto& c : cases) {
        auto parsed = vl::core::parse_https_url(c.url);
        ASSERT_TRUE(parsed) << c.url << ": " << parsed.error().chain();
        EXPECT_EQ(*parsed, c.parsed) << c.url;
    }
    struct Bad {
        const char* url;
        const char* error;
    };
    // The scheme matches in lower case only, and an empty host is refused even when a port follows
    // it. A space, line feed or DEL inside the address is refused, not escaped: a line feed copied
    // into a request would end the line and start a header.
    const Bad bad[] = {
        {"http://h.example/", "Solo se permiten URLs https:// (recibido: http://h.example/)"},
        {"HTTPS://h.example/", "Solo se permiten URLs https:// (recibido: HTTPS://h.example/)"},
        {"https:///x", "Host vacio en URL: https:///x"},
        {"https://:443/x", "Host vacio en URL: https://:443/x"},
        {"https://h.example/a\nX-Injected: 1", "URL con caracteres no permitidos: https://h.example/a\nX-Injected: 1"},
        {"https://h.example/a b", "URL con caracteres no permitidos: https://h.example/a b"},
        {"https://h.example/\x7F", "URL con caracteres no permitidos: https://h.example/\x7F"},
    };
    for (const auto& b : bad) {
        auto parsed = vl::core::parse_https_url(b.url);
        ASSERT_FALSE(parsed) << b.url;
        EXPECT_EQ(parsed.error().outermost(), b.error);
    }
}

TEST(ResolveRedirect, AbsoluteHttpsOrRootRelative)
{
    struct Case {
        const char* current;
        const char* location;
        const char* next;
    };
    // A relative location replaces the whole path: "sibling" seen from /deep/path/file gives
    // /sibling, not /deep/path/sibling. The origin is kept, with port 8443 written out and 443
    // left off. An empty location leads to the root.
    const Case cases[] = {
        {"https://a.example/deep/path/file", "https://b.example/x", "https://b.example/x"},
        {"https://a.example/deep/path/file", "/root/x", "https://a.example/root/x"},
        {"https://a.example/deep/path/file", "sibling", "https://a.example/sibling"},
        {"https://a.example:8443/deep/", " other ", "https://a.example:8443/other"},
        {"https://a.example:443/deep/", "", "https://a.example/"},
    };
    for (const auto& c : cases) {
        auto next = vl::core::resolve_redirect(c.current, c.location);
        ASSERT_TRUE(next) << c.location;
        EXPECT_EQ(*next, c.next);
    }
    auto insecure = vl::core::resolve_redirect("https://a.example/", "http://a.example/x");
    ASSERT_FALSE(insecure);
    EXPECT_EQ(insecure.error().outermost(), "Redireccion insegura a HTTP rechazada");
}

TEST(ManifestUrls, OverrideFirstWithoutRepeats)
{
    vl::core::UpdaterSettings settings;
    settings.release_host = "rel.example";
    settings.fallback_host = "files.example";
    const std::string release = "https://rel.example/studio/latest.json";
    const std::string fallback = "https://files.example/studio/latest.json";
    using List = std::vector<std::string>;
    EXPECT_EQ(vl::core::manifest_urls(settings, std::nullopt), (List {release, fallback}));
    EXPECT_EQ(vl::core::manifest_urls(settings, std::string("  \t")), (List {release, fallback}));
    // The override is trimmed before it is compared, so this one equals the release address and
    // the list stays at two entries. A blank override, as in the line above, counts as none.
    EXPECT_EQ(vl::core::manifest_urls(settings, " " + release + "\n"), (List {release, fallback}));
    EXPECT_EQ(vl::core::manifest_urls(settings, std::string("https://x/y")), (List {"https://x/y", release, fallback}));
    settings.fallback_host = "rel.example";
    EXPECT_EQ(vl::core::manifest_urls(settings, std::nullopt), (List {release}));
}

TEST(ManifestJson, StrictReading)
{
    // size_bytes and notes may be absent and then read as 0 and empty. An unknown key is skipped,
    // even with a nested object as its value.
    const std::string good = R"({"version":"1.0.4","url":"https://h/x","sha256":"ab","signature":"s","extra":{"a":1}})";
    auto manifest = vl::core::parse_manifest_json(good);
    ASSERT_TRUE(manifest) << manifest.error().chain();
    EXPECT_EQ(manifest->size_bytes, 0u);
    EXPECT_EQ(manifest->notes, "");
    // The reader's other form: the fields in declaration order; unknown keys may repeat.
    auto listed = vl::core::parse_manifest_json(R"(["1.0.4","https://h/x","ab",12,"n","p","s"])");
    ASSERT_TRUE(listed) << listed.error().chain();
    EXPECT_EQ(*listed, (vl::core::ReleaseManifest {"1.0.4", "https://h/x", "ab", 12, "n", "p", "s"}));
    // 18446744073709551615 is 2^64 - 1, the largest size a 64-bit field holds. The last invalid
    // text below is one more and must fail instead of wrapping to 0.
    EXPECT_TRUE(vl::core::parse_manifest_json(
        R"({"x":1,"x":2,"version":"1","url":"u","sha256":"s","signature":"g","size_bytes":18446744073709551615})"));
    // Each text breaks one rule. A key that may be absent still may not be null, and strings and
    // numbers are not converted into each other. Text after the closing brace and a byte order
    // mark before the opening one are refused too.
    const char* invalid[] = {
        R"({"version":"1","version":"2","url":"u","sha256":"s","signature":"g"})",
        R"({"version":1,"url":"u","sha256":"s","signature":"g"})",
        R"({"url":"u","sha256":"s","signature":"g"})",
        R"({"version":"1","url":"u","sha256":"s","signature":"g","size_bytes":-1})",
        R"({"version":"1","url":"u","sha256":"s","signature":"g","size_bytes":1.5})",
        R"({"version":"1","url":"u","sha256":"s","signature":"g"} x)",
        "\xEF\xBB\xBF{\"version\":\"1\",\"url\":\"u\",\"sha256\":\"s\",\"signature\":\"g\"}",
        R"(["1","u","s"])",
        R"({"version":"1","url":"u","sha256":"s","signature":"g","notes":null})",
        R"({"version":"1","url":"u","sha256":"s","signature":"g","size_bytes":null})",
        R"({"version":"1","url":"u","sha256":"s","signature":"g","size_bytes":"12"})",
        R"({"version":"1","url":"u","sha256":"s","signature":"g","size_bytes":18446744073709551616})",
    };
    for (const char* text : invalid)
        EXPECT_FALSE(vl::core::parse_manifest_json(text)) << text;
}

TEST(UpdateFiles, StagedAndPreviousNamesReplaceTheExtension)
{
    EXPECT_EQ(vl::core::staged_update_path("/opt/v/vintralume-studio"), "/opt/v/vintralume-studio.exe.new");
    EXPECT_EQ(vl::core::previous_executable_path("/opt/v/vintralume-studio"), "/opt/v/vintralume-studio.exe.old");
    // An existing .exe is replaced, not extended, so the name does not become .exe.exe.new.
    EXPECT_EQ(vl::core::staged_update_path("C/vintralume-studio.exe"), "C/vintralume-studio.exe.new");
}

TEST(HashingFileWriter, HashesAndCountsWhatReachesTheFile)
{
    vl::test::TempDir dir;
    auto path = dir / "out.bin";
    std::string content(200'000, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7);
    {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        vl::core::HashingFileWriter writer(fd);
        auto bytes = std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size());
        // Two writes, of 10 and 199,990 bytes, show that the hash and the count carry over from
        // one call to the next.
        ASSERT_TRUE(writer.write(bytes.subspan(0, 10)));
        ASSERT_TRUE(writer.write(bytes.subspan(10)));
        // Comes before sha256_file below, which opens the path itself and so sees only what has
        // reached the file by then.
        auto summary = writer.finish();
        ASSERT_TRUE(summary);
        EXPECT_EQ(summary->bytes, content.size());
        auto digest = vl::core::sha256_file(path);
        ASSERT_TRUE(digest);
        EXPECT_EQ(digest->bytes, content.size());
        EXPECT_EQ(digest->sha256_hex, vl::core::to_hex_lower(summary->digest));
    }
    EXPECT_EQ(vl::test::read_file(path), content);
    auto empty = dir / "empty";
    vl::test::write_file(empty, "");
    EXPECT_EQ(vl::core::sha256_file(empty)->sha256_hex, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    auto missing = vl::core::sha256_file(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().outermost(), "No se pudo abrir archivo para SHA-256: " + (dir / "missing").string());
}

} // namespace
