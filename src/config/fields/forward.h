// Field positions of the "forward" section.
//
// The section's code reads its fields by these positions and names;
// schema_test checks them against etc/section.xml. A list row is
// X(position, ID, "name", "TYPE", flags); add new fields at the end only.
#pragma once

#include "config/fields/common.h"

// Global fields.
#define QV_FIELDS_FORWARD(X)                                 \
    X(0, ENABLED, "enabled", "BOOL", QV_FIELD_PLAIN)         \
    X(1, CARP, "carp", "BOOL", QV_FIELD_PLAIN)               \
    X(2, CARPMODULUS, "carpmodulus", "UINT", QV_FIELD_PLAIN) \
    X(3, ICPALLOW, "icpallow", "IP_RANGE_LIST", QV_FIELD_PLAIN)

// Entry fields (template "rule"; subsection "rule").
#define QV_FIELDS_FORWARD_RULE(X)                                     \
    X(0, ENABLED, "enabled", "BOOL", QV_FIELD_PLAIN)                  \
    X(1, COMMENT, "comment", "STRING", QV_FIELD_PLAIN)                \
    X(2, LDAPPROFILES, "ldapprofiles", "STRING_LIST", QV_FIELD_PLAIN) \
    X(3, PROFILES, "profiles", "STRING_LIST", QV_FIELD_PLAIN)         \
    X(4, PROXY, "proxy", "STRING", QV_FIELD_PLAIN)                    \
    X(5, USERNAME, "username", "STRING", QV_FIELD_PLAIN)              \
    X(6, PASSWORD, "password", "STRING", QV_FIELD_SECRET)             \
    X(7, DOMAIN, "domain", "STRING", QV_FIELD_PLAIN)                  \
    X(8, PORT, "port", "INT", QV_FIELD_PLAIN)                         \
    X(9, PEERTYPE, "peertype", "INT", QV_FIELD_PLAIN)                 \
    X(10, PEERPORT, "peerport", "INT", QV_FIELD_PLAIN)                \
    X(11, TYPE, "type", "INT", QV_FIELD_PLAIN)                        \
    X(12, PROTOCOLS, "protocols", "INT", QV_FIELD_PLAIN)

#define QV_ENUM_ROW(pos, id, name, type, flags) FORWARD_##id = pos,
enum ForwardField { QV_FIELDS_FORWARD(QV_ENUM_ROW) };
#undef QV_ENUM_ROW
inline constexpr int FORWARD_FIELD_COUNT = 0 QV_FIELDS_FORWARD(QV_COUNT_ROW);

#define QV_ENUM_ROW(pos, id, name, type, flags) FORWARD_RULE_##id = pos,
enum ForwardRuleField { QV_FIELDS_FORWARD_RULE(QV_ENUM_ROW) };
#undef QV_ENUM_ROW
inline constexpr int FORWARD_RULE_FIELD_COUNT = 0 QV_FIELDS_FORWARD_RULE(QV_COUNT_ROW);
