/*
 * Checks how a release manifest is turned into its signed message, how it is validated against an
 * Ed25519 key, and how versions and digests are read and written. Rows of the signature table
 * start from one well-formed manifest, change it before or after signing, and compare the
 * outermost error text. A change made before signing tests the field rules, while one made after
 * signing tests what the signature covers. The other tests call the key check, the version parser
 * and the hex writer directly.
 */
#include "core/update_manifest.hpp"

#include "core/update_constants.hpp"

#include "core/update_signer.hpp"

#include <functional>
#include <gtest/gtest.h>

namespace {

using vl::core::ReleaseManifest;

using Signer = vl::test::UpdateSigner;
using vl::test::base64_url;

// Well formed in every field but the signature, which stays empty until a test signs it. A row
// that damages one field therefore has one reason to fail, or shows which check runs before the
// signature is looked at.
ReleaseManifest base_manifest()
{
    ReleaseManifest m;
    m.version = "1.0.4";
    m.url = "https://releases.example/studio/vintralume-studio";
    m.sha256 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    m.size_bytes = 1234;
    m.notes = "Mejoras";
    m.published_at = "2026-12-01";
    return m;
}

TEST(ManifestSignedMessage, TrimsAndLowersTheDigest)
{
    ReleaseManifest m = base_manifest();
    m.version = " 1.0.4\n";
    // The two bytes C2 A0 are a no-break space in UTF-8, so trimming has to know Unicode white
    // space and not just ASCII. The size of 0 still appears in the message, as "0".
    m.url = "\xC2\xA0https://h/x ";
    m.sha256 = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";
    m.size_bytes = 0;
    EXPECT_EQ(vl::core::manifest_signed_message(m),
              "ZQKSU1|1.0.4|https://h/x|0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef|0");
}

TEST(ValidateManifest, SignatureTable)
{
    Signer signer;
    Signer other;
    // Takes a copy and signs its present state. A covered field edited afterwards no longer
    // matches, unless the edit is one that the signed message evens out, such as outer white
    // space.
    auto signed_manifest = [&](ReleaseManifest m) {
        m.signature = base64_url(signer.sign_raw(vl::core::manifest_signed_message(m)));
        return m;
    };
    const std::string ok = "";
    struct Case {
        const char* name;
        std::function<ReleaseManifest()> make;
        std::string error; // outermost text, "" for valid
    };
    // Several failing rows carry no signature at all and still expect the version or digest text,
    // which pins those checks ahead of the signature check.
    const std::vector<Case> cases = {
        {"valid", [&] { return signed_manifest(base_manifest()); }, ok},
        {"upper-case sha256", [&] {
             auto m = base_manifest();
             m.sha256 = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
             return signed_manifest(m);
         }, ok},
        {"version case changed", [&] {
             // Signed as "v1.0.4" and then changed to "V1.0.4": both parse to the same version,
             // but the message keeps the letter case, so the signature fails.
             auto m = base_manifest();
             m.version = "v1.0.4";
             m = signed_manifest(m);
             m.version = "V1.0.4";
             return m;
         }, "Firma digital invalida en latest.json (actualizacion rechazada)"},
        {"white space around covered fields", [&] {
             auto m = signed_manifest(base_manifest());
             m.version = "  1.0.4\t";
             m.url = "\n" + m.url;
             m.signature = " " + m.signature + "\r\n";
             return m;
         }, ok},
        {"notes changed after signing", [&] {
             auto m = signed_manifest(base_manifest());
             m.notes = "otras notas";
             m.published_at = "ayer";
             return m;
         }, ok},
        {"size at the limit", [&] {
             // 157,286,400 is 150 * 1024 * 1024, and the limit itself is still allowed.
             auto m = base_manifest();
             m.size_bytes = 157'286'400;
             return signed_manifest(m);
         }, ok},
        {"size past the limit", [&] {
             auto m = base_manifest();
             m.size_bytes = 157'286'401;
             return signed_manifest(m);
         }, "Tamaño declarado excede el límite permitido"},
        {"http", [&] {
             // "!" is not Base64, so getting the URL error here proves that the URL is checked
             // before the signature is decoded.
             auto m = base_manifest();
             m.url = "http://releases.example/x";
             m.signature = "!";
             return m;
         }, "URL de actualizacion rechazada: solo se permite HTTPS"},
        {"upper-case scheme", [&] {
             auto m = base_manifest();
             m.url = "HTTPS://releases.example/x";
             return signed_manifest(m);
         }, "URL de actualizacion rechazada: solo se permite HTTPS"},
        {"no version", [&] {
             auto m = base_manifest();
             m.version = " \n";
             return m;
         }, "Manifiesto sin version"},
        {"short sha", [&] {
             auto m = base_manifest();
             m.sha256.pop_back();
             return m;
         }, "SHA-256 invalido en manifiesto"},
        {"non-hex sha", [&] {
             auto m = base_manifest();
             m.sha256[5] = 'g';
             return m;
         }, "SHA-256 invalido en manifiesto"},
        {"standard alphabet", [&] {
             // 86 characters is the right length for 64 bytes, so the "+" of the standard alphabet
             // is the only fault; the URL-safe form uses "-".
             auto m = base_manifest();
             m.signature = std::string(85, 'A') + "+";
             return m;
         }, "Firma de actualizacion con base64 invalido"},
        {"slash", [&] {
             auto m = base_manifest();
             m.signature = std::string(85, 'A') + "/";
             return m;
         }, "Firma de actualizacion con base64 invalido"},
        {"padding", [&] {
             auto m = signed_manifest(base_manifest());
             m.signature += "==";
             return m;
         }, "Firma de actualizacion con base64 invalido"},
        {"spare bits", [&] {
             // 86 characters carry 516 bits for 512 bits of signature. "B" has the value 1, which
             // sets one of the four spare bits, so a second spelling of the same bytes is refused.
             auto m = base_manifest();
             m.signature = std::string(85, 'A') + "B";
             return m;
         }, "Firma de actualizacion con base64 invalido"},
        {"66 bytes", [&] {
             // 66 bytes are 528 bits, exactly 88 characters with no spare bits. Decoding succeeds
             // and the length check fails, hence a different text from the Base64 rows.
             auto m = base_manifest();
             m.signature = base64_url(std::string(66, '\x01'));
             EXPECT_EQ(m.signature.size(), 88u);
             return m;
         }, "Firma Ed25519 de actualizacion malformada"},
        {"another key's signature", [&] {
             auto m = base_manifest();
             m.signature = base64_url(other.sign_raw(vl::core::manifest_signed_message(m)));
             return m;
         }, "Firma digital invalida en latest.json (actualizacion rechazada)"},
        {"non-canonical S", [&] {
             auto m = base_manifest();
             std::string raw = signer.sign_raw(vl::core::manifest_signed_message(m));
             // S + L is the same scalar mod L but not canonical; verification must refuse it.
             static const uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                           0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
             // S is the second half of the signature, little-endian like L, so the sum runs
             // upwards from byte 32. If a byte is 0x20, adding 0xed gives 0x10d: 0x0d is stored
             // and 1 is carried. S and L are both below 2^253, so nothing is carried out of the
             // last byte.
             unsigned carry = 0;
             for (int i = 0; i < 32; ++i) {
                 unsigned sum = static_cast<uint8_t>(raw[32 + i]) + L[i] + carry;
                 raw[32 + i] = static_cast<char>(sum & 0xFF);
                 carry = sum >> 8;
             }
             m.signature = base64_url(raw);
             return m;
         }, "Firma digital invalida en latest.json (actualizacion rechazada)"},
    };
    for (const auto& c : cases) {
        auto result = vl::core::validate_manifest(c.make(), signer.public_key());
        if (c.error.empty())
            EXPECT_TRUE(result) << c.name << ": " << result.error().chain();
        else {
            // Has to be an ASSERT, since the next line reads the error, which a result that
            // succeeded does not have.
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error().outermost(), c.error) << c.name;
        }
    }
}

TEST(ValidateManifest, RefusesAKeyThatIsNoCurvePoint)
{
    Signer signer;
    ReleaseManifest m = base_manifest();
    // The signature is genuine, so the key passed below is the only thing wrong.
    m.signature = base64_url(signer.sign_raw(vl::core::manifest_signed_message(m)));
    // y = 2 gives x^2 = 3 / (4d + 1), which has no square root mod p.
    vl::core::Ed25519PublicKey bad {};
    bad[0] = 2;
    EXPECT_FALSE(vl::core::is_valid_ed25519_point(bad));
    auto result = vl::core::validate_manifest(m, bad);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().outermost(), "Clave publica Ed25519 invalida");

    // Little-endian y = 2^255 - 1 with the sign bit clear. That is above the field prime 2^255 -
    // 19, so the encoding is not reduced and must be refused.
    vl::core::Ed25519PublicKey y_too_large;
    y_too_large.fill(0xFF);
    y_too_large[31] = 0x7F;
    EXPECT_FALSE(vl::core::is_valid_ed25519_point(y_too_large));
    vl::core::Ed25519PublicKey identity {};
    identity[0] = 1; // y = 1, x = 0
    EXPECT_TRUE(vl::core::is_valid_ed25519_point(identity));
    identity[31] = 0x80; // x = 0 with the sign bit set
    EXPECT_FALSE(vl::core::is_valid_ed25519_point(identity));
    EXPECT_TRUE(vl::core::is_valid_ed25519_point(signer.public_key()));
    EXPECT_TRUE(vl::core::is_valid_ed25519_point(vl::core::update_constants::public_key));
}

// Parsing has no failure result: a part that is not a number counts as 0 and keeps its place, so
// "1.x.3" is 1.0.3. Missing parts are 0 and a fourth is dropped. 18446744073709551616 is 2^64, one
// too many for 64 bits, and becomes 0, while one less is kept.
TEST(ParseVersion, Table)
{
    struct Case {
        const char* text;
        vl::core::Version version;
    };
    const Case cases[] = {
        {"", {0, 0, 0}},
        {"v1.2", {1, 2, 0}},
        {"1.x.3", {1, 0, 3}},
        {"1.2.3.4", {1, 2, 3}},
        {"  V1.10.0+build7 \n", {1, 10, 0}},
        {"vv2", {2, 0, 0}},
        {"1.2.3-beta.4", {1, 2, 3}},
        {"1. 2.3", {1, 0, 3}},
        {"18446744073709551616.1", {0, 1, 0}},
        {"18446744073709551615", {18446744073709551615u, 0, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vl::core::parse_version(c.text), c.version) << c.text;
    // Compared as text "1.0.10" would sort before "1.0.3"; parts must compare as numbers, 10 > 3.
    // An equal version is not newer.
    auto running = vl::core::parse_version("1.0.3");
    EXPECT_GT(vl::core::parse_version("1.0.10"), running);
    EXPECT_FALSE(vl::core::parse_version("1.0.3") > running);
    EXPECT_FALSE(vl::core::parse_version("1.0.2") > running);
}

TEST(ToHexLower, TwoDigitsPerByte)
{
    const uint8_t bytes[] = {0x00, 0xAB, 0x0F, 0xF0};
    EXPECT_EQ(vl::core::to_hex_lower(bytes), "00ab0ff0");
}

} // namespace
