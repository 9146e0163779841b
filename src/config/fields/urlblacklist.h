// Field positions of the "urlblacklist" section.
//
// The section's code reads its fields by these positions and names;
// schema_test checks them against etc/section.xml. A list row is
// X(position, ID, "name", "TYPE", flags); add new fields at the end only.
#pragma once

#include "config/fields/common.h"

// Global fields.
#define QV_FIELDS_URLBL(X)                                 \
    X(0, ENABLED, "enabled", "BOOL", QV_FIELD_PLAIN)       \
    X(1, ALLOWFIRST, "allowfirst", "BOOL", QV_FIELD_PLAIN) \
    X(2, DIRECTORY, "directory", "STRING", QV_FIELD_PLAIN) \
    X(3, TEMPLATE, "template", "STRING", QV_FIELD_PLAIN)

// Entry fields (template "entry"; subsections "allow", "deny").
#define QV_FIELDS_URLBL_ENTRY(X)                                      \
    X(0, ENABLED, "enabled", "BOOL", QV_FIELD_PLAIN)                  \
    X(1, COMMENT, "comment", "STRING", QV_FIELD_PLAIN)                \
    X(2, LDAPPROFILES, "ldapprofiles", "STRING_LIST", QV_FIELD_PLAIN) \
    X(3, PROFILES, "profiles", "STRING_LIST", QV_FIELD_PLAIN)         \
    X(4, CATEGORIES, "categories", "STRING_LIST", QV_FIELD_PLAIN)     \
    X(5, TEMPLATE, "template", "STRING", QV_FIELD_PLAIN)

#define QV_ENUM_ROW(pos, id, name, type, flags) URLBL_##id = pos,
enum UrlblacklistField { QV_FIELDS_URLBL(QV_ENUM_ROW) };
#undef QV_ENUM_ROW
inline constexpr int URLBL_FIELD_COUNT = 0 QV_FIELDS_URLBL(QV_COUNT_ROW);

#define QV_ENUM_ROW(pos, id, name, type, flags) URLBL_ENTRY_##id = pos,
enum UrlblacklistEntryField { QV_FIELDS_URLBL_ENTRY(QV_ENUM_ROW) };
#undef QV_ENUM_ROW
inline constexpr int URLBL_ENTRY_FIELD_COUNT = 0 QV_FIELDS_URLBL_ENTRY(QV_COUNT_ROW);
