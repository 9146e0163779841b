#include "http/http_header.h"
#include "http/urlcommand_text.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

#include "http/connection_t.h"
#include "log/log.h"
#include "util/settings.h"
#include "util/status.h"
#include "util/text.h"
#include "util/url.h"

namespace {

// Header names and the words compared here are ASCII: folded without the
// locale.
constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

bool istarts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

std::string lower(std::string_view text) {
    std::string result(text);
    for (char &c : result) c = ascii_lower(c);
    return result;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Control bytes may not stand in a URL, a header name or a header value
// (a horizontal tab is allowed in values).
bool is_control(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

// Token characters of method and header names.
constexpr std::array<bool, 256> kTokenChars = [] {
    std::array<bool, 256> table{};
    for (int c = '0'; c <= '9'; c++) table[c] = true;
    for (int c = 'a'; c <= 'z'; c++) table[c] = table[c - 'a' + 'A'] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
    return table;
}();

bool is_tchar(unsigned char c) {
    return kTokenChars[c];
}

bool is_token(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return is_tchar(static_cast<unsigned char>(c));
    });
}

// URL handling of the request line.

// Percent-encodes credentials for a URL: letters, digits and "-._~" stay.
std::string url_escape(std::string_view text) {
    static const char digits[] = "0123456789abcdef";
    std::string result;
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (isalnum(u) || strchr("-._~", c)) {
            result += c;
        } else {
            result += '%';
            result += digits[u >> 4];
            result += digits[u & 0xf];
        }
    }
    return result;
}

// Reads a port number: digits only, 1 to 65535.
bool parse_port(std::string_view text, int *port) {
    if (text.empty() || text.size() > 5) return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return false;
    *port = value;
    return true;
}

// The bytes of "/\\@%:?#[]", by value: a table, where strchr would be
// called for every byte of every host.
constexpr std::array<bool, 256> HOST_DELIMITERS = [] {
    std::array<bool, 256> table{};
    for (char c : std::string_view("/\\@%:?#[]")) table[static_cast<unsigned char>(c)] = true;
    return table;
}();

// A decoded host is refused when it could end a request line, a header or a
// log line early, or be read as another host once it is written into a URL
// again ("%", ":", "@", "/" and the like). "[...]" holds an IPv6 literal.
bool host_acceptable(std::string_view host) {
    if (host.empty()) return false;
    if (host.front() == '[') {
        return host.size() > 2 && host.back() == ']' &&
               std::all_of(host.begin() + 1, host.end() - 1, [](char c) {
                   return isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
               });
    }
    return std::none_of(host.begin(), host.end(), [](char c) {
        unsigned char u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f || HOST_DELIMITERS[u];
    });
}

// A host with URL commands in front ("xx--template[name].host"): the
// commands are taken off by the pipeline, so the host behind them is what
// must be acceptable, and the commands must hold nothing that could end a
// line or be read as another part of the URL.
bool commands_and_host_acceptable(const std::string &text) {
    std::string host = text;
    if (url_command_parse(host).empty() || !host_acceptable(host)) return false;
    size_t prefix = text.size() - host.size();
    return std::none_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(prefix),
                        [](char c) {
                            unsigned char u = static_cast<unsigned char>(c);
                            return u <= 0x20 || u == 0x7f || strchr("/\\@%:?#", c);
                        });
}

// Splits "host[:port]" (with "[v6]" literals). Returns false for a bad port or
// host; `explicit_port` tells whether a port was given.
bool split_authority(std::string_view authority, std::string *host, int *port,
                     bool *explicit_port) {
    std::string_view host_part = authority, port_part;
    bool has_port = false;
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host_part = authority.substr(0, close + 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return false;
            port_part = rest.substr(1);
            has_port = true;
        }
    } else if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
        host_part = authority.substr(0, colon);
        port_part = authority.substr(colon + 1);
        has_port = true;
    }
    // "host:" names the default port.
    *explicit_port = has_port && !port_part.empty();
    if (*explicit_port && !parse_port(port_part, port)) return false;
    // "+" in a host name is itself, not a space: the name is written out
    // decoded and must read the same to the next peer.
    std::string decoded = lower(url_unescape(host_part));
    if (!host_acceptable(decoded) && !commands_and_host_acceptable(decoded)) return false;
    *host = decoded;
    return true;
}

// Fills proto, user, password, host, port and file from the target of an
// absolute-form or CONNECT request.
HeaderError parse_request_target(HEADER &header, std::string_view target) {
    std::string_view rest = target;
    if (header.type == HEADER_ABSOLUTE) {
        size_t colon = target.find(':');
        if (colon == std::string_view::npos || colon == 0) return HeaderError::Malformed;
        std::string_view scheme = target.substr(0, colon);
        if (!std::all_of(scheme.begin(), scheme.end(), [](char c) {
                return isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
            }))
            return HeaderError::Malformed;
        if (target.substr(colon, 3) != "://") return HeaderError::Malformed;
        rest = target.substr(colon + 3);
        if (rest.empty()) return HeaderError::Malformed;
        header.proto = lower(scheme);
    } else {
        // CONNECT names a host and port only: a path or user name would be
        // dropped on the way and the tunnel go elsewhere than was checked.
        if (target.find_first_of("/?#@") != std::string_view::npos) return HeaderError::InvalidUrl;
        header.proto = "connect";
    }

    // The authority ends at the path, or at a query or fragment that follows
    // the host directly ("http://host?q").
    size_t path_start = url_authority_end(rest);
    std::string_view authority = rest.substr(0, path_start);
    header.file = "/";
    if (path_start != std::string_view::npos) {
        std::string path(rest.substr(path_start));
        if (path[0] != '/') path.insert(0, "/");
        header.file = url_path_fix(path);
    }

    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
        size_t colon = userinfo.find(':');
        std::string_view user = userinfo.substr(0, colon);
        std::string_view password =
            colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1);
        header.user = url_decode(user);
        header.password = url_decode(password);
        if (header.user.size() > HEADER_CREDENTIAL_MAX ||
            header.password.size() > HEADER_CREDENTIAL_MAX || has_control_bytes(header.user) ||
            has_control_bytes(header.password))
            return HeaderError::InvalidUrl;
        if (!header.user.empty() && colon != std::string_view::npos)
            header.header_flags |= HEADER_AUTH;
    }

    bool explicit_port = false;
    if (!split_authority(authority, &header.host, &header.port, &explicit_port))
        return HeaderError::InvalidUrl;
    if (!explicit_port) {
        header.header_flags |= HEADER_NO_PORT;
        header.port = header.type == HEADER_CONNECT ? 443 : protocol_port(header.proto);
    }
    return HeaderError::None;
}

// Reads a Content-Length value: decimal digits, or a list of equal values.
bool parse_content_length(std::string_view value, size_t *length) {
    bool have = false;
    size_t result = 0;
    while (true) {
        size_t comma = value.find(',');
        std::string_view item = value.substr(0, comma);
        while (!item.empty() && is_blank(item.front())) item.remove_prefix(1);
        while (!item.empty() && is_blank(item.back())) item.remove_suffix(1);
        if (item.empty()) return false;
        size_t number = 0;
        for (char c : item) {
            if (c < '0' || c > '9') return false;
            if (number > (SIZE_MAX - 9) / 10) return false;
            number = number * 10 + static_cast<size_t>(c - '0');
        }
        if (have && number != result) return false;
        result = number;
        have = true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    *length = result;
    return true;
}

// Transfer-Encoding of a request: only a single "chunked" gives a body length
// that this proxy and the origin cannot read differently.
bool is_chunked_only(std::string_view value) {
    return iequals(value, "chunked");
}

// Whether the last coding of a Transfer-Encoding list is "chunked".
bool ends_with_chunked(std::string_view value) {
    size_t comma = value.rfind(',');
    std::string_view last = comma == std::string_view::npos ? value : value.substr(comma + 1);
    while (!last.empty() && is_blank(last.front())) last.remove_prefix(1);
    return iequals(last, "chunked");
}

// Logs why a request header was refused with at most 200 bytes of the
// offending text, escaped so that it cannot end the log line or forge
// another one.
void log_refused(const char *what, std::string_view detail) {
    std::string shown = log_escape(detail.substr(0, 200));
    putlog(LOG_ERRORS | LOG_SECURITY, "refused request header: %s: %s", what, shown.c_str());
}

// The next line of `text` from `*position`, without its line end; false at
// the end of the text.
bool next_line(std::string_view text, size_t *position, std::string_view *line) {
    if (*position >= text.size()) return false;
    size_t end = text.find('\n', *position);
    size_t stop = end == std::string_view::npos ? text.size() : end;
    *line = text.substr(*position, stop - *position);
    if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
    *position = end == std::string_view::npos ? text.size() : end + 1;
    return true;
}

void append_line(std::string &out, std::string_view name, std::string_view value) {
    out.append(name);
    out.append(": ");
    out.append(value);
    out.append("\r\n");
}

void append_if(std::string &out, std::string_view name, const std::string &value) {
    if (!value.empty()) append_line(out, name, value);
}

// Header lines the proxy reads or writes itself; every other line is passed
// on as it came (flag 1).
enum class Known {
    ContentLength,
    TransferEncoding,
    ContentType,
    ContentEncoding,
    AcceptEncoding,
    Location,
    Host,
    Referer,
    UserAgent,
    CacheControl,
    Expires,
    IfModifiedSince,
    LastModified,
    Range,
    Via,
    XForwardedFor,
    Encapsulated,
    ProxyAuthenticate,
    ProxyAuthorization,
    WwwAuthenticate,
    Authorization,
    XCache,
    KeepAlive,
    Connection,
    ProxyConnection,
    HopByHop,  // TE, Trailers, Upgrade: dropped
    Other,
};

// What a known line is to the proxy once it is read.
enum class LineRole {
    Member,   // kept in its HEADER member, which the filters may change
    Framing,  // frames the message (length, codings, host, connection): the
              // proxy writes it itself and no filter changes it
    Dropped,  // hop-by-hop, never passed on
};

struct KnownHeader {
    std::string_view name;  // as the writer spells it; read in any case
    Known known;
    std::string HEADER::*field;  // the member that keeps its value, or null
    LineRole role;
    int header_flags;  // set in HEADER::header_flags when the line is read
};

// Every line the proxy knows, in one table: the parser fills the member
// named here (a few lines have rules of their own), the header filter
// edits it through header_line_owner, and the writer writes it under this
// name, from this member, where the WRITTEN_* lists below put it.
constexpr KnownHeader KNOWN_HEADERS[] = {
    {"Content-Length", Known::ContentLength, nullptr, LineRole::Framing, 0},
    {"Transfer-Encoding", Known::TransferEncoding, nullptr, LineRole::Framing, 0},
    {"Content-Type", Known::ContentType, &HEADER::content_type, LineRole::Member, 0},
    {"Content-Encoding", Known::ContentEncoding, &HEADER::content_encoding, LineRole::Framing, 0},
    {"Accept-Encoding", Known::AcceptEncoding, &HEADER::accept_encoding, LineRole::Member, 0},
    {"Location", Known::Location, &HEADER::location, LineRole::Member, 0},
    {"Host", Known::Host, &HEADER::host_header, LineRole::Framing, 0},
    {"Referer", Known::Referer, &HEADER::referer, LineRole::Member, 0},
    {"User-Agent", Known::UserAgent, &HEADER::user_agent, LineRole::Member, 0},
    {"Cache-Control", Known::CacheControl, &HEADER::cache_control, LineRole::Member, 0},
    {"Expires", Known::Expires, &HEADER::expires, LineRole::Member, 0},
    {"If-Modified-Since", Known::IfModifiedSince, &HEADER::if_modified_since, LineRole::Member, 0},
    {"Last-Modified", Known::LastModified, &HEADER::last_modified, LineRole::Member, 0},
    {"Range", Known::Range, &HEADER::range, LineRole::Member, 0},
    {"Via", Known::Via, &HEADER::via, LineRole::Member, 0},
    {"X-Forwarded-For", Known::XForwardedFor, &HEADER::x_forwarded_for, LineRole::Member, 0},
    {"Encapsulated", Known::Encapsulated, &HEADER::encapsulated, LineRole::Framing, 0},
    {"Proxy-Authenticate", Known::ProxyAuthenticate, &HEADER::proxy_authenticate, LineRole::Member,
     0},
    {"Proxy-Authorization", Known::ProxyAuthorization, &HEADER::proxy_authorization,
     LineRole::Member, 0},
    {"WWW-Authenticate", Known::WwwAuthenticate, &HEADER::www_authenticate, LineRole::Member,
     HEADER_AUTH},
    {"Authorization", Known::Authorization, &HEADER::authorization, LineRole::Member, HEADER_AUTH},
    {"X-Cache", Known::XCache, &HEADER::x_cache, LineRole::Member, 0},
    {"Keep-Alive", Known::KeepAlive, nullptr, LineRole::Framing, 0},
    {"Connection", Known::Connection, nullptr, LineRole::Framing, 0},
    {"Proxy-Connection", Known::ProxyConnection, nullptr, LineRole::Framing, 0},
    {"TE", Known::HopByHop, nullptr, LineRole::Dropped, 0},
    {"Trailers", Known::HopByHop, nullptr, LineRole::Dropped, 0},
    {"Upgrade", Known::HopByHop, nullptr, LineRole::Dropped, 0},
};

// The known lines the writer writes itself after the passed-on ones, in the
// order peers have always seen them: to the client, upstream (to an origin
// or a parent proxy) and to an ICAP service. The Connection and
// Proxy-Connection lines say which of them a peer gets.
enum WriteDirection { TO_CLIENT, UPSTREAM, TO_ICAP, WRITE_DIRECTIONS };
constexpr Known WRITTEN_TO_CLIENT[] = {
    Known::ContentType,     Known::ContentLength,   Known::TransferEncoding,
    Known::CacheControl,    Known::Expires,         Known::LastModified,
    Known::Location,        Known::WwwAuthenticate, Known::ProxyAuthenticate,
    Known::ContentEncoding, Known::Connection,      Known::ProxyConnection,
    Known::XCache,
};
constexpr Known WRITTEN_UPSTREAM[] = {
    Known::ContentType,
    Known::ContentLength,
    Known::TransferEncoding,
    Known::ProxyConnection,
    Known::ProxyAuthorization,
    Known::Authorization,
    Known::CacheControl,
    Known::ContentEncoding,
    Known::IfModifiedSince,
    Known::Referer,
    Known::UserAgent,
    Known::Range,
    Known::AcceptEncoding,
    Known::Host,
    Known::Connection,
    Known::XForwardedFor,
    Known::Via,
    Known::Encapsulated,
};
constexpr Known WRITTEN_TO_ICAP[] = {Known::ContentType, Known::ContentLength,
                                     Known::TransferEncoding};

// Where a name (any case, not empty) starts its search in the table below.
// Every header line of every message is looked up: a hash of three letters
// and the length costs a few instructions, and the table holds few names.
constexpr size_t KNOWN_SLOTS = 64;
constexpr size_t known_slot(std::string_view name) {
    return (name.size() * 31 + static_cast<unsigned char>(ascii_lower(name[0])) * 7 +
            static_cast<unsigned char>(ascii_lower(name[name.size() / 2])) * 3 +
            static_cast<unsigned char>(ascii_lower(name.back()))) %
           KNOWN_SLOTS;
}

// A name of the table as words compared whole: its bytes folded to lower
// case, and a mask with the case bit (0x20) at its letters. A byte q read
// in any case matches a letter c exactly when (q | 0x20) == c, and any
// other byte only itself; the bytes after the name are zeros on both sides.
constexpr size_t KNOWN_NAME_WORDS = 3;
constexpr size_t KNOWN_NAME_MAX = KNOWN_NAME_WORDS * 8;
struct KnownSlot {
    int8_t entry = -1;  // in KNOWN_HEADERS; -1 for a free slot
    uint8_t length = 0;
    uint64_t folded[KNOWN_NAME_WORDS] = {};
    uint64_t letters[KNOWN_NAME_WORDS] = {};
};

// KNOWN_HEADERS by the slot of their names, each in the first free slot
// from its own (there is always a free one).
constexpr auto KNOWN_TABLE = [] {
    static_assert(std::size(KNOWN_HEADERS) < KNOWN_SLOTS);
    static_assert(std::endian::native == std::endian::little, "names are read as words");
    std::array<KnownSlot, KNOWN_SLOTS> table{};
    for (size_t i = 0; i < std::size(KNOWN_HEADERS); i++) {
        std::string_view name = KNOWN_HEADERS[i].name;
        size_t slot = known_slot(name);
        while (table[slot].entry != -1) slot = (slot + 1) % KNOWN_SLOTS;
        KnownSlot &place = table[slot];
        place.entry = static_cast<int8_t>(i);
        place.length = static_cast<uint8_t>(name.size());
        for (size_t k = 0; k < name.size(); k++) {
            const char c = ascii_lower(name[k]);
            place.folded[k / 8] |= uint64_t{static_cast<unsigned char>(c)} << (8 * (k % 8));
            if (c >= 'a' && c <= 'z') place.letters[k / 8] |= uint64_t{0x20} << (8 * (k % 8));
        }
    }
    return table;
}();
static_assert(std::ranges::all_of(KNOWN_HEADERS,
                                  [](const KnownHeader &entry) {
                                      return !entry.name.empty() &&
                                             entry.name.size() <= KNOWN_NAME_MAX;
                                  }),
              "every name fits the table's words");

// The table's entry for `name` (any case), or null for a line the proxy
// passes on as it came.
const KnownHeader *known_header(std::string_view name) {
    if (name.empty() || name.size() > KNOWN_NAME_MAX) return nullptr;
    uint64_t words[KNOWN_NAME_WORDS] = {};
    memcpy(words, name.data(), name.size());
    for (size_t slot = known_slot(name); KNOWN_TABLE[slot].entry != -1;
         slot = (slot + 1) % KNOWN_SLOTS) {
        const KnownSlot &place = KNOWN_TABLE[slot];
        if (place.length != name.size()) continue;
        bool same = true;
        for (size_t w = 0; w < KNOWN_NAME_WORDS; w++)
            same &= (words[w] | place.letters[w]) == place.folded[w];
        if (same) return &KNOWN_HEADERS[static_cast<size_t>(place.entry)];
    }
    return nullptr;
}

// The table's entries of the lines the writer writes in `direction`, in
// their order.
const std::vector<const KnownHeader *> &written_lines(WriteDirection direction) {
    static const auto lists = [] {
        auto entries = [](std::span<const Known> order) {
            std::vector<const KnownHeader *> list;
            for (Known known : order)
                for (const KnownHeader &entry : KNOWN_HEADERS)
                    if (entry.known == known) list.push_back(&entry);
            return list;
        };
        return std::array<std::vector<const KnownHeader *>, WRITE_DIRECTIONS>{
            entries(WRITTEN_TO_CLIENT), entries(WRITTEN_UPSTREAM), entries(WRITTEN_TO_ICAP)};
    }();
    return lists[direction];
}

}  // namespace

int header_error_status(HeaderError error) {
    return error == HeaderError::UrlTooLong ? 414 : 400;
}

const char *header_error_reason(HeaderError error) {
    switch (error) {
        case HeaderError::InvalidUrl:
            return "invalid url";
        case HeaderError::UrlTooLong:
            return "url too long";
        case HeaderError::TooLong:
            return "header too long";
        case HeaderError::Framing:
            return "invalid framing";
        default:
            return "invalid headers";
    }
}

HeaderLineOwner header_line_owner(HEADER &header, std::string_view name) {
    const KnownHeader *known = known_header(name);
    if (!known) return {};
    if (known->role == LineRole::Member) return {.member = &(header.*known->field)};
    return {.framing = true};
}

namespace {

// Emptied records for header_new, per thread: taken and given back with no
// wait in between, so the fibers of a loop share them safely.
constexpr size_t SPARE_HEADERS_MAX = 16;
// Records whose block or lists grew past these are freed, not kept.
constexpr size_t SPARE_TEXT_MAX = 8192;
constexpr size_t SPARE_LINES_MAX = 64;
// A header field's text keeps its room up to this.
constexpr size_t SPARE_FIELD_MAX = 256;
thread_local std::vector<std::unique_ptr<HEADER>> spare_headers;

}  // namespace

std::unique_ptr<HEADER> header_new() {
    if (spare_headers.empty()) return std::make_unique<HEADER>();
    std::unique_ptr<HEADER> header = std::move(spare_headers.back());
    spare_headers.pop_back();
    return header;
}

void header_recycle(std::unique_ptr<HEADER> header) {
    if (!header || spare_headers.size() >= SPARE_HEADERS_MAX ||
        header->raw.capacity() > SPARE_TEXT_MAX || header->url.capacity() > SPARE_TEXT_MAX ||
        header->lines.capacity() > SPARE_LINES_MAX ||
        header->filtered_lines.capacity() > SPARE_LINES_MAX)
        return;
    // Emptied member by member, not assigned a new record: that built and
    // freed some thirty strings per record, and gave up their room.
    struct Shape {  // HEADER's members, in order
        int type, version, port, code;
        size_t content_length;
        int chunked, keepalive, proxy_keepalive;
        std::string texts[31];
        std::vector<HTTP_HEADER> lists[2];
        int header_flags;
    };
    static_assert(sizeof(HEADER) == sizeof(Shape), "a member added to HEADER is emptied here too");
    HEADER &h = *header;
    static const HEADER blank;
    h.type = blank.type;
    h.version = blank.version;
    h.port = blank.port;
    h.code = blank.code;
    h.content_length = blank.content_length;
    h.chunked = blank.chunked;
    h.keepalive = blank.keepalive;
    h.proxy_keepalive = blank.proxy_keepalive;
    h.header_flags = blank.header_flags;
    h.raw.clear();
    h.url.clear();
    static constexpr std::string HEADER::*fields[] = {&HEADER::user,
                                                      &HEADER::password,
                                                      &HEADER::method,
                                                      &HEADER::proto,
                                                      &HEADER::host,
                                                      &HEADER::file,
                                                      &HEADER::referer,
                                                      &HEADER::user_agent,
                                                      &HEADER::location,
                                                      &HEADER::content_type,
                                                      &HEADER::content_encoding,
                                                      &HEADER::accept_encoding,
                                                      &HEADER::www_authenticate,
                                                      &HEADER::authorization,
                                                      &HEADER::range,
                                                      &HEADER::proxy_authenticate,
                                                      &HEADER::proxy_authorization,
                                                      &HEADER::host_header,
                                                      &HEADER::cache_control,
                                                      &HEADER::expires,
                                                      &HEADER::if_modified_since,
                                                      &HEADER::last_modified,
                                                      &HEADER::x_cache,
                                                      &HEADER::x_forwarded_for,
                                                      &HEADER::via,
                                                      &HEADER::encapsulated,
                                                      &HEADER::mime_type,
                                                      &HEADER::warning,
                                                      &HEADER::age};
    for (std::string HEADER::*field : fields) {
        // A field's room is kept when small: the next message's value
        // usually fits in it.
        std::string &text = h.*field;
        if (text.capacity() > SPARE_FIELD_MAX)
            std::string().swap(text);
        else
            text.clear();
    }
    h.lines.clear();
    h.filtered_lines.clear();
    spare_headers.push_back(std::move(header));
}

std::unique_ptr<HEADER> http_header_dup(const HEADER &header) {
    return std::make_unique<HEADER>(header);
}

namespace {

// What the framing lines said so far, for the rules across lines.
struct FramingSeen {
    bool content_length = false;
    bool transfer_encoding = false;
    bool chunked_final = false;  // the last coding of Transfer-Encoding is chunked
};

// Splits one header line into its name and trimmed value after checking its
// form. `use` is false for a line that is skipped (no colon, an empty value,
// a malformed name in a response).
HeaderError header_line_split(std::string_view line, bool request, std::string_view *name,
                              std::string_view *value, bool *use) {
    *use = false;
    if (line.size() > HEADER_LINE_MAX) {
        if (request) log_refused("header line too long", line);
        return HeaderError::TooLong;
    }
    // A folded line would be read as part of the previous header by one
    // peer and as a header of its own by another.
    if (is_blank(line[0])) {
        if (request) log_refused("obs-fold", line);
        return HeaderError::Framing;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return HeaderError::None;
    *name = line.substr(0, colon);
    *value = line.substr(colon + 1);
    while (!value->empty() && is_blank(value->front())) value->remove_prefix(1);
    while (!value->empty() && is_blank(value->back())) value->remove_suffix(1);
    // "Content-Length : 5" or a name with control bytes is read as a
    // different header by different peers.
    if (!is_token(*name)) {
        if (!request) return HeaderError::None;
        log_refused("invalid header name", line);
        return HeaderError::Malformed;
    }
    if (std::any_of(value->begin(), value->end(), [](char c) {
            return c != '\t' && is_control(static_cast<unsigned char>(c));
        })) {
        if (request) log_refused("control bytes in header", line);
        return HeaderError::Malformed;
    }
    *use = !value->empty();
    return HeaderError::None;
}

// Content-Length and Transfer-Encoding: the rules that keep one message
// from being framed two ways.
HeaderError framing_line_read(HEADER &header, Known known, std::string_view line,
                              std::string_view value, bool request, HTTP_HEADER &entry,
                              FramingSeen &seen) {
    if (known == Known::ContentLength) {
        size_t length = 0;
        if (!parse_content_length(value, &length) ||
            (seen.content_length && length != header.content_length)) {
            if (request) log_refused("Content-Length", line);
            return HeaderError::Framing;
        }
        seen.content_length = true;
        header.content_length = length;
        header.header_flags |= HEADER_CONTENT_LENGTH;
        return HeaderError::None;
    }
    if (request && (seen.transfer_encoding || !is_chunked_only(value))) {
        log_refused("Transfer-Encoding", line);
        return HeaderError::Framing;
    }
    seen.transfer_encoding = true;
    // A later Transfer-Encoding line adds codings after the earlier ones:
    // only the last coding decides.
    seen.chunked_final = ends_with_chunked(value);
    if (!seen.chunked_final) {
        entry.flag = 1;
    } else if (!is_chunked_only(value)) {
        // "gzip, chunked": the other codings are written as they are,
        // followed by the proxy's own "Transfer-Encoding: chunked".
        entry.value = std::string(value.substr(0, value.rfind(',')));
        entry.flag = 1;
    }
    return HeaderError::None;
}

// Whether Connection or Proxy-Connection asks to keep the connection: 1,
// 0 for close, `current` when it says neither.
int keepalive_word(std::string_view value, int current) {
    if (istarts_with(value, "keep-alive")) return 1;
    if (istarts_with(value, "close")) return 0;
    return current;
}

// Reads one line into the header: the lines with rules of their own, then
// the table's member for the rest. An unknown line is passed on (flag 1).
HeaderError header_line_read(HEADER &header, std::string_view line, std::string_view name,
                             std::string_view value, bool request, HTTP_HEADER &entry,
                             FramingSeen &seen) {
    const KnownHeader *known = known_header(name);
    if (!known) {
        entry.flag = 1;
        return HeaderError::None;
    }
    header.header_flags |= known->header_flags;
    switch (known->known) {
        case Known::ContentLength:
        case Known::TransferEncoding:
            return framing_line_read(header, known->known, line, value, request, entry, seen);
        case Known::ContentType:
            header.content_type = value;
            header.mime_type = value.substr(0, value.find(';'));
            return HeaderError::None;
        case Known::Host:
            // Two Host lines let two peers pick different hosts.
            if (request && !header.host_header.empty() && header.host_header != value) {
                log_refused("several Host headers", line);
                return HeaderError::Malformed;
            }
            header.host_header = value;
            return HeaderError::None;
        case Known::CacheControl:
            // Several lines make one list (RFC 9110 5.3): none is lost.
            if (!header.cache_control.empty()) header.cache_control += ", ";
            header.cache_control += value;
            return HeaderError::None;
        case Known::WwwAuthenticate:
            if (!header.www_authenticate.empty())
                header.www_authenticate += "\r\nWWW-Authenticate: ";
            header.www_authenticate += value;
            return HeaderError::None;
        case Known::XCache:
            // Only the first is this proxy's business; the others pass on.
            if (header.x_cache.empty())
                header.x_cache = value;
            else
                entry.flag = 1;
            return HeaderError::None;
        case Known::KeepAlive:
            header.keepalive = 1;
            return HeaderError::None;
        case Known::Connection:
            header.keepalive = keepalive_word(value, header.keepalive);
            return HeaderError::None;
        case Known::ProxyConnection:
            header.proxy_keepalive = keepalive_word(value, header.proxy_keepalive);
            return HeaderError::None;
        default:
            if (known->field) header.*known->field = value;
            return HeaderError::None;  // a hop-by-hop line is dropped
    }
}

// After the last line: a message framed by Transfer-Encoding has no length.
HeaderError framing_finish(HEADER &header, const FramingSeen &seen, bool request) {
    if (!seen.transfer_encoding) return HeaderError::None;
    if (request && seen.content_length) {
        log_refused("Content-Length with Transfer-Encoding", header.host_header);
        return HeaderError::Framing;
    }
    // In a response chunked coding wins over Content-Length, and any other
    // final coding makes the body run to the close.
    header.chunked = seen.chunked_final ? 1 : 0;
    header.content_length = 0;
    header.header_flags &= ~HEADER_CONTENT_LENGTH;
    std::erase_if(header.lines, [](const HTTP_HEADER &line) {
        return line.flag == 0 && iequals(line.name, "content-length");
    });
    return HeaderError::None;
}

}  // namespace

HeaderError http_header_list_parse(HEADER &header, std::string_view text, bool request) {
    size_t position = 0;
    std::string_view line;
    header.lines.reserve(16);           // room for a usual header without regrowing
    next_line(text, &position, &line);  // the request or status line
    FramingSeen seen;
    while (next_line(text, &position, &line)) {
        if (line.empty()) break;
        std::string_view name, value;
        bool use = false;
        if (HeaderError error = header_line_split(line, request, &name, &value, &use);
            error != HeaderError::None)
            return error;
        if (!use) continue;
        HTTP_HEADER entry{0, std::string(name), std::string(value)};
        if (HeaderError error = header_line_read(header, line, name, value, request, entry, seen);
            error != HeaderError::None)
            return error;
        header.lines.push_back(std::move(entry));
    }
    return framing_finish(header, seen, request);
}

namespace {

// A request line's words: method, target and protocol word.
struct RequestLine {
    std::string_view method, target, protocol;
    bool has_protocol = false;
};

// Finds the request line (empty lines before it are skipped) and the block
// it starts; false when the text holds none.
bool request_line_find(std::string_view text, std::string_view *first, std::string_view *block) {
    size_t position = 0, line_start = 0;
    do {
        line_start = position;
        if (!next_line(text, &position, first)) return false;
    } while (first->empty());
    *block = text.substr(line_start);
    return true;
}

// Splits the request line into its words, separated by blanks, and checks
// them; nothing when the line is refused (logged, `error` set).
std::optional<RequestLine> request_line_split(std::string_view first, HeaderError *error) {
    std::string_view words[3];
    int count = 0;
    std::string_view rest = first;
    while (!rest.empty()) {
        while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
        if (rest.empty()) break;
        size_t end = 0;
        while (end < rest.size() && !is_blank(rest[end])) end++;
        if (count == 3) {
            count = 4;
            break;
        }
        words[count++] = rest.substr(0, end);
        rest.remove_prefix(end);
    }
    if (count < 2 || count > 3 || !is_token(words[0]) || words[0].size() > HEADER_METHOD_MAX ||
        words[2].size() > HEADER_PROTOCOL_MAX || has_control_bytes(words[2])) {
        *error = HeaderError::Malformed;
        putlog(LOG_ERRORS | LOG_SECURITY, "malformatted request header");
        return std::nullopt;
    }
    if (has_control_bytes(words[1])) {
        *error = HeaderError::InvalidUrl;
        log_refused("control bytes in URL", words[1]);
        return std::nullopt;
    }
    if (words[1].size() > HEADER_TARGET_MAX) {
        *error = HeaderError::UrlTooLong;
        log_refused("URL too long", words[1].substr(0, 80));
        return std::nullopt;
    }
    return RequestLine{words[0], words[1], words[2], count == 3};
}

// The request's form, version and target as the request line gives them;
// false when the target is refused (logged, `error` set).
bool request_target_read(HEADER &header, const RequestLine &line, HeaderError *error) {
    if (iequals(line.method, "CONNECT"))
        header.type = HEADER_CONNECT;
    else if (line.target[0] == '/')
        header.type = HEADER_ORIGIN;
    else
        header.type = HEADER_ABSOLUTE;

    if (line.has_protocol && istarts_with(line.protocol, "HTTP/1.1")) {
        header.version = 2;
        if (header.type == HEADER_ORIGIN)
            header.keepalive = 1;
        else
            header.proxy_keepalive = 1;
    } else {
        header.version = 1;
    }

    if (header.type == HEADER_ORIGIN) {
        header.proto = "http";
        header.file = url_path_fix(line.target);
        header.port = 80;
    } else {
        *error = parse_request_target(header, line.target);
        if (*error == HeaderError::Malformed) {
            putlog(LOG_ERRORS | LOG_SECURITY, "malformatted request header");
            return false;
        }
        if (*error != HeaderError::None) {
            log_refused("invalid URL", line.target);
            return false;
        }
    }
    // The path is forwarded encoded, but FTP commands and logs use it decoded.
    if (has_control_bytes(url_decode(header.file))) {
        *error = HeaderError::InvalidUrl;
        log_refused("control bytes in URL", line.target);
        return false;
    }
    if (header.type != HEADER_ORIGIN) header_complete(header);
    return true;
}

}  // namespace

std::unique_ptr<HEADER> http_header_parse_request(std::string_view text, HeaderError *error) {
    HeaderError ignored;
    if (!error) error = &ignored;
    *error = HeaderError::None;

    std::string_view first, block;
    if (!request_line_find(text, &first, &block)) {
        *error = HeaderError::Malformed;
        putlog(LOG_ERRORS | LOG_SECURITY, "malformatted request header");
        return nullptr;
    }
    std::optional<RequestLine> line = request_line_split(first, error);
    if (!line) return nullptr;
    auto header = header_new();
    if (!request_target_read(*header, *line, error)) return nullptr;

    header->method = std::string(line->method);
    *error = http_header_list_parse(*header, block, true);
    if (*error != HeaderError::None) return nullptr;
    if (header->header_flags & HEADER_CONTENT_LENGTH) header->header_flags |= HEADER_BODY_UNREAD;
    if (header->chunked) header->header_flags |= HEADER_BODY_UNREAD;
    header->raw.assign(block.substr(0, header_length(block.data(), block.size())));
    return header;
}

std::unique_ptr<HEADER> http_header_parse_response(std::string_view text) {
    size_t position = 0;
    std::string_view first;
    bool have_line = next_line(text, &position, &first);
    auto malformed = [&]() {
        putlog(LOG_ERRORS | LOG_HEADERFILTER, "malformatted server response:\n%.*s",
               static_cast<int>(std::min<size_t>(text.size(), 1024)), text.data());
        return nullptr;
    };
    if (!have_line || first.size() > HEADER_STATUS_MAX) return malformed();

    // "<word>/<c>.<c> <number>": anything else is an HTTP/0.9 answer.
    size_t slash = first.find('/');
    bool status_line = slash != std::string_view::npos && slash >= 1 && slash <= 10 &&
                       first.size() >= slash + 6 && first[slash + 2] == '.' &&
                       first[slash + 4] == ' ' &&
                       isdigit(static_cast<unsigned char>(first[slash + 5]));
    auto header = header_new();
    header->type = HEADER_RESPONSE;
    if (!status_line) {
        header->version = 0;
        header->code = 200;
        putlog(LOG_DEBUGGING | LOG_REQUESTS, "HTTP/0.9 header");
        header->raw = "HTTP/1.1 200 OK\r\n\r\n";
        return header;
    }
    header->version = istarts_with(first, "HTTP/1.1") ? 2 : 1;
    int code = 0;
    for (size_t i = slash + 5; i < first.size() && isdigit(static_cast<unsigned char>(first[i]));
         i++) {
        code = code * 10 + (first[i] - '0');
        if (code > 999) return malformed();
    }
    if (code < 1) return malformed();
    header->code = code;
    if (http_header_list_parse(*header, text, false) != HeaderError::None) return malformed();
    header->raw.assign(text.substr(0, header_length(text.data(), text.size())));
    if (code == 401 || code == 407) header->header_flags |= HEADER_AUTH;
    return header;
}

void header_complete(HEADER &header) {
    // Built in place in one piece: the pieces' sums would each allocate.
    char port[16];
    auto [port_end, ignored] = std::to_chars(port, port + sizeof(port), header.port);
    std::string_view port_text(port, static_cast<size_t>(port_end - port));
    std::string &url = header.url;
    url.clear();
    url.reserve(header.proto.size() + 4 + header.host.size() + port_text.size() +
                header.file.size());
    url.append(header.proto).append("://").append(header.host).append(":").append(port_text);
    url.append(header.file);
}

std::string header_proxy_target(const HEADER &request) {
    std::string out = request.proto + "://";
    if (!request.user.empty() && !request.password.empty())
        out.append(url_escape(request.user))
            .append(":")
            .append(url_escape(request.password))
            .append("@");
    out.append(request.host);
    // A scheme without a default port and no port in the URL (port 0) is
    // written without one, never as ":0".
    if (request.port != 0) out.append(":").append(std::to_string(request.port));
    out.append(request.file);
    return out;
}

HeaderError header_target_check(const HEADER &request) {
    std::string target = header_proxy_target(request);
    // Percent-encoding credentials can make the written URL longer than the
    // one that was read.
    if (target.size() > HEADER_TARGET_MAX) return HeaderError::UrlTooLong;
    HEADER again;
    again.type = HEADER_ABSOLUTE;
    if (has_control_bytes(target) || parse_request_target(again, target) != HeaderError::None)
        return HeaderError::InvalidUrl;
    bool pair = !request.user.empty() && !request.password.empty();
    bool same = again.proto == request.proto && again.host == request.host &&
                again.port == request.port && again.file == request.file &&
                again.user == (pair ? request.user : "") &&
                again.password == (pair ? request.password : "");
    return same ? HeaderError::None : HeaderError::InvalidUrl;
}

int header_type(const char *text, size_t length) {
    size_t n = std::min<size_t>(length, 5);
    return n > 0 && strncasecmp(text, "HTTP/", n) == 0 ? 1 : 3;
}

size_t header_length(const char *text, size_t max) {
    if (max == 0) return 0;
    // The text ends at a NUL byte, if there is one.
    if (const void *nul = memchr(text, '\0', max)) max = static_cast<const char *>(nul) - text;
    size_t i = 0;
    while (const void *found = memchr(text + i, '\n', max - i)) {
        i = static_cast<const char *>(found) - text;
        size_t j = i + 1;
        while (j < max && text[j] == '\r') j++;
        if (j < max && text[j] == '\n') return j + 1;
        i++;
    }
    return max;
}

bool detect_end_of_headers(const char *text, size_t position) {
    auto line_end = [](char c) { return c == '\0' || c == '\r' || c == '\n'; };
    return position > 3 && line_end(text[position]) && line_end(text[position - 1]) &&
           line_end(text[position - 2]) && line_end(text[position - 3]);
}

// Room for a built header: its lines, the texts that can be long and the
// fixed names and short values, so that the text is allocated once.
size_t header_text_estimate(const HEADER &header, const std::vector<HTTP_HEADER> &lines) {
    size_t size = 512;
    for (const HTTP_HEADER &line : lines) size += line.name.size() + line.value.size() + 4;
    for (const std::string *text : {&header.url, &header.file, &header.host}) size += text->size();
    // The lines the writer writes from the header's members.
    for (const KnownHeader &known : KNOWN_HEADERS)
        if (known.field) size += known.name.size() + (header.*known.field).size() + 4;
    return size;
}

namespace {
// Set once at start-up, before any worker writes a header.
CookieLineFilter cookie_line_filter = nullptr;
}  // namespace

void header_cookie_filter_install(CookieLineFilter filter) {
    cookie_line_filter = filter;
}

namespace {

bool to_client(int mode) {
    return mode == HEADER_TO_CLIENT || mode == HEADER_TO_CLIENT_CACHED;
}

// Connection and Proxy-Connection: to the client the one its request used,
// saying whether the connection stays; upstream Connection for the server
// connection, and Proxy-Connection to a parent proxy.
void connection_line_write(std::string &out, const KnownHeader &known, int mode,
                           const HeaderWriteContext &context) {
    const bool proxy_line = known.known == Known::ProxyConnection;
    if (to_client(mode)) {
        if (proxy_line == (context.client_request_type == HEADER_ORIGIN)) return;
        append_line(out, known.name, context.keepalive_client == 1 ? "keep-alive" : "close");
    } else if (!proxy_line) {
        append_line(out, known.name, context.keepalive_server == 1 ? "keep-alive" : "close");
    } else if (mode == HEADER_TO_PROXY) {
        append_line(out, known.name, "keep-alive");
    }
}

// One line of the table the writer writes itself: from its member, or by
// the line's own rule.
void known_line_write(std::string &out, const KnownHeader &known, const HEADER &header, int mode,
                      const HeaderWriteContext &context) {
    switch (known.known) {
        case Known::ContentLength:
            if (header.header_flags & HEADER_CONTENT_LENGTH)
                append_line(out, known.name, std::to_string(header.content_length));
            return;
        case Known::TransferEncoding:
            if (header.chunked) append_line(out, known.name, "chunked");
            return;
        case Known::Host:
            out.append(known.name).append(": ").append(header.host);
            if (header.port != protocol_port(header.proto) || header.type == HEADER_CONNECT)
                out.append(":").append(std::to_string(header.port));
            out.append("\r\n");
            return;
        case Known::Connection:
        case Known::ProxyConnection:
            connection_line_write(out, known, mode, context);
            return;
        case Known::ProxyAuthorization:
            // Only a parent proxy is sent credentials: the connection's own
            // for that parent, else the client's.
            if (mode == HEADER_TO_PROXY)
                append_if(out, known.name,
                          !context.proxy_authorization.empty() ? context.proxy_authorization
                                                               : header.proxy_authorization);
            return;
        default:
            append_if(out, known.name, header.*known.field);
    }
}

// "<protocol> <code> <reason>": a status line.
void status_line_write(std::string &out, std::string_view protocol, int code) {
    char digits[16];
    const char *end = std::to_chars(digits, digits + sizeof(digits), code).ptr;
    out.append(protocol).append(" ").append(digits, static_cast<size_t>(end - digits));
    out.append(" ").append(code_to_error(code));
}

// The request or status line, as `mode` addresses the peer.
void start_line_write(std::string &out, const HEADER &header, int mode) {
    switch (header.type) {
        case HEADER_RESPONSE:
            status_line_write(out, "HTTP/1.1", header.code);
            break;
        case HEADER_ICAP_REQUEST:
            out.append(header.method).append(" ").append(header.url).append(" ICAP/1.0");
            break;
        case HEADER_ICAP_RESPONSE:
        case HEADER_ICAP_RESPONSE2:
            status_line_write(out, "ICAP/1.0", header.code);
            break;
        default:
            if (mode == HEADER_TO_ORIGIN) {
                out.append(header.method).append(" ").append(header.file).append(" HTTP/1.1");
            } else if (header.type == HEADER_CONNECT) {
                out.append("CONNECT ").append(header.host).append(":");
                out.append(std::to_string(header.port)).append(" HTTP/1.1");
            } else {
                out.append(header.method).append(" ").append(header_proxy_target(header));
                out.append(" HTTP/1.1");
            }
    }
    out += "\r\n";
}

}  // namespace

std::string header_build(HEADER &header, int mode, HeaderWriteContext &context) {
    std::string out;
    header_build_into(out, header, mode, context);
    return out;
}

void header_build_into(std::string &out, HEADER &header, int mode, HeaderWriteContext &context) {
    const auto &lines =
        (header.header_flags & HEADER_FILTERED) ? header.filtered_lines : header.lines;
    out.clear();
    // Text that kept the room of an earlier header skips the estimate: most
    // headers fit, and a longer one only grows the text once or twice.
    constexpr size_t ROOM_WITHOUT_ESTIMATE = 1024;
    if (out.capacity() < ROOM_WITHOUT_ESTIMATE) out.reserve(header_text_estimate(header, lines));
    start_line_write(out, header, mode);

    const bool cookies_filtered =
        cookie_line_filter && context.connection && header.type != HEADER_ICAP_REQUEST &&
        header.type != HEADER_ICAP_RESPONSE && header.type != HEADER_ICAP_RESPONSE2;
    for (const HTTP_HEADER &line : lines) {
        if (line.flag != 1) continue;
        // "Set-Cookie2" and "Cookie2" are cookie lines too.
        if (cookies_filtered &&
            (istarts_with(line.name, "set-cookie") || istarts_with(line.name, "cookie"))) {
            if (std::optional<std::string> value =
                    cookie_line_filter(*context.connection, header, line))
                append_line(out, line.name, *value);
            continue;
        }
        append_line(out, line.name, line.value);
    }

    // Any other mode above the client's writes the body's lines only.
    const WriteDirection direction = to_client(mode)          ? TO_CLIENT
                                     : mode >= HEADER_TO_ICAP ? TO_ICAP
                                                              : UPSTREAM;
    if (direction == TO_CLIENT) {
        // Without a length the body runs to the close; answers that carry
        // no body (to HEAD, 1xx, 204, 304) need none.
        bool bodyless = context.head_request || (header.code >= 100 && header.code < 200) ||
                        header.code == 204 || header.code == 304;
        if (!bodyless && !(header.header_flags & HEADER_CONTENT_LENGTH) && !header.chunked)
            context.keepalive_client = 0;
    }
    for (const KnownHeader *known : written_lines(direction))
        known_line_write(out, *known, header, mode, context);
    if (direction == TO_CLIENT) {
        // Set by the cache, never read from a peer.
        append_if(out, "Age", header.age);
        append_if(out, "Warning", header.warning);
        if (!header.www_authenticate.empty())
            append_line(out, "Proxy-support", "Session-Based-Authentication");
    }
    out += "\r\n";
}

std::string header_interim_build(const HEADER &interim) {
    const char *reason = "Informational";
    if (interim.code == 100) reason = "Continue";
    if (interim.code == 102) reason = "Processing";
    if (interim.code == 103) reason = "Early Hints";
    std::string out = "HTTP/1.1 " + std::to_string(interim.code) + " " + reason + "\r\n";
    // Connection names further fields that end at this hop.
    std::vector<std::string> named;
    for (const HTTP_HEADER &line : interim.lines) {
        if (!iequals(line.name, "connection")) continue;
        std::string_view rest = line.value;
        while (!rest.empty()) {
            size_t comma = rest.find(',');
            std::string_view token = rest.substr(0, comma);
            while (!token.empty() && is_blank(token.front())) token.remove_prefix(1);
            while (!token.empty() && is_blank(token.back())) token.remove_suffix(1);
            if (!token.empty()) named.emplace_back(token);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
    }
    static constexpr std::string_view hop_by_hop[] = {
        "connection", "keep-alive", "proxy-connection", "transfer-encoding",
        "te",         "trailer",    "upgrade",          "content-length"};
    for (const HTTP_HEADER &line : interim.lines) {
        auto same = [&](std::string_view name) { return iequals(line.name, name); };
        if (std::any_of(std::begin(hop_by_hop), std::end(hop_by_hop), same) ||
            std::any_of(named.begin(), named.end(), same))
            continue;
        append_line(out, line.name, line.value);
    }
    out += "\r\n";
    return out;
}

std::string header_log_text(std::string_view text) {
    static const char *const secret[] = {"authorization", "proxy-authorization", "cookie",
                                         "set-cookie"};
    std::string out;
    size_t position = 0;
    bool first = true;
    while (position < text.size()) {
        size_t end = text.find('\n', position);
        size_t stop = end == std::string_view::npos ? text.size() : end + 1;
        std::string_view line = text.substr(position, stop - position);
        position = stop;
        // The line break stays; what the peer wrote inside a line is escaped
        // so that it cannot break the line or forge a log line of its own.
        size_t content_end = line.size();
        if (content_end > 0 && line[content_end - 1] == '\n') content_end--;
        if (content_end > 0 && line[content_end - 1] == '\r') content_end--;
        std::string_view ending = line.substr(content_end);
        line = line.substr(0, content_end);
        std::string shown;
        size_t colon = line.find(':');
        if (first) {
            first = false;
            shown = line;
            // "GET http://user:password@host/ ...": hide the password.
            size_t scheme = line.find("://");
            if (scheme != std::string_view::npos) {
                size_t host = scheme + 3;
                size_t authority_end = line.find_first_of("/?# ", host);
                if (authority_end == std::string_view::npos) authority_end = line.size();
                std::string_view authority = line.substr(host, authority_end - host);
                size_t at = authority.rfind('@');
                size_t password = authority.find(':');
                if (at != std::string_view::npos && password != std::string_view::npos &&
                    password < at) {
                    shown = line.substr(0, host + password + 1);
                    shown += "[hidden]";
                    shown += line.substr(host + at);
                }
            }
        } else if (colon != std::string_view::npos &&
                   std::any_of(std::begin(secret), std::end(secret), [&](const char *name) {
                       return iequals(line.substr(0, colon), name);
                   })) {
            shown = line.substr(0, colon);
            shown += ": [hidden]";
        } else {
            shown = line;
        }
        out += log_escape(shown);
        out += ending;
    }
    return out;
}

void via_header_update(HEADER &request, std::string_view name) {
    const std::string_view version = VERSION_TEXT;
    std::string &via = request.via;
    via.reserve(via.size() + name.size() + version.size() + 16);
    if (!via.empty()) via += ", ";
    via.append(name);
    via.append(" (Quillvane ").append(version).append(")");
}

void xcache_header_update(HEADER &response, bool miss) {
    const std::string_view version = VERSION_TEXT;
    std::string &x_cache = response.x_cache;
    x_cache.reserve(x_cache.size() + version.size() + 24);
    if (!x_cache.empty()) x_cache += ", ";
    x_cache.append(miss ? "MISS" : "HIT").append(" from Quillvane ").append(version);
}

std::string http_date(time_t when) {
    struct tm gmt;
    gmtime_r(&when, &gmt);
    char text[64];
    strftime(text, sizeof(text), "%a, %d %b %Y %T GMT", &gmt);
    return text;
}

void conditional_header(HEADER &header, time_t modified) {
    header.if_modified_since = http_date(modified);
}

void header_variables(std::map<std::string, std::string> &variables, std::string_view prefix,
                      const std::vector<HTTP_HEADER> &lines) {
    std::string key;
    for (const HTTP_HEADER &line : lines) {
        size_t length = std::min<size_t>(line.name.size(), 1023);
        key.assign(prefix).append(1, '[');
        for (size_t i = 0; i < length; i++) key += ascii_lower(line.name[i]);
        key += ']';
        variables.insert_or_assign(key, line.value);
    }
}

void header_variables_defer(TemplateVariables &variables, std::string_view prefix,
                            HeaderSlot &slot) {
    const HEADER &header = slot.pin();
    variables.defer(
        prefix,
        [](VARIABLES &map, std::string_view group, const void *source) {
            header_variables(map, group, static_cast<const HEADER *>(source)->lines);
        },
        &header);
}

HeaderAccumulator::Result HeaderAccumulator::add(std::string_view line) {
    bool blank =
        std::all_of(line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n'; });
    if (blank && block.empty()) return More;  // empty lines before a request
    if (block.empty()) block.reserve(1024);   // most blocks fit: grown once
    block.append(line);
    if (block.size() >= HEADER_BLOCK_MAX - 1) return TooLong;
    return blank ? Done : More;
}

size_t HeaderAccumulator::room() const {
    return block.size() >= HEADER_BLOCK_MAX - 3 ? 0 : HEADER_BLOCK_MAX - 3 - block.size();
}
