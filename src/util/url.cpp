/*
 * Turns URL text into the shared URL record and back, and supplies percent-encoding, default ports
 * and path normalisation. url_parse works left to right: the scheme up to the first colon, the
 * authority up to url_authority_end, then credentials before the last '@', host and port, and the
 * path. Each refusal goes through one fail helper that stores the UrlError. url_decode and
 * url_unescape share percent_decode and differ only in whether '+' becomes a space. component_ok
 * relies on url_decode, so every checked part is tested both raw and decoded.
 */
#include "util/url.h"

#include <algorithm>
#include <cstring>

#include "util/text.h"

namespace {

// The -1 for a non-hex character is what percent_decode tests before it uses the value.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Checks a URL component both as it stands and %-decoded: credentials, hosts
// and paths end up decoded in FTP commands, SOCKS requests and log lines.
bool component_ok(std::string_view s) {
    // For example "a%0Ab" has no control byte as written but decodes to a newline, so it is
    // refused.
    return !has_control_bytes(s) && !has_control_bytes(url_decode(s));
}

}  // namespace

int protocol_port(std::string_view scheme) {
    if (equal_nocase(scheme, "http")) return 80;
    if (equal_nocase(scheme, "ftp")) return 21;
    return 0;
}

void url_strip(std::string &s) {
    // The unsigned cast keeps bytes of 0x80 and above; only space and the control bytes 0x00..0x20
    // go.
    std::erase_if(s, [](char c) { return static_cast<unsigned char>(c) < 0x21; });
}

std::string url_path_fix(std::string_view path) {
    // When there is no '#', find gives npos and substr keeps the whole path.
    std::string fixed(path.substr(0, path.find('#')));
    url_strip(fixed);
    return fixed;
}

size_t url_authority_end(std::string_view text, size_t from) {
    for (size_t i = from; i < text.size(); i++)
        if (text[i] == '/' || text[i] == '?' || text[i] == '#') return i;
    return std::string_view::npos;
}

std::optional<URL> url_parse(std::string_view text, UrlError *why) {
    UrlError dummy;
    // Without `why` the error goes to a local, so fail can always write it.
    UrlError &error = why ? *why : dummy;
    error = URL_OK;
    auto fail = [&error](UrlError e) -> std::optional<URL> {
        error = e;
        return std::nullopt;
    };
    if (text.size() > URL_MAX_LENGTH) return fail(URL_TOO_LONG);

    URL url;
    size_t colon = text.find(':');
    // A colon at position 0 means an empty scheme.
    if (colon == std::string_view::npos || colon == 0) return fail(URL_MALFORMED);
    url.proto = std::string(text.substr(0, colon));
    // The scheme goes into request lines towards parent proxies: only the
    // characters a scheme may have.
    if (!std::all_of(url.proto.begin(), url.proto.end(), [](char c) {
            return isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        })) {
        return fail(URL_MALFORMED);
    }
    string_tolower(url.proto);
    // "scheme:" must be followed by "//": anything else would let the first
    // two bytes of a name vanish ("http:xxevil.example").
    if (text.substr(colon + 1, 2) != "//") return fail(URL_MALFORMED);
    // The "//" check above guarantees that colon + 3 is within the text.
    std::string_view rest = text.substr(colon + 3);

    // The authority ends at the path, or at a query or fragment that follows
    // the host directly ("http://host?q").
    size_t authority_end = std::min(url_authority_end(rest), rest.size());
    std::string_view authority = rest.substr(0, authority_end);
    std::string_view path = rest.substr(authority_end);

    // The last '@' splits, so "u:p@x@host" has credentials "u:p@x" and host "host".
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view credentials = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        size_t sep = credentials.find(':');
        if (sep == std::string_view::npos) return fail(URL_MALFORMED);
        std::string_view user = credentials.substr(0, sep);
        std::string_view password = credentials.substr(sep + 1);
        // An empty user (":p@host") passes, but an empty password is refused.
        if (password.empty()) return fail(URL_MALFORMED);
        if (user.size() > URL_MAX_CREDENTIAL || password.size() > URL_MAX_CREDENTIAL)
            return fail(URL_TOO_LONG);
        if (!component_ok(user) || !component_ok(password)) return fail(URL_INVALID);
        url.user = std::string(user);
        url.password = std::string(password);
    }

    // Bytes below 0x21 never belong to a host name: they are dropped before
    // the host and port are told apart.
    std::string hostport(authority);
    url_strip(hostport);
    // A bracketed IPv6 literal keeps its colons.
    size_t port_colon = std::string::npos;
    // "[::1]:8080" gives close 4 and port_colon 5; "[::1]" has no port; "[::1]x" is refused.
    if (!hostport.empty() && hostport[0] == '[') {
        size_t close = hostport.find(']');
        if (close == std::string::npos) return fail(URL_MALFORMED);
        if (close + 1 < hostport.size()) {
            if (hostport[close + 1] != ':') return fail(URL_MALFORMED);
            port_colon = close + 1;
        }
    } else {
        port_colon = hostport.find(':');
    }
    if (port_colon != std::string::npos) {
        long port = parse_bounded(std::string_view(hostport).substr(port_colon + 1), 65535);
        if (port < 1) return fail(URL_BAD_PORT);
        url.port = static_cast<int>(port);
    } else {
        url.port = protocol_port(url.proto);
    }

    // With no port, substr(0, npos) keeps all of hostport; a bracketed host keeps its brackets:
    // "[::1]:80" gives "[::1]".
    url.host = hostport.substr(0, port_colon);
    string_tolower(url.host);
    if (!component_ok(url.host)) return fail(URL_INVALID);
    if (url.host.empty()) return fail(URL_MALFORMED);

    if (!path.empty()) {
        url.file = url_path_fix(path);
        if (url.file.empty() || url.file[0] != '/') url.file.insert(0, "/");
        if (!component_ok(url.file)) return fail(URL_INVALID);
    }
    return url;
}

std::string url_create(const URL &url) {
    return url.proto + "://" + url.host + ":" + std::to_string(url.port) + url.file;
}

bool urlcmp(const URL &a, const URL &b) {
    // A user or password missing on either side matches anything.
    if (a.user && b.user && *a.user != *b.user) return false;
    if (a.password && b.password && *a.password != *b.password) return false;
    if (a.port != b.port) return false;
    if (!equal_nocase(a.proto, b.proto) || !equal_nocase(a.host, b.host)) return false;
    return a.file == b.file;
}

std::string url_encode(std::string_view text, size_t n) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    text = text.substr(0, std::min(n, text.size()));
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        // Because of this break, strchr below never sees 0, which would match the string's
        // terminator.
        if (b == 0) break;
        if (b == ' ') {
            out += '+';
        } else if (b >= 0x80 || (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') ||
                   (b >= 'A' && b <= 'Z') || strchr(",-./", b) != nullptr) {
            out += c;
        } else {
            out += '%';
            // '+' is 0x2b and becomes "%2b", so it never decodes back to a space.
            out += hex[b >> 4];
            out += hex[b & 0xf];
        }
    }
    return out;
}

namespace {

std::string percent_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+' && plus_is_space) {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string url_decode(std::string_view text, size_t n) {
    return percent_decode(text.substr(0, std::min(n, text.size())), true);
}

std::string url_unescape(std::string_view text) {
    return percent_decode(text, false);
}

std::string resolve_path(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t pos = 0;
    // The <= also visits the empty part after a final '/'; pos = end + 1 then passes the end and
    // stops the loop.
    while (pos <= path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(pos, end - pos);
        if (part == "..") {
            // A ".." at the root is dropped: "/../a" gives "/a".
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        pos = end + 1;
    }
    std::string out;
    for (auto part : parts) {
        out += '/';
        out += part;
    }
    // "" and "/" give "/"; "a/b/" gives "/a/b/".
    if (out.empty() || (!path.empty() && path.back() == '/')) out += '/';
    return out;
}
