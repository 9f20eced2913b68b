/*
 * Decides whether a release manifest may be used and supplies the text conversions around it.
 * validate_manifest checks the plain fields first, then decodes the signature, tests the public
 * key and verifies the signature over the text from manifest_signed_message. It stops at the first
 * failure, so its error names the earliest problem. The Ed25519 work goes through OpenSSL, whose
 * per-thread error queue is cleared after the verification and the square root.
 */
#include "core/update_manifest.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <charconv>
#include <memory>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

namespace vl::core {

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Returns -1 outside the URL-safe alphabet. That includes '=', '+' and '/', so padded or standard
// base64 is refused by the decoder.
int base64_url_value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '-')
        return 62;
    if (c == '_')
        return 63;
    return -1;
}

// Deleter for the smart pointers, so the early returns in is_valid_ed25519_point release their
// numbers.
struct BnFree {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct BnCtxFree {
    void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn() { return Bn(BN_new()); }

bool verify_ed25519(const Ed25519PublicKey& key, std::span<const uint8_t> signature, std::string_view message)
{
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
    if (!pkey)
        return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // No digest is named because Ed25519 does its own hashing. The result is compared with 1 since
    // OpenSSL reports failures as 0 or as negative values. A null ctx makes ok false, and freeing
    // null is harmless.
    bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
              EVP_DigestVerify(ctx, signature.data(), signature.size(),
                               reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    ERR_clear_error(); // a failed check leaves its reason queued on this thread
    return ok;
}

} // namespace

// Builds the exact bytes the signature covers: tag|version|url|sha256|size. The signer must
// produce the same text, so changing the order, separator or normalisation here invalidates
// existing signatures. Outer whitespace and upper-case hash digits in the manifest make no
// difference.
std::string manifest_signed_message(const ReleaseManifest& manifest)
{
    std::string text(manifest_signature_tag);
    text += '|';
    text += trim_unicode_whitespace(manifest.version);
    text += '|';
    text += trim_unicode_whitespace(manifest.url);
    text += '|';
    text += ascii_lower(trim_unicode_whitespace(manifest.sha256));
    text += '|';
    text += std::to_string(manifest.size_bytes);
    return text;
}

Status validate_manifest(const ReleaseManifest& manifest, const Ed25519PublicKey& public_key)
{
    if (trim_unicode_whitespace(manifest.version).empty())
        return fail("Manifiesto sin version");
    if (!trim_unicode_whitespace(manifest.url).starts_with("https://"))
        return fail("URL de actualizacion rechazada: solo se permite HTTPS");
    std::string sha = ascii_lower(trim_unicode_whitespace(manifest.sha256));
    if (sha.size() != 64 || !std::all_of(sha.begin(), sha.end(), is_hex_digit))
        return fail("SHA-256 invalido en manifiesto");
    // A size equal to the limit still passes.
    if (manifest.size_bytes > MAX_UPDATE_BYTES)
        return fail("Tamaño declarado excede el límite permitido");
    auto signature = decode_base64_url_nopad(trim_unicode_whitespace(manifest.signature));
    if (!signature)
        return fail(std::move(signature.error()).context("Firma de actualizacion con base64 invalido"));
    // 64 bytes correspond to 86 characters without padding: 516 bits, the last 4 of them zero.
    if (signature->size() != 64)
        return fail("Firma Ed25519 de actualizacion malformada");
    // Comes before the verification so that an unusable key gets its own error instead of looking
    // like a bad signature.
    if (!is_valid_ed25519_point(public_key))
        return fail("Clave publica Ed25519 invalida");
    if (!verify_ed25519(public_key, *signature, manifest_signed_message(manifest)))
        return fail("Firma digital invalida en latest.json (actualizacion rechazada)");
    return {};
}

// Never fails: a part that is missing, not purely digits or too large for 64 bits counts as 0.
// "v1.2.3-beta" gives 1.2.3, "1.x.3" gives 1.0.3, "2" gives 2.0.0, and parts after the third are
// ignored.
Version parse_version(std::string_view text)
{
    std::string_view rest = trim_unicode_whitespace(text);
    while (!rest.empty() && (rest.front() == 'v' || rest.front() == 'V'))
        rest.remove_prefix(1);
    // Cuts off a pre-release or build suffix, so versions that differ only there come out equal.
    rest = rest.substr(0, rest.find_first_of("-+"));
    uint64_t parts[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        size_t dot = rest.find('.');
        std::string_view piece = rest.substr(0, dot);
        uint64_t value = 0;
        auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        bool digits_only = !piece.empty() && std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (digits_only && ec == std::errc() && end == piece.data() + piece.size())
            parts[i] = value;
        if (dot == std::string_view::npos)
            break;
        rest.remove_prefix(dot + 1);
    }
    return Version {parts[0], parts[1], parts[2]};
}

std::string to_hex_lower(std::span<const uint8_t> bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

Result<std::vector<uint8_t>> decode_base64_url_nopad(std::string_view text)
{
    // One character beyond a multiple of four carries 6 bits, too few for a byte, so no input
    // encodes to such a length.
    if (text.size() % 4 == 1)
        return fail("longitud base64 imposible (" + std::to_string(text.size()) + " caracteres)");
    std::vector<uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    uint32_t bits = 0;
    int bit_count = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        int value = base64_url_value(text[i]);
        if (value < 0)
            return fail("carácter base64 no permitido en la posición " + std::to_string(i));
        // bits holds the bits not yet written out, at most 6 between rounds. "AQI" has the values
        // 0, 16, 8: the second leaves 12 bits and yields byte 1, the third leaves 10 and yields
        // byte 2.
        bits = (bits << 6) | static_cast<uint32_t>(value);
        bit_count += 6;
        if (bit_count >= 8) {
            bit_count -= 8;
            out.push_back(static_cast<uint8_t>(bits >> bit_count));
            bits &= (1u << bit_count) - 1;
        }
    }
    // Leftover bits must be zero so that each byte sequence has one accepted spelling: "AQ"
    // decodes to the byte 1, while "AR" leaves a 1 over and fails.
    if (bits != 0)
        return fail("bits sobrantes distintos de cero al final del texto base64");
    return out;
}

// Tests whether the key decodes to a point on the curve by solving the curve equation for x^2 and
// looking for a square root modulo p.
bool is_valid_ed25519_point(const Ed25519PublicKey& key)
{
    // y is the little-endian value without the top bit, which holds the sign of x.
    uint8_t big_endian[32];
    // BN_bin2bn reads the most significant byte first, while the key stores it last.
    for (size_t i = 0; i < 32; ++i)
        big_endian[i] = key[31 - i];
    bool x_sign = (big_endian[0] & 0x80) != 0;
    big_endian[0] &= 0x7F;

    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    Bn p = bn(), d = bn(), y = bn(), y2 = bn(), u = bn(), v = bn(), v_inv = bn(), x2 = bn(), x = bn(), one = bn();
    if (!ctx || !p || !d || !y || !y2 || !u || !v || !v_inv || !x2 || !x || !one)
        return false;
    // p = 2^255 - 19; d = -121665 / 121666 mod p.
    BIGNUM* raw_p = p.get();
    BN_set_bit(raw_p, 255);
    BN_sub_word(raw_p, 19);
    BN_one(one.get());
    Bn num = bn(), den = bn();
    BN_set_word(num.get(), 121665);
    // p - 121665 stands for -121665 modulo p, which keeps the numerator positive.
    BN_sub(num.get(), p.get(), num.get());
    BN_set_word(den.get(), 121666);
    BN_mod_inverse(den.get(), den.get(), p.get(), ctx.get());
    BN_mod_mul(d.get(), num.get(), den.get(), p.get(), ctx.get());

    BN_bin2bn(big_endian, 32, y.get());
    // A y of p or more would be a second spelling of a smaller value, so it is refused.
    if (BN_cmp(y.get(), p.get()) >= 0)
        return false;
    // x^2 = (y^2 - 1) / (d y^2 + 1)
    BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
    BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx.get());
    BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
    BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());
    if (!BN_mod_inverse(v_inv.get(), v.get(), p.get(), ctx.get()))
        return false;
    BN_mod_mul(x2.get(), u.get(), v_inv.get(), p.get(), ctx.get());
    // x = 0 has no negative counterpart, so a set sign bit is invalid here. y = 1 reaches this
    // line: it passes with the top bit clear and fails with it set.
    if (BN_is_zero(x2.get()))
        return !x_sign;
    // BN_mod_sqrt checks its answer and fails when x^2 has no square root.
    bool on_curve = BN_mod_sqrt(x.get(), x2.get(), p.get(), ctx.get()) != nullptr;
    // A missing square root leaves an error queued on this thread, which a later OpenSSL call's
    // error check could mistake for its own.
    ERR_clear_error();
    return on_curve;
}

} // namespace vl::core
