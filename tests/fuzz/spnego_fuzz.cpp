// The Negotiate token path: the SPNEGO NegTokenInit parser on raw bytes, the
// client token decoder (Base64, 64 KiB bound, SPNEGO or raw) on text, and
// the NegTokenTarg builder on the token found.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auth/kerberos.h"
#include "auth/spnego.h"

#define CHECK(condition)           \
    do {                           \
        if (!(condition)) abort(); \
    } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char *>(data), size);
    std::string mech_token;
    int code = parseNegTokenInit(bytes, mech_token);
    if (code == 0) {
        // The token lies inside the input.
        CHECK(!mech_token.empty() && mech_token.size() < size);
        CHECK(bytes.find(mech_token) != std::string_view::npos);
        std::string answer;
        CHECK(makeNegTokenTarg(mech_token, answer) == 0);
        CHECK(answer.size() > mech_token.size() && static_cast<uint8_t>(answer[0]) == 0xa1);
    } else {
        CHECK(code == 10 || (code > 100 && code < 900));
    }

    GSS_AUTH gss;
    int decoded = gss.base64_to_input_token(bytes);
    CHECK(decoded == 0 || decoded == -1);
    if (decoded == 0 && gss.spnego) CHECK(gss.ntlm_type == 0);
    return 0;
}
