/*
 * Generates a fresh Ed25519 key through OpenSSL, signs messages with it and spells the raw
 * signature in the text form a manifest carries. A test signs the manifest's message, encodes the
 * result, and hands the public key to the validator.
 */
#pragma once
// A release signer with an Ed25519 key made for one test, and the manifest's Base64 form.

#include "core/update_manifest.hpp"

#include <openssl/evp.h>
#include <string>
#include <string_view>

namespace vl::test {

class UpdateSigner {
public:
    UpdateSigner()
    {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_keygen(ctx, &key_);
        EVP_PKEY_CTX_free(ctx);
        size_t length = public_key_.size();
        EVP_PKEY_get_raw_public_key(key_, public_key_.data(), &length);
    }
    ~UpdateSigner() { EVP_PKEY_free(key_); }
    // The destructor frees the key, so a copy would free it twice.
    UpdateSigner(const UpdateSigner&) = delete;
    UpdateSigner& operator=(const UpdateSigner&) = delete;

    std::string sign_raw(std::string_view message) const
    {
        std::string signature(64, '\0');
        size_t length = signature.size();
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // No digest is named because Ed25519 hashes the message itself; OpenSSL signs it in a
        // single call, without update steps.
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
        EVP_MD_CTX_free(ctx);
        return signature;
    }

    const vl::core::Ed25519PublicKey& public_key() const { return public_key_; }

private:
    EVP_PKEY* key_ = nullptr;
    vl::core::Ed25519PublicKey public_key_ {};
};

// URL-safe Base64 without padding.
inline std::string base64_url(std::string_view bytes)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (unsigned char c : bytes) {
        bits = (bits << 8) | c;
        count += 8;
        while (count >= 6) {
            count -= 6;
            out += alphabet[(bits >> count) & 63];
        }
    }
    // Fills the last character with zero bits, as validation demands. The byte 0x01 gives "A",
    // leaves the bits 01, and these become 16, "Q".
    if (count > 0)
        out += alphabet[(bits << (6 - count)) & 63];
    return out;
}

} // namespace vl::test
