/*
 * Turns values into display or protocol text and back. It formats byte counts in binary units,
 * converts permission bits to and from "-rwxr-xr-x" style strings, and converts IPv4 and IPv6
 * endpoints to and from the text of FTP's PORT, EPRT and EPSV. filesize and s_filesize share
 * size_unit, which picks the unit. The parsers answer nullopt or 0 for malformed input.
 */
#include "util/formats.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>

#include "util/log_hook.h"
#include "util/text.h"

namespace {
struct SizeUnit {
    char letter;
    double divisor;
};
// Picks the largest binary unit not above the value. Example: 1536 gives K, so filesize prints
// "1.5 KB"; 1023 stays in bytes.
SizeUnit size_unit(uint64_t magnitude) {
    if (magnitude > 1073741823ULL) return {'G', 1073741824.0};
    if (magnitude > 1048575ULL) return {'M', 1048576.0};
    if (magnitude > 1023ULL) return {'K', 1024.0};
    return {'B', 1.0};
}
}  // namespace

std::string filesize(uint64_t n) {
    SizeUnit unit = size_unit(n);
    char text[64];
    snprintf(text, sizeof text, "%.1f %s", static_cast<double>(n) / unit.divisor,
             unit_to_string(unit.letter));
    return text;
}

double s_filesize(int64_t n, char &unit) {
    // Negating through unsigned avoids overflow for INT64_MIN. Example: -2048 gives magnitude
    // 2048, unit K and the result -2.0.
    uint64_t magnitude = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    SizeUnit u = size_unit(magnitude);
    unit = u.letter;
    return static_cast<double>(n) / u.divisor;
}

const char *unit_to_string(char unit) {
    switch (unit) {
        case 'G':
            return "GB";
        case 'M':
            return "MB";
        case 'K':
            return "KB";
        case 'B':
            return "B";
        default:
            return "U";
    }
}

unsigned mode_parse(std::string_view text) {
    // Needs the type letter plus nine permission letters; shorter text gives 0.
    if (text.size() < 10) return 0;
    unsigned mode = 0;
    static const unsigned bits[9] = {0400, 0200, 0100, 040, 020, 010, 04, 02, 01};
    static const char letters[9] = {'r', 'w', 'x', 'r', 'w', 'x', 'r', 'w', 'x'};
    // Position i + 1 holds the letter for bit i; position 0, the file type, is ignored.
    for (int i = 0; i < 9; ++i)
        if (text[i + 1] == letters[i]) mode |= bits[i];
    // Each special letter also sets the execute bit that shares its position.
    if (text[3] == 's') mode |= 04000 | 0100;
    if (text[6] == 'S') mode |= 02000 | 010;
    if (text[9] == 't') mode |= 01000 | 01;
    return mode;
}

std::string mode_create(unsigned mode) {
    std::string text = "----------";
    static const unsigned bits[9] = {0400, 0200, 0100, 040, 020, 010, 04, 02, 01};
    static const char letters[9] = {'r', 'w', 'x', 'r', 'w', 'x', 'r', 'w', 'x'};
    for (int i = 0; i < 9; ++i)
        if (mode & bits[i]) text[i + 1] = letters[i];
    // The set-ID and sticky letters replace the execute letter at their position.
    if (mode & 04000) text[3] = 's';
    if (mode & 02000) text[6] = 'S';
    if (mode & 01000) text[9] = 't';
    return text;
}

std::string ftpport_create(const sockaddr_in &address) {
    auto *a = reinterpret_cast<const unsigned char *>(&address.sin_addr.s_addr);
    unsigned port = ntohs(address.sin_port);
    char text[64];
    snprintf(text, sizeof text, "%d,%d,%d,%d,%d,%d", a[0], a[1], a[2], a[3], port >> 8,
             port & 0xff);
    util_log(LOG_DEBUGGING | LOG_NETWORK, "ftp: ftpport_create: %s", text);
    return text;
}

std::optional<sockaddr_in> ftpport_parse(std::string_view text) {
    long v[6];
    size_t pos = 0;
    for (int i = 0; i < 6; ++i) {
        size_t end = text.find(',', pos);
        // The first five fields must end with a comma and the sixth must not; any other text is
        // rejected.
        if ((i < 5) == (end == std::string_view::npos)) return std::nullopt;
        if (end == std::string_view::npos) end = text.size();
        v[i] = parse_bounded(text.substr(pos, end - pos), 255);
        if (v[i] < 0) return std::nullopt;
        pos = end + 1;
    }
    // Example: "10,0,0,1,19,137" gives port 19 × 256 + 137 = 5001. Port 0 is rejected.
    unsigned port = static_cast<unsigned>(v[4] * 256 + v[5]);
    if (port == 0) return std::nullopt;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    auto *a = reinterpret_cast<unsigned char *>(&address.sin_addr.s_addr);
    for (int i = 0; i < 4; ++i) a[i] = static_cast<unsigned char>(v[i]);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

std::string ftp_eprt_create(const sockaddr_storage &address) {
    char text[INET6_ADDRSTRLEN] = "";
    unsigned port;
    char protocol;
    if (address.ss_family == AF_INET) {
        const auto &v4 = reinterpret_cast<const sockaddr_in &>(address);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        port = ntohs(v4.sin_port);
        protocol = '1';
    } else if (address.ss_family == AF_INET6) {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(address);
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        port = ntohs(v6.sin6_port);
        protocol = '2';
    } else {
        return {};
    }
    // Example: an IPv4 endpoint on port 21 gives "|1|<address>|21|". Other families give an empty
    // string.
    return std::string("|") + protocol + "|" + text + "|" + std::to_string(port) + "|";
}

std::optional<uint16_t> ftp_epsv_parse(std::string_view text) {
    size_t open = text.find('(');
    if (open == std::string_view::npos) return std::nullopt;
    size_t close = text.find(')', open);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view inside = text.substr(open + 1, close - open - 1);
    // The shortest valid form is three delimiters, one digit and a closing delimiter. Example:
    // "(|||6446|)" gives delimiter '|' and port 6446. The delimiter must be printable ASCII and
    // not a digit.
    if (inside.size() < 5) return std::nullopt;
    char delimiter = inside[0];
    if (delimiter < 33 || delimiter > 126 || isdigit(static_cast<unsigned char>(delimiter)) ||
        inside[1] != delimiter || inside[2] != delimiter || inside.back() != delimiter)
        return std::nullopt;
    long port = parse_bounded(inside.substr(3, inside.size() - 4), 65535);
    if (port < 1) return std::nullopt;
    return static_cast<uint16_t>(port);
}

uint32_t xpow(int n) {
    uint32_t v = 1;
    // Doubling stops once the value wraps to 0. So n up to 31 gives 2^n, 32 or more gives 0, and n
    // of 0 or below gives 1.
    for (int i = 0; i < n && v != 0; ++i) v *= 2;
    return v;
}
