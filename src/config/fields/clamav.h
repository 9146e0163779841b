// Field positions of the "clamav" section.
//
// The section's code reads its fields by these positions and names;
// schema_test checks them against etc/section.xml. A list row is
// X(position, ID, "name", "TYPE", flags); add new fields at the end only.
#pragma once

#include "config/fields/common.h"

// Global fields.
#define QV_FIELDS_CLAMAV(X)                          \
    X(0, ENABLED, "enabled", "BOOL", QV_FIELD_PLAIN) \
    X(1, HOST, "host", "STRING", QV_FIELD_PLAIN)     \
    X(2, PORT, "port", "INT", QV_FIELD_PLAIN)        \
    X(3, TEMPLATE, "template", "STRING", QV_FIELD_PLAIN)

// Entry fields (template "rule"; subsection "rule").
#define QV_FIELDS_CLAMAV_RULE(X)                                      \
    X(0, ENABLED, "enabled", "BOOL", QV_FIELD_PLAIN)                  \
    X(1, COMMENT, "comment", "STRING", QV_FIELD_PLAIN)                \
    X(2, LDAPPROFILES, "ldapprofiles", "STRING_LIST", QV_FIELD_PLAIN) \
    X(3, PROFILES, "profiles", "STRING_LIST", QV_FIELD_PLAIN)         \
    X(4, TEMPLATE, "template", "STRING", QV_FIELD_PLAIN)

#define QV_ENUM_ROW(pos, id, name, type, flags) CLAMAV_##id = pos,
enum ClamavField { QV_FIELDS_CLAMAV(QV_ENUM_ROW) };
#undef QV_ENUM_ROW
inline constexpr int CLAMAV_FIELD_COUNT = 0 QV_FIELDS_CLAMAV(QV_COUNT_ROW);

#define QV_ENUM_ROW(pos, id, name, type, flags) CLAMAV_RULE_##id = pos,
enum ClamavRuleField { QV_FIELDS_CLAMAV_RULE(QV_ENUM_ROW) };
#undef QV_ENUM_ROW
inline constexpr int CLAMAV_RULE_FIELD_COUNT = 0 QV_FIELDS_CLAMAV_RULE(QV_COUNT_ROW);
