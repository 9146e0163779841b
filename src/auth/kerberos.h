// Kerberos through GSS-API (MIT) for Negotiate: the acceptor credentials of
// the proxy's HTTP service principal, acquired once at start-up, and one
// acceptance step per client token. A client token is SPNEGO
// (auth/spnego.h) or a raw GSS token. gss_accept_sec_context runs on the
// offload pool (kind Auth), never on an event loop, serialised by one mutex
// taken on the offload thread only.
#pragma once

#include <gssapi/gssapi.h>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

// Longest Base64 token text taken from a client (64 KiB).
constexpr size_t NEGOTIATE_TOKEN_MAX = 65536;

// Set once the acceptor credentials were acquired.
extern std::atomic<bool> kerberos_ready;

// Start-up: names the service principal (-K, "GSS_C_NO_NAME" for any key of
// the keytab, else HTTP@ the canonical host name) and acquires the
// credentials. Returns 0, or -1 (logged) when Kerberos stays off.
int setup_gss_service_name();
// Returns 407 when the credentials were acquired, 500 when not (logged).
int Acquire_Server_Credentials();
// Releases the credentials and the name (shutdown, tests).
void kerberos_release();
// The canonical name of this host, or nothing (logged).
std::optional<std::string> gethost_name();
// 0 when `major` is no error; otherwise logs the GSS status texts and
// returns 1.
int check_gss_err(OM_uint32 major, OM_uint32 minor, const char *function, int line);

// One handshake's acceptor: its context lives until the object goes, so a
// continuation can take the client's next token.
class GSS_AUTH {
  public:
    GSS_AUTH() = default;
    ~GSS_AUTH() { cleanup(); }
    GSS_AUTH(const GSS_AUTH &) = delete;
    GSS_AUTH &operator=(const GSS_AUTH &) = delete;

    // Decodes a client's Base64 token into the GSS input: the Kerberos token
    // of a SPNEGO NegTokenInit, or the bytes as they are when they are no
    // SPNEGO token. Returns 0, or -1 (logged) for text over
    // NEGOTIATE_TOKEN_MAX, bad Base64, or a SPNEGO token without Kerberos.
    int base64_to_input_token(std::string_view text);
    // One acceptance step. Returns 200 (`display_name` holds the user), 407
    // (`output` holds the Base64 token to send back), 500 for an internal
    // failure, -1 for a GSS error (logged).
    int validate_security_credentials();
    // Releases the context and the buffers.
    void cleanup();

    std::string output;        // Base64 of the token for the client, or ""
    std::string display_name;  // the authenticated principal
    bool spnego = false;       // the input came wrapped in SPNEGO
    int ntlm_type = 0;         // an NTLMSSP message's type, 0 when not one

  private:
    std::string input;  // the GSS input token
    gss_ctx_id_t context = GSS_C_NO_CONTEXT;
};
