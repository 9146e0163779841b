// Directory names as text: values put into search filters, DNs split into
// their relative names, login names with a domain, and the DN cache's key.
// Pure functions of their input, so outside data can be thrown at them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// `value` escaped for an LDAP search filter (RFC 4515): "*", "(", ")", "\"
// and NUL become "\2a", "\28", "\29", "\5c" and "\00", so a login name is
// always compared as the text it is.
std::string ldap_filter_escape(std::string_view value);

// The relative names of `dn` (RFC 4514 escapes kept, each once, in order),
// read with the directory library's DN parser; nullopt when `dn` is not a DN.
std::optional<std::vector<std::string>> ldap_dn_components(const std::string &dn);

// A login name split into its user and domain parts: "user@domain" and
// "domain\user" give both, any other name only the user.
struct LdapName {
    std::string user;
    std::string domain;
};
LdapName ldap_name_split(const std::string &name);

// The domain a user belongs to: after "@", before a backslash, or for a DN
// (it holds ",") the text from its first "dc="; empty when none.
std::string get_user_domain(const std::string &name);

// The DN cache's key of a login name (case-insensitive).
uint32_t dn_cache_key(std::string_view name);
