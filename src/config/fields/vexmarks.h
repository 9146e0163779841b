// Field positions of the "Vexmarks" section.
//
// The section's code reads its fields by these positions and names;
// schema_test checks them against etc/section.xml. A list row is
// X(position, ID, "name", "TYPE", flags); add new fields at the end only.
#pragma once

#include "config/fields/common.h"

// Global fields.
#define QV_FIELDS_VEXMARKS(X)                                        \
    X(0, ENABLED, "enabled", "BOOL", QV_FIELD_PLAIN)                 \
    X(1, HINTSDIRECTORY, "hintsdirectory", "STRING", QV_FIELD_PLAIN) \
    X(2, ZONE, "zone", "STRING", QV_FIELD_PLAIN)

// Entry fields (template "rule"; subsection "rule").
#define QV_FIELDS_VEXMARKS_RULE(X)                                    \
    X(0, ENABLED, "enabled", "BOOL", QV_FIELD_PLAIN)                  \
    X(1, COMMENT, "comment", "STRING", QV_FIELD_PLAIN)                \
    X(2, LOGPROFILES, "logprofiles", "BOOL", QV_FIELD_PLAIN)          \
    X(3, LDAPPROFILES, "ldapprofiles", "STRING_LIST", QV_FIELD_PLAIN) \
    X(4, PROFILES, "profiles", "STRING_LIST", QV_FIELD_PLAIN)         \
    X(5, CATEGORIES, "categories", "STRING_LIST", QV_FIELD_PLAIN)     \
    X(6, SCORE, "score", "STRING", QV_FIELD_PLAIN)                    \
    X(7, ADDPROFILES, "addprofiles", "STRING_LIST", QV_FIELD_PLAIN)   \
    X(8, REMOVEPROFILES, "removeprofiles", "STRING_LIST", QV_FIELD_PLAIN)

#define QV_ENUM_ROW(pos, id, name, type, flags) VEXMARKS_##id = pos,
enum VexmarksField { QV_FIELDS_VEXMARKS(QV_ENUM_ROW) };
#undef QV_ENUM_ROW
inline constexpr int VEXMARKS_FIELD_COUNT = 0 QV_FIELDS_VEXMARKS(QV_COUNT_ROW);

#define QV_ENUM_ROW(pos, id, name, type, flags) VEXMARKS_RULE_##id = pos,
enum VexmarksRuleField { QV_FIELDS_VEXMARKS_RULE(QV_ENUM_ROW) };
#undef QV_ENUM_ROW
inline constexpr int VEXMARKS_RULE_FIELD_COUNT = 0 QV_FIELDS_VEXMARKS_RULE(QV_COUNT_ROW);
