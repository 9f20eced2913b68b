// Data protection on Linux: AES-256-GCM with a random 32-byte key per user, kept in a 0600 file
// of the data folder (never beside the settings, so a copied settings folder carries no key).
// Blob: version byte, 12-byte nonce, ciphertext, 16-byte tag; the version byte is authenticated.

#include "platform/data_protection.hpp"

#include "base/file_io.hpp"
#include "base/unique_fd.hpp"
#include "platform/folders.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vl::platform {

namespace {

constexpr size_t key_size = 32;
constexpr size_t nonce_size = 12;
constexpr size_t tag_size = 16;
constexpr uint8_t blob_version = 1;

// Wiped when it goes out of scope.
struct Key {
    std::array<unsigned char, key_size> bytes {};
    ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

class CipherContext {
public:
    CipherContext() : ctx_(EVP_CIPHER_CTX_new()) {}
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx_); }
    CipherContext(const CipherContext&) = delete;
    CipherContext& operator=(const CipherContext&) = delete;
    EVP_CIPHER_CTX* get() const { return ctx_; }

private:
    EVP_CIPHER_CTX* ctx_;
};

Error openssl_error(std::string_view call)
{
    unsigned long code = ERR_get_error();
    char text[256] = "error desconocido";
    if (code != 0)
        ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return Error::library(call, text, static_cast<long>(code));
}

// What a look at the key file found. Bad: present but not usable as our key (not a regular
// file, another user's, wrong size); it is moved aside before a new key is made.
enum class KeyFile { Missing, Bad, Good };

struct KeyLookup {
    KeyFile state = KeyFile::Missing;
    Key key;
};

class LinuxDataProtection final : public DataProtection {
public:
    LinuxDataProtection(std::filesystem::path folder, uid_t owner)
        : folder_(std::move(folder)), key_path_(folder_ / "secret.key"), owner_(owner)
    {
    }

    Result<std::string> protect(std::string_view plain) override
    {
        if (plain.empty())
            return std::string();
        Key key;
        VL_TRY(key_for_protect(key));

        std::string blob(1 + nonce_size + plain.size() + tag_size, '\0');
        auto* out = reinterpret_cast<unsigned char*>(blob.data());
        out[0] = blob_version;
        unsigned char* nonce = out + 1;
        if (RAND_bytes(nonce, nonce_size) != 1)
            return fail(openssl_error("RAND_bytes"));

        CipherContext ctx;
        int length = 0;
        if (!ctx.get() || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1)
            return fail(openssl_error("EVP_EncryptInit_ex"));
        if (EVP_EncryptUpdate(ctx.get(), nullptr, &length, out, 1) != 1)
            return fail(openssl_error("EVP_EncryptUpdate"));
        unsigned char* cipher = nonce + nonce_size;
        if (EVP_EncryptUpdate(ctx.get(), cipher, &length, reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) != 1)
            return fail(openssl_error("EVP_EncryptUpdate"));
        int final_length = 0;
        if (EVP_EncryptFinal_ex(ctx.get(), cipher + length, &final_length) != 1)
            return fail(openssl_error("EVP_EncryptFinal_ex"));
        if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tag_size, cipher + plain.size()) != 1)
            return fail(openssl_error("EVP_CIPHER_CTX_ctrl"));
        return blob;
    }

    Result<std::string> unprotect(std::string_view blob) override
    {
        if (blob.empty())
            return std::string();
        if (blob.size() < 1 + nonce_size + tag_size || static_cast<uint8_t>(blob[0]) != blob_version)
            return fail("El dato protegido tiene un formato desconocido");
        KeyLookup found = VL_TRY(look_up_key());
        if (found.state != KeyFile::Good)
            return fail("No hay una clave de usuario válida para descifrar el dato");

        const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
        const unsigned char* nonce = in + 1;
        const unsigned char* cipher = nonce + nonce_size;
        size_t cipher_size = blob.size() - 1 - nonce_size - tag_size;
        std::string plain(cipher_size, '\0');

        CipherContext ctx;
        int length = 0;
        if (!ctx.get() ||
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, found.key.bytes.data(), nonce) != 1)
            return fail(openssl_error("EVP_DecryptInit_ex"));
        if (EVP_DecryptUpdate(ctx.get(), nullptr, &length, in, 1) != 1)
            return fail(openssl_error("EVP_DecryptUpdate"));
        if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &length, cipher,
                              static_cast<int>(cipher_size)) != 1)
            return fail(openssl_error("EVP_DecryptUpdate"));
        std::array<unsigned char, tag_size> tag {};
        std::copy_n(cipher + cipher_size, tag_size, tag.begin());
        if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tag_size, tag.data()) != 1)
            return fail(openssl_error("EVP_CIPHER_CTX_ctrl"));
        int final_length = 0;
        if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + length, &final_length) !=
            1) {
            ERR_clear_error();
            OPENSSL_cleanse(plain.data(), plain.size());
            return fail("El dato protegido no se puede descifrar con la clave de este usuario");
        }
        return plain;
    }

private:
    // Reads the key file without creating or moving anything. A loose mode on our own regular
    // file is tightened to 0600 before the key is used.
    Result<KeyLookup> look_up_key() const
    {
        KeyLookup found;
        // O_NONBLOCK: a FIFO planted as the key file must not block the window's thread.
        int raw = ::open(key_path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (raw < 0) {
            int error = errno;
            if (error == ENOENT) {
                found.state = KeyFile::Missing;
                return found;
            }
            if (error == ELOOP || error == EACCES || error == ENXIO || error == EISDIR) {
                found.state = KeyFile::Bad;
                return found;
            }
            return fail_os("open", error);
        }
        UniqueFd fd(raw);
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0)
            return fail_os("fstat", errno);
        if (!S_ISREG(st.st_mode) || st.st_uid != owner_ || st.st_size != static_cast<off_t>(key_size)) {
            found.state = KeyFile::Bad;
            return found;
        }
        if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0600) != 0)
            return fail_os("fchmod", errno);
        size_t done = 0;
        while (done < key_size) {
            ssize_t n = ::pread(fd.get(), found.key.bytes.data() + done, key_size - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return fail_os("read", errno);
            if (n == 0) {
                found.state = KeyFile::Bad;
                return found;
            }
            done += static_cast<size_t>(n);
        }
        found.state = KeyFile::Good;
        return found;
    }

    // The key to protect with: the existing one, else a new one (a bad file is moved aside first).
    Status key_for_protect(Key& key) const
    {
        KeyLookup found = VL_TRY(look_up_key());
        if (found.state == KeyFile::Good) {
            key.bytes = found.key.bytes;
            return {};
        }
        VL_TRY(make_private_folders(folder_));
        // Savers in other threads or processes may be here too: one at a time decides.
        UniqueFd lock = VL_TRY(lock_key_folder());
        found = VL_TRY(look_up_key());
        if (found.state == KeyFile::Good) {
            key.bytes = found.key.bytes;
            return {};
        }
        if (found.state == KeyFile::Bad)
            VL_TRY(move_key_aside());
        return publish_new_key(key);
    }

    Result<UniqueFd> lock_key_folder() const
    {
        std::filesystem::path lock_path = key_path_;
        lock_path += ".lock";
        UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!lock)
            return fail_os("open", errno);
        while (::flock(lock.get(), LOCK_EX) != 0)
            if (errno != EINTR)
                return fail_os("flock", errno);
        return lock;
    }

    Status move_key_aside() const
    {
        std::filesystem::path aside = key_path_;
        aside += ".bad";
        if (::rename(key_path_.c_str(), aside.c_str()) != 0 && errno != ENOENT)
            return fail_os("rename", errno);
        return {};
    }

    // A new random key, written whole under a temporary name and linked into place, so that no
    // reader ever sees a partial key; if another writer linked one first, that one is used.
    Status publish_new_key(Key& key) const
    {
        if (RAND_bytes(key.bytes.data(), key_size) != 1)
            return fail(openssl_error("RAND_bytes"));
        TemporaryFile temp = VL_TRY(create_temporary_beside(key_path_));
        struct Unlink {
            const std::filesystem::path& path;
            ~Unlink() { ::unlink(path.c_str()); }
        } remove_temp {temp.path};
        VL_TRY(write_all(temp.fd.get(), std::span<const uint8_t>(key.bytes.data(), key_size)));
        if (temp.fd.close() != 0)
            return fail_os("close", errno);
        if (::link(temp.path.c_str(), key_path_.c_str()) == 0)
            return {};
        int error = errno;
        if (error == EEXIST) {
            KeyLookup winner = VL_TRY(look_up_key());
            if (winner.state == KeyFile::Good) {
                key.bytes = winner.key.bytes;
                return {};
            }
        }
        return fail_os("link", error);
    }

    std::filesystem::path folder_;
    std::filesystem::path key_path_;
    uid_t owner_;
};

} // namespace

std::filesystem::path default_data_folder()
{
    return data_home().value_or(".") / "vintralume" / "studio";
}

std::unique_ptr<DataProtection> make_data_protection(std::filesystem::path folder, uid_t owner)
{
    return std::make_unique<LinuxDataProtection>(std::move(folder), owner);
}

std::unique_ptr<DataProtection> make_data_protection(std::filesystem::path folder)
{
    return make_data_protection(std::move(folder), ::geteuid());
}

DataProtection& default_data_protection()
{
    static const std::unique_ptr<DataProtection> protection = make_data_protection(default_data_folder());
    return *protection;
}

} // namespace vl::platform
