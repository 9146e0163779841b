#include "auth/ldap_names.h"

#include <ldap.h>
#include <strings.h>

#include <algorithm>
#include <cctype>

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

std::optional<std::vector<std::string>> ldap_dn_components(const std::string &dn) {
    LDAPDN parsed = nullptr;
    if (dn.find('\0') != std::string::npos ||
        ldap_str2dn(dn.c_str(), &parsed, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS)
        return std::nullopt;
    std::vector<std::string> components;
    bool whole = true;
    for (int i = 0; parsed && parsed[i]; i++) {
        char *text = nullptr;
        if (ldap_rdn2str(parsed[i], &text, LDAP_DN_FORMAT_LDAPV3 | LDAP_DN_PRETTY) !=
                LDAP_SUCCESS ||
            !text) {
            whole = false;
            break;
        }
        std::string component(text);
        ldap_memfree(text);
        if (std::find(components.begin(), components.end(), component) == components.end())
            components.push_back(std::move(component));
    }
    ldap_dnfree(parsed);
    if (!whole) return std::nullopt;
    return components;
}

LdapName ldap_name_split(const std::string &name) {
    size_t at = name.find('@');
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
    if (name.find(',') == std::string::npos) return {};
    for (size_t i = 0; i + 3 <= name.size(); i++)
        if (strncasecmp(name.c_str() + i, "dc=", 3) == 0) return name.substr(i);
    return {};
}

uint32_t dn_cache_key(std::string_view name) {
    uint32_t sum = 0;
    for (char c : name) {
        uint32_t upper = static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(c)));
        sum += upper * 20 + (upper >> 2) + (upper >> 4) + 8111;
    }
    return sum;
}
