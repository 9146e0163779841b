// Directory names from outside: DNs split into their relative names, values
// escaped for search filters, login names split into user and domain.
#include <ldap.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "auth/ldap_names.h"

#define CHECK(condition)           \
    do {                           \
        if (!(condition)) abort(); \
    } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);

    // An escaped value holds no filter syntax of its own: no bare "*", "(",
    // ")" or NUL, and every backslash starts a two-digit escape.
    std::string escaped = ldap_filter_escape(text);
    CHECK(escaped.size() <= size * 3);
    for (size_t i = 0; i < escaped.size(); i++) {
        char c = escaped[i];
        CHECK(c != '*' && c != '(' && c != ')' && c != '\0');
        if (c == '\\') {
            CHECK(i + 2 < escaped.size());
            CHECK(isxdigit(static_cast<unsigned char>(escaped[i + 1])) &&
                  isxdigit(static_cast<unsigned char>(escaped[i + 2])));
            i += 2;
        }
    }
    // The relative names, when the text is a DN, are pieces of it that the
    // library reads as one relative name each.
    if (auto components = ldap_dn_components(text)) {
        for (const std::string &component : *components) {
            CHECK(!component.empty());
            CHECK(component.size() <= size);
            LDAPDN parsed = nullptr;
            CHECK(ldap_str2dn(component.c_str(), &parsed, LDAP_DN_FORMAT_LDAP) == LDAP_SUCCESS);
            CHECK(parsed && parsed[0] && !parsed[1]);
            ldap_dnfree(parsed);
        }
    }

    LdapName name = ldap_name_split(text);
    CHECK(name.user.size() + name.domain.size() <= size);
    CHECK(get_user_domain(text).size() <= size);
    dn_cache_key(text);
    return 0;
}
