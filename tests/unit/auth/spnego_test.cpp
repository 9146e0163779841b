/*
 * Checks the SPNEGO handling of Negotiate tokens against byte strings built here. der encodes one
 * element, and init composes whole NegTokenInit messages from such elements. Tests build valid
 * tokens plus variants with one part wrong or missing, then assert the code parseNegTokenInit
 * reports for each. They also compare the bytes makeNegTokenTarg produces with an expected
 * encoding, and check how GSS_AUTH decodes each kind of base64 client token.
 */
#include <gtest/gtest.h>

#include <string>

#include "auth/kerberos.h"
#include "auth/spnego.h"
#include "util/base64.h"

namespace {

// Writes tag, length and contents. A length below 128 takes one byte; a larger one takes 0x80 plus
// the count of big-endian length bytes that follow, so 300 gives 0x82 0x01 0x2c.
std::string der(unsigned char tag, const std::string &contents) {
    std::string out(1, static_cast<char>(tag));
    size_t n = contents.size();
    if (n < 0x80) {
        out += static_cast<char>(n);
    } else {
        std::string bytes;
        for (; n > 0; n >>= 8) bytes.insert(bytes.begin(), static_cast<char>(n & 0xff));
        out += static_cast<char>(0x80 | bytes.size());
        out += bytes;
    }
    return out + contents;
}

const std::string SPNEGO("\x2b\x06\x01\x05\x05\x02", 6);
const std::string KRB5("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02", 9);
const std::string KRB5_LEGACY("\x2a\x86\x48\x82\xf7\x12\x01\x02\x02", 9);
const std::string NTLM("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a", 10);

// A NegTokenInit offering `mechanisms`, with `middle` (say, reqFlags)
// before the mechanism token `token`.
std::string init(std::initializer_list<std::string> mechanisms, const std::string &token,
                 const std::string &middle = "") {
    std::string list;
    for (const std::string &oid : mechanisms) list += der(0x06, oid);
    // mechTypes goes in [0], the optional middle fields follow, and the mechToken goes in [2] as
    // an OCTET STRING; all of it sits inside the application-tagged frame that opens with the
    // SPNEGO OID.
    std::string fields = der(0xa0, der(0x30, list)) + middle + der(0xa2, der(0x04, token));
    return der(0x60, der(0x06, SPNEGO) + der(0xa0, der(0x30, fields)));
}

TEST(Spnego, NegTokenInitCodes) {
    const std::string token(300, 'T');  // long-form lengths throughout
    std::string frame_only = der(0x60, der(0x06, SPNEGO));
    std::string targ = der(0x60, der(0x06, SPNEGO) + der(0xa1, der(0x30, "")));
    std::string no_token =
        der(0x60, der(0x06, SPNEGO) + der(0xa0, der(0x30, der(0xa0, der(0x30, der(0x06, KRB5))))));
    std::string not_octets =
        der(0x60, der(0x06, SPNEGO) + der(0xa0, der(0x30, der(0xa0, der(0x30, der(0x06, KRB5))) +
                                                              der(0xa2, der(0x02, "x")))));
    // 0x81 0x05: a long form for a length below 128.
    std::string long_short = init({KRB5}, "abc");
    // Rewrites the outer length byte as 0x81 followed by the same value, a long form DER forbids
    // for lengths below 128.
    long_short.replace(1, 1, std::string("\x81", 1) + long_short[1]);
    // An empty input gives 10. Other failures give a stage value from 100 to 800 plus the DER_*
    // reason where there is one: 100 for the outer frame, 200 when nothing follows its OID, 300
    // for a NegTokenTarg, 400 when no offered mechanism is taken, 500 for a reqFlags field, and
    // 600 or 800 for a missing or non-OCTET STRING mechToken.
    const struct {
        std::string bytes;
        int code;
    } cases[] = {
        {init({KRB5, NTLM}, token), 0},
        {init({NTLM, KRB5_LEGACY}, token), 0},
        {"", 10},
        {"NTLMSSP" + std::string(1, '\0') + "\x01", 100 + DER_WRONG_TAG},
        {init({KRB5}, token).substr(0, 50), 100 + DER_TRUNCATED},
        {der(0x60, der(0x06, KRB5)), 100 + DER_MISSING},
        {long_short, 100 + DER_BAD_LENGTH},
        {frame_only, 200 + DER_TRUNCATED},
        {targ, 300},
        {init({NTLM}, token), 400 + DER_MISSING},
        {init({KRB5}, token, der(0xa1, der(0x03, std::string("\x00\x30", 2)))), 500},
        {no_token, 600 + DER_TRUNCATED},
        {not_octets, 800 + DER_WRONG_TAG},
    };
    for (const auto &c : cases) {
        std::string mech_token;
        EXPECT_EQ(parseNegTokenInit(c.bytes, mech_token), c.code) << c.bytes.size();
        // Either Kerberos OID is accepted, also after NTLM, and on success the 300-byte mechToken
        // comes back whole through its long-form lengths.
        if (c.code == 0) EXPECT_EQ(mech_token, token);
    }
}

TEST(Spnego, NegTokenTargCarriesTheAnswer) {
    // The sizes straddle the one-byte and two-byte length forms at 127 and 128, and 70000 needs
    // three length bytes.
    for (size_t size : {1u, 127u, 128u, 300u, 70000u}) {
        std::string token(size, 'A');
        std::string out;
        ASSERT_EQ(makeNegTokenTarg(token, out), 0);
        // Expected reply: result 0 as an ENUMERATED in [0], the legacy Kerberos OID in [1], and
        // the token as an OCTET STRING in [2].
        std::string fields = der(0xa0, der(0x0a, std::string(1, '\0'))) +
                             der(0xa1, der(0x06, KRB5_LEGACY)) + der(0xa2, der(0x04, token));
        EXPECT_EQ(out, der(0xa1, der(0x30, fields))) << size;
    }
    std::string out;
    // An empty token is refused with 10.
    EXPECT_EQ(makeNegTokenTarg("", out), 10);
}

TEST(Spnego, ClientTokensAreDecodedOrRefused) {
    const std::string ticket(200, 'K');
    std::string ntlm1 = std::string("NTLMSSP\0", 8) + "\x01" + std::string(20, '\0');
    const struct {
        std::string text;
        int result;
        bool spnego;
        int ntlm_type;
    } cases[] = {
        {to64frombits(init({KRB5}, ticket)), 0, true, 0},
        {to64frombits(ticket), 0, false, 0},  // a raw GSS token
        {to64frombits(ntlm1), 0, false, 1},
        {to64frombits(init({NTLM}, ntlm1)), -1, false, 0},
        {"not*base64", -1, false, 0},
        {"", -1, false, 0},
        {std::string(NEGOTIATE_TOKEN_MAX + 4, 'A'), -1, false, 0},
    };
    for (const auto &c : cases) {
        // A new GSS_AUTH for every case keeps spnego and ntlm_type from one token out of the next;
        // only a wrapped Kerberos token sets spnego, and only a bare NTLM type 1 message sets
        // ntlm_type.
        GSS_AUTH gss;
        EXPECT_EQ(gss.base64_to_input_token(c.text), c.result) << c.text.substr(0, 20);
        EXPECT_EQ(gss.spnego, c.spnego);
        EXPECT_EQ(gss.ntlm_type, c.ntlm_type);
    }
}

}  // namespace
