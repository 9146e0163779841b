// Field positions of the "redirect" section.
//
// The section's code reads its fields by these positions and names;
// schema_test checks them against etc/section.xml. A list row is
// X(position, ID, "name", "TYPE", flags); add new fields at the end only.
#pragma once

#include "config/fields/common.h"

// Global fields.
#define QV_FIELDS_REDIRECT(X) X(0, ENABLED, "enabled", "BOOL", QV_FIELD_PLAIN)

// Entry fields (template "rule"; subsection "rule").
#define QV_FIELDS_REDIRECT_RULE(X)                                    \
    X(0, ENABLED, "enabled", "BOOL", QV_FIELD_PLAIN)                  \
    X(1, COMMENT, "comment", "STRING", QV_FIELD_PLAIN)                \
    X(2, LDAPPROFILES, "ldapprofiles", "STRING_LIST", QV_FIELD_PLAIN) \
    X(3, PROFILES, "profiles", "STRING_LIST", QV_FIELD_PLAIN)         \
    X(4, PATTERN, "pattern", "STRING", QV_FIELD_PATTERN)              \
    X(5, REPLACEMENT, "replacement", "STRING", QV_FIELD_PLAIN)        \
    X(6, PORT, "port", "INT", QV_FIELD_PLAIN)                         \
    X(7, SEND302, "send302", "BOOL", QV_FIELD_PLAIN)                  \
    X(8, ENCODING, "encoding", "INT", QV_FIELD_PLAIN)                 \
    X(9, APPLYTO, "applyto", "INT", QV_FIELD_PLAIN)

#define QV_ENUM_ROW(pos, id, name, type, flags) REDIRECT_##id = pos,
enum RedirectField { QV_FIELDS_REDIRECT(QV_ENUM_ROW) };
#undef QV_ENUM_ROW
inline constexpr int REDIRECT_FIELD_COUNT = 0 QV_FIELDS_REDIRECT(QV_COUNT_ROW);

#define QV_ENUM_ROW(pos, id, name, type, flags) REDIRECT_RULE_##id = pos,
enum RedirectRuleField { QV_FIELDS_REDIRECT_RULE(QV_ENUM_ROW) };
#undef QV_ENUM_ROW
inline constexpr int REDIRECT_RULE_FIELD_COUNT = 0 QV_FIELDS_REDIRECT_RULE(QV_COUNT_ROW);
