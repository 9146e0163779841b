/*
 * Two base64 codecs share one alphabet table. to64frombits and from64tobits work in whole
 * four-character groups and reject malformed input. The base64_* buffer functions decode by
 * accumulating bits, skip stray characters and stop at "=". The string-form decoder sizes its
 * buffer one byte past the limit, so a result that is too long can be told apart from one that
 * fits exactly.
 */
#include "util/base64.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kBad = -1;

// Value of every byte in the alphabet, kBad for the others. Built at compile
// time, so no first-use race exists.
constexpr std::array<int, 256> make_table() {
    std::array<int, 256> table{};
    for (auto &v : table) v = kBad;
    // Every other byte, "=" included, stays kBad, so the decoders test for "=" on their own.
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
    return table;
}
constexpr std::array<int, 256> kValue = make_table();

int value(char c) {
    return kValue[static_cast<unsigned char>(c)];
}

}  // namespace

std::string to64frombits(std::string_view data) {
    std::string out;
    // Four characters for each started group of three bytes: 5 bytes reserve (5 + 2) / 3 * 4 = 8.
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        unsigned b0 = static_cast<unsigned char>(data[i]);
        unsigned b1 = static_cast<unsigned char>(data[i + 1]);
        unsigned b2 = static_cast<unsigned char>(data[i + 2]);
        // Each 24-bit group splits into four 6-bit indexes, high bits first.
        out += kAlphabet[b0 >> 2];
        out += kAlphabet[((b0 << 4) & 0x30) | (b1 >> 4)];
        out += kAlphabet[((b1 << 2) & 0x3c) | (b2 >> 6)];
        out += kAlphabet[b2 & 0x3f];
    }
    if (i < data.size()) {
        unsigned b0 = static_cast<unsigned char>(data[i]);
        // A one- or two-byte tail is padded with zero bits: "M" (77) gives indexes 19 and 16, so
        // "TQ=="; with two bytes, the third character comes from b1's low four bits.
        unsigned b1 = i + 1 < data.size() ? static_cast<unsigned char>(data[i + 1]) : 0;
        out += kAlphabet[b0 >> 2];
        out += kAlphabet[((b0 << 4) & 0x30) | (b1 >> 4)];
        out += i + 1 < data.size() ? kAlphabet[(b1 << 2) & 0x3c] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> from64tobits(std::string_view text, size_t limit) {
    if (text.substr(0, 2) == "+ ") text.remove_prefix(2);
    std::string out;
    size_t pos = 0;
    while (pos < text.size() && text[pos] != '\r') {
        // A remainder that is not a whole group fails, e.g. three characters "TQ=" left at pos.
        if (text.size() - pos < 4) return std::nullopt;  // group cut short
        char c1 = text[pos], c2 = text[pos + 1], c3 = text[pos + 2], c4 = text[pos + 3];
        pos += 4;
        if (value(c1) == kBad || value(c2) == kBad) return std::nullopt;
        if (c3 != '=' && value(c3) == kBad) return std::nullopt;
        if (c4 != '=' && value(c4) == kBad) return std::nullopt;
        // A "=" in third place requires one in fourth; a "=" in first or second place already
        // failed as kBad.
        if (c3 == '=' && c4 != '=') return std::nullopt;
        size_t bytes = c3 == '=' ? 1 : c4 == '=' ? 2 : 3;
        // The limit is tested before appending, so the output never grows past limit bytes: "TQ=="
        // with limit 0 fails.
        if (out.size() + bytes > limit) return std::nullopt;
        int v1 = value(c1), v2 = value(c2);
        out += static_cast<char>((v1 << 2) | (v2 >> 4));
        if (bytes > 1) out += static_cast<char>(((v2 << 4) & 0xf0) | (value(c3) >> 2));
        if (bytes > 2) out += static_cast<char>(((value(c3) << 6) & 0xc0) | value(c4));
        // A padded group ends decoding, and anything after it is ignored.
        if (bytes < 3) break;
    }
    return out;
}

size_t base64_encode_len(size_t n) {
    // The +1 is the NUL that base64_encode writes: 1 byte needs 4 + 1 = 5.
    return (n + 2) / 3 * 4 + 1;
}

size_t base64_decode_len(std::string_view text) {
    size_t n = text.size() / 4 * 3;
    size_t pad = 0;
    // At most two trailing "=" count: "TQ==" gives 3 - 2 = 1, and a text shorter than four
    // characters gives 0.
    for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && pad < 2; --i) ++pad;
    return n >= pad ? n - pad : 0;
}

size_t base64_encode(char *out, std::string_view data, size_t size) {
    if (size == 0) return 0;
    std::string text = to64frombits(data);
    // size - 1 leaves room for the NUL: a 5-byte buffer takes "TQ==" whole, while a 4-byte one
    // gets "TQ=" and returns 3.
    size_t n = std::min(text.size(), size - 1);
    text.copy(out, n);
    out[n] = '\0';
    return n;
}

size_t base64_decode(unsigned char *out, std::string_view text, size_t size) {
    size_t written = 0;
    unsigned bits = 0;
    int nbits = 0;
    for (char c : text) {
        // The first "=" ends the input even in mid-text; characters outside the alphabet, such as
        // line breaks, are skipped.
        if (c == '=') break;
        int v = value(c);
        if (v == kBad) continue;
        bits = (bits << 6) | static_cast<unsigned>(v);
        nbits += 6;
        // Once 8 or more bits are held, the top 8 go out and the rest stay, so at most 6 bits ever
        // wait; bits left at the end (4 after "TQ") are dropped.
        if (nbits >= 8) {
            nbits -= 8;
            // A full buffer returns early with what fits.
            if (written == size) return written;
            out[written++] = static_cast<unsigned char>(bits >> nbits);
            bits &= (1u << nbits) - 1;
        }
    }
    return written;
}

std::string base64_encode(std::string_view data) {
    return to64frombits(data);
}

std::optional<std::string> base64_decode(std::string_view text, size_t limit) {
    // The buffer holds the most the text could give plus 3, capped at limit + 1 (SIZE_MAX is left
    // as is so the + 1 cannot overflow). With limit 2, "QUJD" decodes 3 bytes into a 3-byte buffer
    // and fails the test below.
    std::string out(std::min(text.size() / 4 * 3 + 3, limit == SIZE_MAX ? limit : limit + 1), '\0');
    size_t n = base64_decode(reinterpret_cast<unsigned char *>(out.data()), text, out.size());
    if (n > limit) return std::nullopt;
    out.resize(n);
    return out;
}
