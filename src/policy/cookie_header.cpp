/*
 * Parses one Cookie or Set-Cookie header value into cookie pairs, the filter-tested attributes
 * (domain, path, expiry, version) and the attributes only the client reads, and writes them back
 * in a fixed order. Parse splits the value at ";" and trims each part. Bare words become valueless
 * cookies in a request, but in a response they are kept only when they are Secure, HttpOnly or
 * Partitioned. Name=value parts of a response pass through attribute_take first. Build and Masked
 * both go through written(), which hides cookie values for logs.
 */
#include "policy/cookie_header.h"

#include "log/log.h"
#include "util/text.h"
#include "util/times.h"

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

// Attributes without a value that a client reads; any other bare word of a
// Set-Cookie value has no meaning and is dropped.
bool is_flag_attribute(std::string_view name) {
    return equal_nocase(name, "secure") || equal_nocase(name, "httponly") ||
           equal_nocase(name, "partitioned");
}

}  // namespace

CookieHeader::CookieHeader(std::string_view text, CookieLine line) : line(line) {
    Parse(text);
}

void CookieHeader::Parse(std::string_view text) {
    // An empty value leaves no pairs, so Build() returns an empty string.
    if (text.empty()) return;
    size_t position = 0;
    // `<=` lets the text after the last ";" be read; a trailing ";" gives an empty part, which is
    // skipped.
    while (position <= text.size()) {
        size_t end = text.find(';', position);
        if (end == std::string_view::npos) end = text.size();
        std::string_view part = trimmed(text.substr(position, end - position));
        position = end + 1;
        if (part.empty()) continue;
        size_t equals = part.find('=');
        if (equals == std::string_view::npos) {
            // A request may send a bare cookie name; it is kept without "=" so it is written back
            // the same way.
            if (line == CookieLine::Request)
                pairs.push_back({std::string(part), "", false});
            else if (is_flag_attribute(part))
                attributes.push_back({std::string(part), "", false});
            continue;
        }
        std::string_view name = trimmed(part.substr(0, equals));
        std::string_view value = trimmed(part.substr(equals + 1));
        if (line == CookieLine::Response) {
            std::string_view bare = name;
            // One leading "$" is dropped, so "$Path" is treated as "Path"; a non-attribute keeps
            // its "$" in the cookie's name.
            if (!bare.empty() && bare.front() == '$') bare.remove_prefix(1);
            // For example, "a=1; Path=/; Max-Age=60" puts a=1 in pairs, "/" in path, and Max-Age
            // in attributes.
            if (attribute_take(bare, value, part)) continue;
        }
        // A cookie whose value is empty is still a cookie.
        pairs.push_back({std::string(name), std::string(value), true});
    }
    // The debug line shows the masked form, so cookie values stay out of logs.
    if (putlog_wanted(LOG_DEBUGGING | LOG_COOKIEFILTER))
        putlog(LOG_DEBUGGING | LOG_COOKIEFILTER, "%s: %s", "Parse", Masked().c_str());
}

bool CookieHeader::attribute_take(std::string_view name, std::string_view value,
                                  std::string_view part) {
    const bool known = equal_nocase(name, "version") || equal_nocase(name, "domain") ||
                       equal_nocase(name, "path") || equal_nocase(name, "expires") ||
                       equal_nocase(name, "max-age") || equal_nocase(name, "samesite");
    if (!known) return false;
    // An attribute without a value says nothing: the client ignores it too.
    if (value.empty()) return true;
    if (equal_nocase(name, "version")) {
        // A negative result is stored as 0, and version 0 is not written back.
        version = static_cast<int>(parse_bounded(value, 1000000));
        if (version < 0) version = 0;
    } else if (equal_nocase(name, "domain")) {
        domain = value;
    } else if (equal_nocase(name, "path")) {
        path = value;
    } else if (equal_nocase(name, "expires")) {
        if (std::optional<struct tm> when = cookie_date_parse(value)) {
            expires = *when;
            expires_set = 1;
            return true;
        }
        // An unparsable date is logged and false is returned, so Parse keeps the part as a
        // name=value pair.
        putlog(LOG_WARNINGS | LOG_COOKIEFILTER, "%s: failed: cookie expiry time: %.*s", "Parse",
               static_cast<int>(value.size()), value.data());
        return false;
    } else {
        // Max-Age and SameSite keep the name text before "=" as written, including any "$", and
        // keep their order.
        attributes.push_back(
            {std::string(trimmed(part.substr(0, part.find('=')))), std::string(value), true});
    }
    return true;
}

std::string CookieHeader::written(bool hide_values) const {
    // Attributes alone, without a cookie, give an empty result.
    if (pairs.empty()) return {};
    std::string out;
    auto add = [&out](const CookiePair &pair, bool hide) {
        if (!out.empty()) out += "; ";
        out += pair.name;
        // Only cookie values are hidden; attributes are always passed `false` and shown.
        if (pair.valued) out.append("=").append(hide ? "[hidden]" : pair.value);
    };
    for (const CookiePair &pair : pairs) add(pair, hide_values);
    if (!domain.empty()) out.append("; domain=").append(domain);
    if (!path.empty()) out.append("; path=").append(path);
    // The date is written back from the parsed struct, so its form may differ from the original
    // text.
    if (expires_set) out.append("; expires=").append(cookie_date_format(expires));
    if (version != 0) out.append("; version=").append(std::to_string(version));
    for (const CookiePair &attribute : attributes) add(attribute, false);
    return out;
}

std::string CookieHeader::Build() const {
    std::string out = written(false);
    if (putlog_wanted(LOG_DEBUGGING | LOG_COOKIEFILTER))
        putlog(LOG_DEBUGGING | LOG_COOKIEFILTER, "%s: %s", "Build", written(true).c_str());
    return out;
}

std::string CookieHeader::Masked() const {
    return written(true);
}
