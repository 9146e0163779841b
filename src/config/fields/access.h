// Field positions of the "access" section.
//
// The section's code reads its fields by these positions and names;
// schema_test checks them against etc/section.xml. A list row is
// X(position, ID, "name", "TYPE", flags); add new fields at the end only.
#pragma once

#include "config/fields/common.h"

// Global fields.
#define QV_FIELDS_ACCESS(X)                                               \
    X(0, ALLOWFIRST, "allowfirst", "BOOL", QV_FIELD_PLAIN)                \
    X(1, NTLM, "ntlm", "BOOL", QV_FIELD_PLAIN)                            \
    X(2, DEFAULTPERMISSIONS, "defaultpermissions", "INT", QV_FIELD_PLAIN) \
    X(3, NTLMHOST, "ntlmhost", "STRING", QV_FIELD_PLAIN)                  \
    X(4, NTLMPORT, "ntlmport", "INT", QV_FIELD_PLAIN)                     \
    X(5, INTERFACESESSION, "interfacesession", "INT", QV_FIELD_PLAIN)     \
    X(6, METRICSTOKEN, "metricstoken", "STRING", QV_FIELD_SECRET)

// Entry fields (template "entry"; subsections "allow", "deny").
#define QV_FIELDS_ACCESS_ENTRY(X)                                            \
    X(0, ENABLED, "enabled", "BOOL", QV_FIELD_PLAIN)                         \
    X(1, COMMENT, "comment", "STRING", QV_FIELD_PLAIN)                       \
    X(2, LOGPROFILES, "logprofiles", "BOOL", QV_FIELD_PLAIN)                 \
    X(3, LDAPPROFILES, "ldapprofiles", "STRING_LIST", QV_FIELD_PLAIN)        \
    X(4, INTERFACES, "interfaces", "STRING_LIST", QV_FIELD_PLAIN)            \
    X(5, IPRANGE, "iprange", "IP_RANGE_LIST", QV_FIELD_PLAIN)                \
    X(6, AUTHMODE, "authmode", "INT", QV_FIELD_PLAIN)                        \
    X(7, USERNAME, "username", "STRING", QV_FIELD_PATTERN)                   \
    X(8, PASSWORD, "password", "STRING", QV_FIELD_SECRET)                    \
    X(9, PERMISSIONS, "permissions", "INT", QV_FIELD_PLAIN)                  \
    X(10, BYPASS, "bypass", "INT", QV_FIELD_PLAIN)                           \
    X(11, INTERFACEUSER, "interfaceuser", "STRING", QV_FIELD_PLAIN)          \
    X(12, INTERFACEPASSWORD, "interfacepassword", "STRING", QV_FIELD_SECRET) \
    X(13, ADDPROFILES, "addprofiles", "STRING", QV_FIELD_PLAIN)

#define QV_ENUM_ROW(pos, id, name, type, flags) ACCESS_##id = pos,
enum AccessField { QV_FIELDS_ACCESS(QV_ENUM_ROW) };
#undef QV_ENUM_ROW
inline constexpr int ACCESS_FIELD_COUNT = 0 QV_FIELDS_ACCESS(QV_COUNT_ROW);

#define QV_ENUM_ROW(pos, id, name, type, flags) ACCESS_ENTRY_##id = pos,
enum AccessEntryField { QV_FIELDS_ACCESS_ENTRY(QV_ENUM_ROW) };
#undef QV_ENUM_ROW
inline constexpr int ACCESS_ENTRY_FIELD_COUNT = 0 QV_FIELDS_ACCESS_ENTRY(QV_COUNT_ROW);
