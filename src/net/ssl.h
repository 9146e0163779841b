// TLS library set-up and the shared client context used for TLS towards
// origins. The library (OpenSSL 3) locks its own shared state, so the
// thread set-up calls exist only to keep start-up and shutdown symmetric.
#pragma once

#include <openssl/ssl.h>

#include <string>

// Initialises the library and seeds its random generator. Called once by
// config().
void ssl_init();
// Library threading set-up and tear-down; nothing to do with OpenSSL 3.
void SSL_thread_setup();
void SSL_thread_cleanup();

// Adds a CA file trusted on top of the system store (tests, private CAs).
// Applies to contexts made after the call; empty removes it.
void ssl_set_ca_file(const std::string &path);

// The client context: peer verification against the system store plus the
// CA file. Returns a new reference the caller releases with SSL_CTX_free, or
// null when the context cannot be made (logged).
SSL_CTX *ssl_client_context();

// Text of the library's oldest queued error, for log lines; empties the queue.
std::string ssl_error_text();
