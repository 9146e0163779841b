// The SPNEGO token codec of Negotiate (RFC 4178 in DER): the client's
// NegTokenInit inside the GSS-API initial-context framing is taken apart for
// its Kerberos token, and a Kerberos answer is wrapped in a NegTokenTarg.
// Pure functions over bytes: nothing here talks to GSS-API.
#pragma once

#include <string>
#include <string_view>

// Why a DER element could not be read; added to a parse step's code.
enum DerError {
    DER_TRUNCATED = 1,   // the element runs past its container
    DER_WRONG_TAG = 2,   // another element stands where this one belongs
    DER_BAD_LENGTH = 3,  // a length form DER does not allow, or too long
    DER_MISSING = 4,     // a required element or identifier is absent
};

// Codes of parseNegTokenInit: 0 the mechanism token is in `mech_token`;
// 10 no bytes; 100 + DerError not a SPNEGO token at all (the bytes may be a
// raw GSS token); 200 + DerError the token type cannot be read; 300 not a
// NegTokenInit; 400 + DerError neither Kerberos identifier is offered;
// 500 context flags are present; 600 + DerError or 800 + DerError the
// mechanism token cannot be extracted (the element, or its octet string).
int parseNegTokenInit(std::string_view token, std::string &mech_token);

// Codes of makeNegTokenTarg: 0 `out` holds a NegTokenTarg (accept-completed,
// the legacy Kerberos identifier, `token` as the response token); 10 no
// token.
int makeNegTokenTarg(std::string_view token, std::string &out);

// Whether a parse code means that the bytes are no SPNEGO token at all.
inline bool spnego_not_spnego(int code) {
    return code >= 100 && code < 200;
}
