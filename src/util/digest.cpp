/*
 * Hashes text with MD5 through OpenSSL's EVP interface and writes the digest as hex.
 */
#include "util/digest.h"

#include <openssl/evp.h>

std::string md5_string(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        // High nibble first: byte 0xa3 gives "a3".
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0xf];
    }
    return out;
}
