// TLS for the networking tests: a CA and a server certificate made for the
// test, and the server's end of a session over a loopback descriptor whose
// records the test may send whole or in parts.
#pragma once

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <string>

#include "net/socket.h"
#include "net/ssl.h"
#include "support/temp_dir.h"

// A CA and a server certificate for "localhost" and 127.0.0.1 (EC keys,
// valid two days), made with the openssl command; gone with the object.
class TestCertificates {
  public:
    TestCertificates() {
        if (dir.path.empty()) return;
        dir.write("ext.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
        std::string script =
            "cd " + dir.path +
            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
            "-keyout ca.key -out ca.pem -days 2 -subj /CN=qv-test-ca 2>/dev/null"
            " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
            "-keyout server.key -out server.csr -subj /CN=localhost 2>/dev/null"
            " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
            "-out server.pem -days 2 -extfile ext.cnf >/dev/null 2>&1";
        made = system(script.c_str()) == 0;
    }

    std::string ca() const { return dir.path + "/ca.pem"; }
    std::string certificate() const { return dir.path + "/server.pem"; }
    std::string key() const { return dir.path + "/server.key"; }

    TempDir dir;
    bool made = false;
};

// One set of certificates for the whole test program.
inline const TestCertificates &shared_certificates() {
    static const TestCertificates made;
    return made;
}

// The server's end of a TLS session on `fd` (a blocking descriptor the
// object does not own). After the handshake its records are not sent at
// once: record() hands over the bytes of what it wrote, for the test to
// send as it likes, while reads still come from the descriptor.
class TlsServerEnd {
  public:
    TlsServerEnd(int fd, const TestCertificates &certificates) : fd(fd) {
        context = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(context, certificates.certificate().c_str());
        SSL_CTX_use_PrivateKey_file(context, certificates.key().c_str(), SSL_FILETYPE_PEM);
        // No session tickets: the first bytes after the handshake are the
        // test's own records.
        SSL_CTX_set_num_tickets(context, 0);
        session = SSL_new(context);
        SSL_set_fd(session, fd);
        // A read of a record the peer never completes fails instead of
        // holding the test.
        struct timeval limit = {10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    }
    ~TlsServerEnd() {
        SSL_free(session);
        SSL_CTX_free(context);
    }
    TlsServerEnd(const TlsServerEnd &) = delete;
    TlsServerEnd &operator=(const TlsServerEnd &) = delete;

    // Completes the handshake (the client runs its own meanwhile); from
    // then on what the session writes is held back for record().
    bool accept() {
        if (SSL_accept(session) != 1) return false;
        written = BIO_new(BIO_s_mem());
        SSL_set0_wbio(session, written);
        return true;
    }
    // The bytes on the wire of `text` written in one record (up to 16 KiB).
    std::string record(const std::string &text) {
        SSL_write(session, text.data(), static_cast<int>(text.size()));
        return take_written();
    }
    // The bytes of the close alert.
    std::string close_alert() {
        SSL_shutdown(session);
        return take_written();
    }
    // Reads until `count` bytes, the end of the session or `ms` pass
    // without input.
    std::string read(size_t count, int ms) {
        std::string data;
        char block[4096];
        while (data.size() < count) {
            struct pollfd watch = {fd, POLLIN, 0};
            if (SSL_pending(session) == 0 && poll(&watch, 1, ms) != 1) break;
            int got = SSL_read(session, block, sizeof(block));
            if (got <= 0) break;
            data.append(block, static_cast<size_t>(got));
        }
        return data;
    }

    int fd;
    SSL_CTX *context = nullptr;
    SSL *session = nullptr;

  private:
    std::string take_written() {
        char *bytes = nullptr;
        long length = BIO_get_mem_data(written, &bytes);
        std::string taken(bytes, static_cast<size_t>(length));
        (void)BIO_reset(written);
        return taken;
    }
    BIO *written = nullptr;  // owned by the session
};

// Makes `socket` the TLS client of `end` for "localhost", trusting the test
// CA. True when both ends completed the handshake.
inline bool tls_handshake(Socket &socket, TlsServerEnd &end, const TestCertificates &certificates) {
    if (!certificates.made) return false;
    ssl_set_ca_file(certificates.ca());
    auto accepted = std::async(std::launch::async, [&end] { return end.accept(); });
    bool encrypted = socket.Encrypt(1, "localhost", 5) == 1;
    bool ready = accepted.get() && encrypted;
    ssl_set_ca_file("");
    return ready;
}
