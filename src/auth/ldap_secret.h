// The service account's password as the "ldap" section stores it:
// "{AES-256-GCM}" followed by the Base64 of a 12-byte nonce, the ciphertext
// and the 16-byte tag, under a random 256-bit key kept in the file
// "<configuration file>.key" (mode 0600, made by the first encryption). A
// slave that takes the section from a master needs a copy of the master's
// key file. A value without the prefix is the password as written.
#pragma once

#include <optional>
#include <string>

constexpr const char *LDAP_SECRET_PREFIX = "{AES-256-GCM}";

// The key file beside the configuration file; empty without one.
std::string ldap_secret_key_path();

// The stored form of `password`, the key file made when missing; nullopt
// with `why` set when there is no key to use.
std::optional<std::string> ldap_secret_encrypt(const std::string &password, std::string &why);

// The password of a stored value: the value itself without the prefix, the
// decrypted text with it; nullopt with `why` set when it cannot be
// decrypted (no key, another key, damaged text).
std::optional<std::string> ldap_secret_decrypt(const std::string &stored, std::string &why);

// The same with an explicit key file (tests).
std::optional<std::string> ldap_secret_encrypt_with(const std::string &key_path,
                                                    const std::string &password, std::string &why);
std::optional<std::string> ldap_secret_decrypt_with(const std::string &key_path,
                                                    const std::string &stored, std::string &why);
