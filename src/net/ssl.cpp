/*
 * Sets up the TLS library and keeps one client context, built on first request and shared under a
 * mutex. ssl_set_ca_file drops the cached context so that the next ssl_client_context call builds
 * it again with the new CA file. Each caller holds its own reference, so a dropped context lives
 * on until its connections free it.
 */
#include "net/ssl.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <mutex>

#include "log/log.h"

namespace {

std::mutex context_lock;            // guards the two members below
SSL_CTX *client_context = nullptr;  // rebuilt when the CA file changes
std::string ca_file;

}  // namespace

void ssl_init() {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    SSL_thread_setup();
    // The library seeds itself from the system; this only mixes in more.
    unsigned char seed[1024];
    for (unsigned char &byte : seed) byte = static_cast<unsigned char>(rand() % 255);
    RAND_add(seed, sizeof(seed), 0);
}

void SSL_thread_setup() {}

void SSL_thread_cleanup() {}

void ssl_set_ca_file(const std::string &path) {
    std::lock_guard guard(context_lock);
    ca_file = path;
    if (client_context) SSL_CTX_free(client_context);
    client_context = nullptr;
}

SSL_CTX *ssl_client_context() {
    std::lock_guard guard(context_lock);
    if (!client_context) {
        SSL_CTX *context = SSL_CTX_new(TLS_client_method());
        if (!context) {
            putlog(LOG_ERRORS | LOG_NETWORK, "TLS: cannot create context: %s",
                   ssl_error_text().c_str());
            return nullptr;
        }
        // Refuses peers that offer only TLS 1.0 or 1.1.
        SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
        // With no callback, a chain that fails verification fails the handshake.
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
        if (SSL_CTX_set_default_verify_paths(context) != 1)
            putlog(LOG_ERRORS | LOG_NETWORK, "TLS: cannot load the system trust store: %s",
                   ssl_error_text().c_str());
        if (!ca_file.empty() &&
            SSL_CTX_load_verify_locations(context, ca_file.c_str(), nullptr) != 1)
            putlog(LOG_ERRORS | LOG_NETWORK, "TLS: cannot load CA file %s: %s", ca_file.c_str(),
                   ssl_error_text().c_str());
        // Lets a write return after sending part of the data, and lets a retry pass the same
        // pending bytes from a buffer that has since moved.
        SSL_CTX_set_mode(context,
                         SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        client_context = context;
    }
    // This reference goes to the caller; the cached one stays until ssl_set_ca_file frees it.
    SSL_CTX_up_ref(client_context);
    return client_context;
}

std::string ssl_error_text() {
    unsigned long code = ERR_get_error();
    // Drops the rest of the queue so older errors do not show up in later log lines.
    ERR_clear_error();
    if (code == 0) return "no library error";
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}
