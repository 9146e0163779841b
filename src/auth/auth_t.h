// Records and constants of client authentication that the access step and
// the NTLM and Negotiate handshakes share.
#pragma once

#include <string>

// `auth_flags` bit: the connection must authenticate before it is served.
// Survives between the requests of a connection.
constexpr int AUTH_REQUIRED = 0x2;
// `auth_state` once NTLM or Negotiate proved the user for the connection.
constexpr int AUTH_STATE_PROVEN = 2;
// `auth_scheme` values.
constexpr int AUTH_SCHEME_BASIC = 0;
constexpr int AUTH_SCHEME_NTLM = 1;
constexpr int AUTH_SCHEME_NEGOTIATE = 2;

// The outside NTLM authentication service ("ntlmhost", "ntlmport" of the
// access section); an empty host means there is none.
struct NtlmService {
    std::string host;
    int port = 8080;
};
