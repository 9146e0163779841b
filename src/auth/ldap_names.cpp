/*
 * Text helpers for directory names. They escape values placed into search filters, split a DN into
 * its relative names and check each one with the OpenLDAP parser, split login names at "@" or a
 * backslash, find a user's domain, and turn a login into the DN cache's key. No function keeps
 * state between calls.
 */
#include "auth/ldap_names.h"

#include <ldap.h>
#include <strings.h>

#include <algorithm>
#include <cctype>

// Each special byte becomes a backslash and two lowercase hex digits taken from its high and low
// nibble, so "(" (0x28) gives "\28". Every other byte, non-ASCII ones included, is copied
// unchanged.
std::string ldap_filter_escape(std::string_view value) {
    static const char hex[] = "0123456789abcdef";
    std::string escaped;
    escaped.reserve(value.size());
    for (char c : value) {
        if (c == '*' || c == '(' || c == ')' || c == '\\' || c == '\0') {
            auto byte = static_cast<unsigned char>(c);
            escaped += '\\';
            escaped += hex[byte >> 4];
            escaped += hex[byte & 0xf];
        } else {
            escaped += c;
        }
    }
    return escaped;
}

namespace {

// `dn` cut at the commas that separate its relative names (not those
// escaped with a backslash or inside quotes), each trimmed of blanks.
std::vector<std::string> split_at_separators(const std::string &dn) {
    std::vector<std::string> parts;
    std::string part;
    bool quoted = false;
    // A backslash copies itself and the next character, so "cn=a\,b" stays one piece. A double
    // quote toggles `quoted`, which keeps commas inside quotes from cutting.
    for (size_t i = 0; i < dn.size(); i++) {
        char c = dn[i];
        if (c == '\\' && i + 1 < dn.size()) {
            part += c;
            part += dn[++i];
            continue;
        }
        if (c == '"') quoted = !quoted;
        if (c == ',' && !quoted) {
            parts.push_back(std::move(part));
            part.clear();
            continue;
        }
        part += c;
    }
    parts.push_back(std::move(part));
    for (std::string &text : parts) {
        size_t start = text.find_first_not_of(' ');
        size_t end = text.find_last_not_of(' ');
        // A trailing blank kept by an escape stays.
        if (end != std::string::npos && end + 1 < text.size() && text[end] == '\\') end++;
        // A piece of only blanks becomes empty, so "a,,b" still yields three pieces.
        text = start == std::string::npos ? std::string() : text.substr(start, end - start + 1);
    }
    return parts;
}

}  // namespace

std::optional<std::vector<std::string>> ldap_dn_components(const std::string &dn) {
    // An embedded NUL is refused because c_str() would cut the text before the library saw the
    // rest.
    if (dn.find('\0') != std::string::npos) return std::nullopt;
    LDAPDN parsed = nullptr;
    if (ldap_str2dn(dn.c_str(), &parsed, LDAP_DN_FORMAT_LDAP) != LDAP_SUCCESS) return std::nullopt;
    size_t count = 0;
    while (parsed && parsed[count]) count++;
    ldap_dnfree(parsed);
    std::vector<std::string> components;
    if (count == 0) return components;
    // The names as the directory wrote them, so that an administrator's
    // "ldapprofiles" matches the DN as it is shown.
    std::vector<std::string> parts = split_at_separators(dn);
    // The hand split must agree with the library: "cn=a,dc=ex" parses as 2 relative names and
    // splits into 2 pieces; any other count gives nullopt.
    if (parts.size() != count) return std::nullopt;
    for (std::string &part : parts) {
        // Each piece must read as one relative name on its own.
        LDAPDN single = nullptr;
        bool one = ldap_str2dn(part.c_str(), &single, LDAP_DN_FORMAT_LDAP) == LDAP_SUCCESS &&
                   single && single[0] && !single[1];
        ldap_dnfree(single);
        if (!one) return std::nullopt;
        // Duplicates are compared exactly, so "DC=ex" and "dc=ex" are both kept.
        if (std::find(components.begin(), components.end(), part) == components.end())
            components.push_back(std::move(part));
    }
    return components;
}

LdapName ldap_name_split(const std::string &name) {
    size_t at = name.find('@');
    // "@" is looked for first, so "corp\bob@x" gives user "corp\bob" and domain "x".
    if (at != std::string::npos) return {name.substr(0, at), name.substr(at + 1)};
    size_t backslash = name.find('\\');
    if (backslash != std::string::npos)
        return {name.substr(backslash + 1), name.substr(0, backslash)};
    return {name, {}};
}

std::string get_user_domain(const std::string &name) {
    size_t at = name.find('@');
    if (at != std::string::npos) return name.substr(at + 1);
    size_t backslash = name.find('\\');
    if (backslash != std::string::npos) return name.substr(0, backslash);
    // Only a name holding a comma is read as a DN: "uid=bob,dc=ex,dc=com" gives "dc=ex,dc=com".
    if (name.find(',') == std::string::npos) return {};
    for (size_t i = 0; i + 3 <= name.size(); i++)
        if (strncasecmp(name.c_str() + i, "dc=", 3) == 0) return name.substr(i);
    return {};
}

// The key is a plain sum over the upper-cased bytes, so case and the order of the characters do
// not change it. For "a" it is 65*20 + 16 + 4 + 8111 = 9431.
uint32_t dn_cache_key(std::string_view name) {
    uint32_t sum = 0;
    for (char c : name) {
        uint32_t upper = static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(c)));
        sum += upper * 20 + (upper >> 2) + (upper >> 4) + 8111;
    }
    return sum;
}
