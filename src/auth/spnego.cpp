/*
 * Takes apart a client's SPNEGO initial token and builds the server's reply, using a small DER
 * reader and writer. parseNegTokenInit peels the layers in a fixed order: application-0 framing,
 * the SPNEGO identifier, choice [0], a sequence, mechTypes [0] (checked by offers_kerberos),
 * optional flags [1], then mechToken [2] as an octet string. Each step adds its DerError to a base
 * code, so the result shows where parsing stopped. der_read advances its input view, so
 * back-to-back calls walk sibling elements. makeNegTokenTarg nests der() calls from the inside out
 * to build a [1] NegTokenTarg.
 */
#include "auth/spnego.h"

#include <cstdint>

namespace {

// Identifiers in their DER contents form.
constexpr std::string_view OID_KRB5_LEGACY("\x2a\x86\x48\x82\xf7\x12\x01\x02\x02", 9);
constexpr std::string_view OID_KRB5("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02", 9);
constexpr std::string_view OID_SPNEGO("\x2b\x06\x01\x05\x05\x02", 6);

constexpr uint8_t TAG_APPLICATION_0 = 0x60;  // GSS-API initial-context framing
constexpr uint8_t TAG_OID = 0x06;
constexpr uint8_t TAG_OCTETS = 0x04;
constexpr uint8_t TAG_ENUMERATED = 0x0a;
constexpr uint8_t TAG_SEQUENCE = 0x30;
constexpr uint8_t context_tag(int n) {
    return static_cast<uint8_t>(0xa0 + n);
}

// Reads one element of `tag` from the front of `in`: its contents go to
// `contents` and `in` moves past it. Lengths take the DER short form or a
// long form of up to four bytes, never the indefinite one.
int der_read(std::string_view &in, uint8_t tag, std::string_view &contents) {
    // Two bytes are the least any element takes: its tag and a short-form length.
    if (in.size() < 2) return DER_TRUNCATED;
    if (static_cast<uint8_t>(in[0]) != tag) return DER_WRONG_TAG;
    size_t at = 1;
    size_t length = static_cast<uint8_t>(in[at++]);
    if (length & 0x80) {
        size_t bytes = length & 0x7f;
        // Example: 0x82 0x01 0x00 gives two length bytes and a length of 256.
        if (bytes == 0 || bytes > 4) return DER_BAD_LENGTH;
        if (in.size() < at + bytes) return DER_TRUNCATED;
        length = 0;
        for (size_t i = 0; i < bytes; i++) length = (length << 8) | static_cast<uint8_t>(in[at++]);
        // The shortest form only: a long form below 128, or leading zeros.
        if (length < 0x80 || static_cast<uint8_t>(in[2]) == 0) return DER_BAD_LENGTH;
    }
    // Subtracting `at` first keeps the comparison from overflowing, which at + length could do.
    if (in.size() - at < length) return DER_TRUNCATED;
    contents = in.substr(at, length);
    // Moving past the whole element lets the next call read the following sibling.
    in.remove_prefix(at + length);
    return 0;
}

void der_length(std::string &out, size_t length) {
    // Example: 100 is one byte, 0x64; 300 becomes 0x82 0x01 0x2C.
    if (length < 0x80) {
        out += static_cast<char>(length);
        return;
    }
    std::string bytes;
    // Bytes are prepended, so the result is big-endian with no leading zero bytes.
    for (; length > 0; length >>= 8) bytes.insert(bytes.begin(), static_cast<char>(length & 0xff));
    out += static_cast<char>(0x80 | bytes.size());
    out += bytes;
}

std::string der(uint8_t tag, std::string_view contents) {
    std::string out(1, static_cast<char>(tag));
    der_length(out, contents.size());
    out += contents;
    return out;
}

// Whether the mechanism list offers Kerberos under either identifier.
int offers_kerberos(std::string_view list) {
    // An empty list ends with DER_MISSING. A malformed entry returns its error before any later
    // Kerberos entry is seen.
    while (!list.empty()) {
        std::string_view oid;
        if (int error = der_read(list, TAG_OID, oid)) return error;
        if (oid == OID_KRB5 || oid == OID_KRB5_LEGACY) return 0;
    }
    return DER_MISSING;
}

}  // namespace

int parseNegTokenInit(std::string_view token, std::string &mech_token) {
    if (token.empty()) return 10;
    std::string_view framed = token, inner, oid;
    if (int error = der_read(framed, TAG_APPLICATION_0, inner)) return 100 + error;
    if (int error = der_read(inner, TAG_OID, oid)) return 100 + error;
    if (oid != OID_SPNEGO) return 100 + DER_MISSING;

    // The choice: [0] NegTokenInit; [1] would be a NegTokenTarg.
    if (inner.empty()) return 200 + DER_TRUNCATED;
    // Peeking at the tag lets another context choice return 300 instead of a DER error.
    if (static_cast<uint8_t>(inner[0]) != context_tag(0)) {
        if ((static_cast<uint8_t>(inner[0]) & 0xe0) != 0xa0) return 200 + DER_WRONG_TAG;
        return 300;
    }
    std::string_view choice, fields;
    if (int error = der_read(inner, context_tag(0), choice)) return 200 + error;
    if (int error = der_read(choice, TAG_SEQUENCE, fields)) return 200 + error;

    std::string_view mech_types, mech_list;
    if (int error = der_read(fields, context_tag(0), mech_types)) return 400 + error;
    if (int error = der_read(mech_types, TAG_SEQUENCE, mech_list)) return 400 + error;
    if (int error = offers_kerberos(mech_list)) return 400 + error;

    // Flags, when present, stand between mechTypes and mechToken; their presence alone refuses the
    // token.
    if (!fields.empty() && static_cast<uint8_t>(fields[0]) == context_tag(1)) return 500;

    std::string_view element, octets;
    // With no flags, the next field must be [2]; anything else gives 600 plus its error.
    if (int error = der_read(fields, context_tag(2), element)) return 600 + error;
    if (int error = der_read(element, TAG_OCTETS, octets)) return 800 + error;
    // An empty octet string counts as a missing mechanism token.
    if (octets.empty()) return 800 + DER_MISSING;
    mech_token.assign(octets);
    return 0;
}

int makeNegTokenTarg(std::string_view token, std::string &out) {
    if (token.empty()) return 10;
    constexpr std::string_view ACCEPT_COMPLETED("\x00", 1);
    // Fields are concatenated in tag order [0], [1], [2]. Each der() call computes its own length
    // from the finished inner bytes.
    std::string fields = der(context_tag(0), der(TAG_ENUMERATED, ACCEPT_COMPLETED)) +
                         der(context_tag(1), der(TAG_OID, OID_KRB5_LEGACY)) +
                         der(context_tag(2), der(TAG_OCTETS, token));
    out = der(context_tag(1), der(TAG_SEQUENCE, fields));
    return 0;
}
