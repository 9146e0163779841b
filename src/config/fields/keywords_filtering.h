// Field positions of the "keywords-filtering" section.
//
// The section's code reads its fields by these positions and names;
// schema_test checks them against etc/section.xml. A list row is
// X(position, ID, "name", "TYPE", flags); add new fields at the end only.
#pragma once

#include "config/fields/common.h"

// Global fields.
#define QV_FIELDS_KEYWORD(X)                            \
    X(0, ENABLED, "enabled", "BOOL", QV_FIELD_PLAIN)    \
    X(1, THRESHOLD, "threshold", "INT", QV_FIELD_PLAIN) \
    X(2, TEMPLATE, "template", "STRING", QV_FIELD_PLAIN)

// Entry fields (template "keyword"; subsection "keyword").
#define QV_FIELDS_KEYWORD_KEYWORD(X)                                  \
    X(0, ENABLED, "enabled", "BOOL", QV_FIELD_PLAIN)                  \
    X(1, COMMENT, "comment", "STRING", QV_FIELD_PLAIN)                \
    X(2, LDAPPROFILES, "ldapprofiles", "STRING_LIST", QV_FIELD_PLAIN) \
    X(3, PROFILES, "profiles", "STRING_LIST", QV_FIELD_PLAIN)         \
    X(4, MIMETYPE, "mimetype", "STRING", QV_FIELD_PATTERN)            \
    X(5, KEYWORD, "keyword", "STRING", QV_FIELD_PATTERN)              \
    X(6, SCORE, "score", "INT", QV_FIELD_PLAIN)

#define QV_ENUM_ROW(pos, id, name, type, flags) KEYWORD_##id = pos,
enum KeywordsFilteringField { QV_FIELDS_KEYWORD(QV_ENUM_ROW) };
#undef QV_ENUM_ROW
inline constexpr int KEYWORD_FIELD_COUNT = 0 QV_FIELDS_KEYWORD(QV_COUNT_ROW);

#define QV_ENUM_ROW(pos, id, name, type, flags) KEYWORD_KEYWORD_##id = pos,
enum KeywordsFilteringKeywordField { QV_FIELDS_KEYWORD_KEYWORD(QV_ENUM_ROW) };
#undef QV_ENUM_ROW
inline constexpr int KEYWORD_KEYWORD_FIELD_COUNT = 0 QV_FIELDS_KEYWORD_KEYWORD(QV_COUNT_ROW);
