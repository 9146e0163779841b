// Field positions of the "url-filtering" section.
//
// The section's code reads its fields by these positions and names;
// schema_test checks them against etc/section.xml. A list row is
// X(position, ID, "name", "TYPE", flags); add new fields at the end only.
#pragma once

#include "config/fields/common.h"

// Global fields.
#define QV_FIELDS_URLFILTER(X)                             \
    X(0, ENABLED, "enabled", "BOOL", QV_FIELD_PLAIN)       \
    X(1, ALLOWFIRST, "allowfirst", "BOOL", QV_FIELD_PLAIN) \
    X(2, TEMPLATE, "template", "STRING", QV_FIELD_PLAIN)

// Entry fields (template "entry"; subsections "allow", "deny").
#define QV_FIELDS_URLFILTER_ENTRY(X)                                  \
    X(0, ENABLED, "enabled", "BOOL", QV_FIELD_PLAIN)                  \
    X(1, COMMENT, "comment", "STRING", QV_FIELD_PLAIN)                \
    X(2, LDAPPROFILES, "ldapprofiles", "STRING_LIST", QV_FIELD_PLAIN) \
    X(3, PROFILES, "profiles", "STRING_LIST", QV_FIELD_PLAIN)         \
    X(4, HOST, "host", "STRING", QV_FIELD_PATTERN)                    \
    X(5, FILE, "file", "STRING", QV_FIELD_PATTERN)                    \
    X(6, ADDRESSES, "addresses", "IP_RANGE_LIST", QV_FIELD_PLAIN)     \
    X(7, TEMPLATE, "template", "STRING", QV_FIELD_PLAIN)

#define QV_ENUM_ROW(pos, id, name, type, flags) URLFILTER_##id = pos,
enum UrlFilteringField { QV_FIELDS_URLFILTER(QV_ENUM_ROW) };
#undef QV_ENUM_ROW
inline constexpr int URLFILTER_FIELD_COUNT = 0 QV_FIELDS_URLFILTER(QV_COUNT_ROW);

#define QV_ENUM_ROW(pos, id, name, type, flags) URLFILTER_ENTRY_##id = pos,
enum UrlFilteringEntryField { QV_FIELDS_URLFILTER_ENTRY(QV_ENUM_ROW) };
#undef QV_ENUM_ROW
inline constexpr int URLFILTER_ENTRY_FIELD_COUNT = 0 QV_FIELDS_URLFILTER_ENTRY(QV_COUNT_ROW);
