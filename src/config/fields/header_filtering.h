// Field positions of the "header-filtering" section.
//
// The section's code reads its fields by these positions and names;
// schema_test checks them against etc/section.xml. A list row is
// X(position, ID, "name", "TYPE", flags); add new fields at the end only.
#pragma once

#include "config/fields/common.h"

// Global fields.
#define QV_FIELDS_HEADERFILTER(X)                    \
    X(0, ENABLED, "enabled", "BOOL", QV_FIELD_PLAIN) \
    X(1, ALLOWFIRST, "allowfirst", "BOOL", QV_FIELD_PLAIN)

// Entry fields (template "entry"; subsections "allow", "deny").
#define QV_FIELDS_HEADERFILTER_ENTRY(X)                               \
    X(0, ENABLED, "enabled", "BOOL", QV_FIELD_PLAIN)                  \
    X(1, COMMENT, "comment", "STRING", QV_FIELD_PLAIN)                \
    X(2, LDAPPROFILES, "ldapprofiles", "STRING_LIST", QV_FIELD_PLAIN) \
    X(3, PROFILES, "profiles", "STRING_LIST", QV_FIELD_PLAIN)         \
    X(4, NAME, "name", "STRING", QV_FIELD_PATTERN)                    \
    X(5, VALUE, "value", "STRING", QV_FIELD_PATTERN)                  \
    X(6, APPLYTO, "applyto", "STRING_SELECT_MANY", QV_FIELD_PLAIN)

// Insert fields (template "insert"; subsection "insert"): the entry's fields
// at the same positions, the name and value being the line to add.
#define QV_FIELDS_HEADERFILTER_INSERT(X)                              \
    X(0, ENABLED, "enabled", "BOOL", QV_FIELD_PLAIN)                  \
    X(1, COMMENT, "comment", "STRING", QV_FIELD_PLAIN)                \
    X(2, LDAPPROFILES, "ldapprofiles", "STRING_LIST", QV_FIELD_PLAIN) \
    X(3, PROFILES, "profiles", "STRING_LIST", QV_FIELD_PLAIN)         \
    X(4, NAME, "name", "STRING", QV_FIELD_PLAIN)                      \
    X(5, VALUE, "value", "STRING", QV_FIELD_PLAIN)                    \
    X(6, APPLYTO, "applyto", "STRING_SELECT_MANY", QV_FIELD_PLAIN)

// Options of the select list "applyto", by position.
#define QV_SELECT_HEADERFILTER_APPLYTO(X) \
    X(0, REQUEST, "request")              \
    X(1, RESPONSE, "response")

#define QV_ENUM_ROW(pos, id, name, type, flags) HEADERFILTER_##id = pos,
enum HeaderFilteringField { QV_FIELDS_HEADERFILTER(QV_ENUM_ROW) };
#undef QV_ENUM_ROW
inline constexpr int HEADERFILTER_FIELD_COUNT = 0 QV_FIELDS_HEADERFILTER(QV_COUNT_ROW);

#define QV_ENUM_ROW(pos, id, name, type, flags) HEADERFILTER_ENTRY_##id = pos,
enum HeaderFilteringEntryField { QV_FIELDS_HEADERFILTER_ENTRY(QV_ENUM_ROW) };
#undef QV_ENUM_ROW
inline constexpr int HEADERFILTER_ENTRY_FIELD_COUNT = 0 QV_FIELDS_HEADERFILTER_ENTRY(QV_COUNT_ROW);

#define QV_ENUM_ROW(pos, id, name, type, flags) HEADERFILTER_INSERT_##id = pos,
enum HeaderFilteringInsertField { QV_FIELDS_HEADERFILTER_INSERT(QV_ENUM_ROW) };
#undef QV_ENUM_ROW
// One rule class reads both lists by the entry's positions.
static_assert(HEADERFILTER_INSERT_NAME == HEADERFILTER_ENTRY_NAME &&
              HEADERFILTER_INSERT_VALUE == HEADERFILTER_ENTRY_VALUE &&
              HEADERFILTER_INSERT_APPLYTO == HEADERFILTER_ENTRY_APPLYTO);

#define QV_ENUM_ROW(pos, id, name) HEADERFILTER_APPLYTO_##id = pos,
enum HeaderFilteringApplytoOption { QV_SELECT_HEADERFILTER_APPLYTO(QV_ENUM_ROW) };
#undef QV_ENUM_ROW
