// Field positions of the "ldap" section.
//
// The section's code reads its fields by these positions and names;
// schema_test checks them against etc/section.xml. A list row is
// X(position, ID, "name", "TYPE", flags); add new fields at the end only.
#pragma once

#include "config/fields/common.h"

// Global fields.
#define QV_FIELDS_LDAP(X) X(0, ENABLED, "enabled", "BOOL", QV_FIELD_PLAIN)

// Entry fields (template "directory"; subsection "directory").
#define QV_FIELDS_LDAP_DIRECTORY(X)                                          \
    X(0, ENABLED, "enabled", "BOOL", QV_FIELD_PLAIN)                         \
    X(1, COMMENT, "comment", "STRING", QV_FIELD_PLAIN)                       \
    X(2, PROXYNAME, "proxyname", "STRING", QV_FIELD_PLAIN)                   \
    X(3, SERVER, "server", "STRING", QV_FIELD_PLAIN)                         \
    X(4, PORT, "port", "INT", QV_FIELD_PLAIN)                                \
    X(5, SSL, "ssl", "BOOL", QV_FIELD_PLAIN)                                 \
    X(6, RESERVED, "reserved", "INT", QV_FIELD_PLAIN)                        \
    X(7, SIZELIMIT, "sizelimit", "INT", QV_FIELD_PLAIN)                      \
    X(8, USERFILTER, "userfilter", "STRING", QV_FIELD_PLAIN)                 \
    X(9, GROUPFILTER, "groupfilter", "STRING", QV_FIELD_PLAIN)               \
    X(10, BINDDN, "binddn", "STRING", QV_FIELD_PLAIN)                        \
    X(11, BINDPASSWORD, "bindpassword", "STRING", QV_FIELD_SECRET)           \
    X(12, BASEDN, "basedn", "STRING", QV_FIELD_PLAIN)                        \
    X(13, DOMAIN, "domain", "STRING", QV_FIELD_PLAIN)                        \
    X(14, LOGINATTRIBUTES, "loginattributes", "STRING_LIST", QV_FIELD_PLAIN) \
    X(15, GROUPATTRIBUTES, "groupattributes", "STRING_LIST", QV_FIELD_PLAIN) \
    X(16, STARTTLS, "starttls", "BOOL", QV_FIELD_PLAIN)

#define QV_ENUM_ROW(pos, id, name, type, flags) LDAP_##id = pos,
enum LdapField { QV_FIELDS_LDAP(QV_ENUM_ROW) };
#undef QV_ENUM_ROW
inline constexpr int LDAP_FIELD_COUNT = 0 QV_FIELDS_LDAP(QV_COUNT_ROW);

#define QV_ENUM_ROW(pos, id, name, type, flags) LDAP_DIRECTORY_##id = pos,
enum LdapDirectoryField { QV_FIELDS_LDAP_DIRECTORY(QV_ENUM_ROW) };
#undef QV_ENUM_ROW
inline constexpr int LDAP_DIRECTORY_FIELD_COUNT = 0 QV_FIELDS_LDAP_DIRECTORY(QV_COUNT_ROW);
