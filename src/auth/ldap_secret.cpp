/*
 * Seals the service password with AES-256-GCM under a 32-byte key kept in a file, and opens such
 * sealed values again. Encryption makes the key file on first use and reads it on later calls.
 * Each value gets a fresh random nonce. The sealed bytes are nonce, ciphertext and tag, stored as
 * the prefix plus their Base64. Decryption passes unprefixed values through unchanged, and returns
 * a password only when the GCM tag checks out under the key read from the file.
 */
#include "auth/ldap_secret.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "util/base64.h"
#include "util/settings.h"

namespace {

// GCM adds no padding, so the ciphertext is as long as the password: a 10-byte password seals to
// 12 + 10 + 16 = 38 bytes.
constexpr size_t KEY_BYTES = 32;
constexpr size_t NONCE_BYTES = 12;
constexpr size_t TAG_BYTES = 16;
// Longest stored value that is decoded.
constexpr size_t STORED_MAX = 4096;

// The key bytes are wiped when a Key leaves scope, so every return path of the callers clears
// them.
struct Key {
    unsigned char bytes[KEY_BYTES];
    ~Key() { OPENSSL_cleanse(bytes, sizeof(bytes)); }
};

// Takes exactly one read of 32 bytes, then reads one more byte to detect a longer file. A 31-byte
// file, a 33-byte file and a short read are all refused.
bool read_key(const std::string &path, Key &key, std::string &why) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why = "cannot read the key file " + path + ": " + strerror(errno);
        return false;
    }
    ssize_t got = ::read(fd, key.bytes, sizeof(key.bytes));
    char extra;
    bool longer = got == static_cast<ssize_t>(sizeof(key.bytes)) && ::read(fd, &extra, 1) > 0;
    ::close(fd);
    if (got != static_cast<ssize_t>(sizeof(key.bytes)) || longer) {
        why = "the key file " + path + " does not hold a key of 32 bytes";
        return false;
    }
    return true;
}

// Reads the key, making the file with a new random key when there is none.
bool key_for_encryption(const std::string &path, Key &key, std::string &why) {
    // O_EXCL makes creation atomic: when the file already exists (EEXIST), its key is read rather
    // than replaced, so values sealed earlier stay readable.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno != EEXIST) {
            why = "cannot make the key file " + path + ": " + strerror(errno);
            return false;
        }
        return read_key(path, key, why);
    }
    // fsync runs even after a failed write. On any failure the partial file is unlinked, so the
    // next call makes a new key instead of reading a bad one.
    bool made =
        RAND_bytes(key.bytes, sizeof(key.bytes)) == 1 &&
        ::write(fd, key.bytes, sizeof(key.bytes)) == static_cast<ssize_t>(sizeof(key.bytes));
    made = ::fsync(fd) == 0 && made;
    ::close(fd);
    if (!made) {
        ::unlink(path.c_str());
        why = "cannot write the key file " + path;
    }
    return made;
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

// An empty result makes both encryption and decryption refuse with a reason.
std::string ldap_secret_key_path() {
    return configfile.empty() ? std::string() : configfile + ".key";
}

std::optional<std::string> ldap_secret_encrypt_with(const std::string &key_path,
                                                    const std::string &password, std::string &why) {
    if (key_path.empty()) {
        why = "the proxy runs without a configuration file, beside which the key would live";
        return std::nullopt;
    }
    Key key;
    if (!key_for_encryption(key_path, key, why)) return std::nullopt;
    // The random nonce is written into the first 12 bytes and also passed as the IV. The tag goes
    // right after the ciphertext, at offset 12 plus the password length.
    std::string sealed(NONCE_BYTES + password.size() + TAG_BYTES, '\0');
    auto *out = reinterpret_cast<unsigned char *>(sealed.data());
    CipherContext context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int length = 0, last = 0;
    if (RAND_bytes(out, NONCE_BYTES) != 1 || !context ||
        EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes, out) != 1 ||
        EVP_EncryptUpdate(context.get(), out + NONCE_BYTES, &length,
                          reinterpret_cast<const unsigned char *>(password.data()),
                          static_cast<int>(password.size())) != 1 ||
        EVP_EncryptFinal_ex(context.get(), out + NONCE_BYTES + length, &last) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, TAG_BYTES,
                            out + NONCE_BYTES + password.size()) != 1) {
        why = "the encryption failed";
        return std::nullopt;
    }
    return std::string(LDAP_SECRET_PREFIX) + to64frombits(sealed);
}

std::optional<std::string> ldap_secret_decrypt_with(const std::string &key_path,
                                                    const std::string &stored, std::string &why) {
    std::string_view prefix = LDAP_SECRET_PREFIX;
    // A value without the prefix is taken to be the password as written, and needs no key.
    if (stored.compare(0, prefix.size(), prefix) != 0) return stored;
    // The decoded length is capped by STORED_MAX. Fewer than 28 bytes cannot hold a nonce and a
    // tag, while exactly 28 yields an empty password.
    std::optional<std::string> sealed = from64tobits(stored.substr(prefix.size()), STORED_MAX);
    if (!sealed || sealed->size() < NONCE_BYTES + TAG_BYTES) {
        why = "the stored password is damaged";
        return std::nullopt;
    }
    if (key_path.empty()) {
        why = "the proxy runs without a configuration file, beside which the key would live";
        return std::nullopt;
    }
    Key key;
    if (!read_key(key_path, key, why)) return std::nullopt;
    auto *in = reinterpret_cast<unsigned char *>(sealed->data());
    size_t text_bytes = sealed->size() - NONCE_BYTES - TAG_BYTES;
    std::string clear(text_bytes, '\0');
    CipherContext context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int length = 0, last = 0;
    // The expected tag is set before Final, and Final fails on a tag mismatch (another key or
    // altered bytes). The partly decrypted text is wiped before returning.
    if (!context ||
        EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes, in) != 1 ||
        EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char *>(clear.data()), &length,
                          in + NONCE_BYTES, static_cast<int>(text_bytes)) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, TAG_BYTES,
                            in + NONCE_BYTES + text_bytes) != 1 ||
        EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char *>(clear.data()) + length,
                            &last) != 1) {
        OPENSSL_cleanse(clear.data(), clear.size());
        why = "the stored password does not open with the key in " + key_path;
        return std::nullopt;
    }
    return clear;
}

// Both wrappers use the key file beside the configuration file.
std::optional<std::string> ldap_secret_encrypt(const std::string &password, std::string &why) {
    return ldap_secret_encrypt_with(ldap_secret_key_path(), password, why);
}

std::optional<std::string> ldap_secret_decrypt(const std::string &stored, std::string &why) {
    return ldap_secret_decrypt_with(ldap_secret_key_path(), stored, why);
}
