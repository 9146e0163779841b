// Field positions of the "fprot" section.
//
// The section's code reads its fields by these positions and names;
// schema_test checks them against etc/section.xml. A list row is
// X(position, ID, "name", "TYPE", flags); add new fields at the end only.
#pragma once

#include "config/fields/common.h"

// Global fields.
#define QV_FIELDS_FPROT(X)                               \
    X(0, ENABLED, "enabled", "BOOL", QV_FIELD_PLAIN)     \
    X(1, TEMPLATE, "template", "STRING", QV_FIELD_PLAIN) \
    X(2, HOST, "host", "STRING", QV_FIELD_PLAIN)         \
    X(3, FIRSTPORT, "firstport", "INT", QV_FIELD_PLAIN)  \
    X(4, LASTPORT, "lastport", "INT", QV_FIELD_PLAIN)

// Entry fields (template "rule"; subsection "rule").
#define QV_FIELDS_FPROT_RULE(X)                               \
    X(0, ENABLED, "enabled", "BOOL", QV_FIELD_PLAIN)          \
    X(1, COMMENT, "comment", "STRING", QV_FIELD_PLAIN)        \
    X(2, PROFILES, "profiles", "STRING_LIST", QV_FIELD_PLAIN) \
    X(3, TEMPLATE, "template", "STRING", QV_FIELD_PLAIN)      \
    X(4, ARCHIVE, "archive", "INT", QV_FIELD_PLAIN)           \
    X(5, OPTIONS, "options", "STRING_SELECT_MANY", QV_FIELD_PLAIN)

// Options of the select list "options", by position.
#define QV_SELECT_FPROT_OPTIONS(X) \
    X(0, ARCHIVE, "archive")       \
    X(1, PACKED, "packed")         \
    X(2, AI, "ai")                 \
    X(3, NOHEUR, "noheur")         \
    X(4, NOMACRO, "nomacro")       \
    X(5, ONLYMACRO, "onlymacro")

#define QV_ENUM_ROW(pos, id, name, type, flags) FPROT_##id = pos,
enum FprotField { QV_FIELDS_FPROT(QV_ENUM_ROW) };
#undef QV_ENUM_ROW
inline constexpr int FPROT_FIELD_COUNT = 0 QV_FIELDS_FPROT(QV_COUNT_ROW);

#define QV_ENUM_ROW(pos, id, name, type, flags) FPROT_RULE_##id = pos,
enum FprotRuleField { QV_FIELDS_FPROT_RULE(QV_ENUM_ROW) };
#undef QV_ENUM_ROW
inline constexpr int FPROT_RULE_FIELD_COUNT = 0 QV_FIELDS_FPROT_RULE(QV_COUNT_ROW);

#define QV_ENUM_ROW(pos, id, name) FPROT_OPTIONS_##id = pos,
enum FprotOptionsOption { QV_SELECT_FPROT_OPTIONS(QV_ENUM_ROW) };
#undef QV_ENUM_ROW
