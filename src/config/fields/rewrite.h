// Field positions of the "rewrite" section.
//
// The section's code reads its fields by these positions and names;
// schema_test checks them against etc/section.xml. A list row is
// X(position, ID, "name", "TYPE", flags); add new fields at the end only.
#pragma once

#include "config/fields/common.h"

// Global fields.
#define QV_FIELDS_REWRITE(X) X(0, ENABLED, "enabled", "BOOL", QV_FIELD_PLAIN)

// Entry fields (template "rule"; subsection "rule").
#define QV_FIELDS_REWRITE_RULE(X)                              \
    X(0, ENABLED, "enabled", "BOOL", QV_FIELD_PLAIN)           \
    X(1, COMMENT, "comment", "STRING", QV_FIELD_PLAIN)         \
    X(2, PROFILES, "profiles", "STRING_LIST", QV_FIELD_PLAIN)  \
    X(3, MIMETYPE, "mimetype", "STRING", QV_FIELD_PATTERN)     \
    X(4, PATTERN, "pattern", "STRING", QV_FIELD_PATTERN)       \
    X(5, REPLACEMENT, "replacement", "STRING", QV_FIELD_PLAIN) \
    X(6, APPLIES, "applies", "INT", QV_FIELD_PLAIN)

#define QV_ENUM_ROW(pos, id, name, type, flags) REWRITE_##id = pos,
enum RewriteField { QV_FIELDS_REWRITE(QV_ENUM_ROW) };
#undef QV_ENUM_ROW
inline constexpr int REWRITE_FIELD_COUNT = 0 QV_FIELDS_REWRITE(QV_COUNT_ROW);

#define QV_ENUM_ROW(pos, id, name, type, flags) REWRITE_RULE_##id = pos,
enum RewriteRuleField { QV_FIELDS_REWRITE_RULE(QV_ENUM_ROW) };
#undef QV_ENUM_ROW
inline constexpr int REWRITE_RULE_FIELD_COUNT = 0 QV_FIELDS_REWRITE_RULE(QV_COUNT_ROW);
