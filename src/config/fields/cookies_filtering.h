// Field positions of the "cookies-filtering" section.
//
// The section's code reads its fields by these positions and names;
// schema_test checks them against etc/section.xml. A list row is
// X(position, ID, "name", "TYPE", flags); add new fields at the end only.
#pragma once

#include "config/fields/common.h"

// Global fields.
#define QV_FIELDS_COOKIEFILTER(X)                    \
    X(0, ENABLED, "enabled", "BOOL", QV_FIELD_PLAIN) \
    X(1, ALLOWFIRST, "allowfirst", "BOOL", QV_FIELD_PLAIN)

// Entry fields (template "entry"; subsections "allow", "deny").
#define QV_FIELDS_COOKIEFILTER_ENTRY(X)                               \
    X(0, ENABLED, "enabled", "BOOL", QV_FIELD_PLAIN)                  \
    X(1, COMMENT, "comment", "STRING", QV_FIELD_PLAIN)                \
    X(2, LDAPPROFILES, "ldapprofiles", "STRING_LIST", QV_FIELD_PLAIN) \
    X(3, PROFILES, "profiles", "STRING_LIST", QV_FIELD_PLAIN)         \
    X(4, YEAR, "year", "INT_RANGE", QV_FIELD_OPTIONAL)                \
    X(5, MONTH, "month", "INT_RANGE", QV_FIELD_OPTIONAL)              \
    X(6, DAY, "day", "INT_RANGE", QV_FIELD_OPTIONAL)                  \
    X(7, WEEKDAY, "weekday", "INT_RANGE", QV_FIELD_OPTIONAL)          \
    X(8, HOUR, "hour", "INT_RANGE", QV_FIELD_OPTIONAL)                \
    X(9, MINUTE, "minute", "INT_RANGE", QV_FIELD_OPTIONAL)            \
    X(10, DOMAIN, "domain", "STRING", QV_FIELD_PATTERN)               \
    X(11, PATH, "path", "STRING", QV_FIELD_PATTERN)                   \
    X(12, DIRECTION, "direction", "INT", QV_FIELD_PLAIN)              \
    X(13, ALLTIME, "alltime", "BOOL", QV_FIELD_PLAIN)

#define QV_ENUM_ROW(pos, id, name, type, flags) COOKIEFILTER_##id = pos,
enum CookiesFilteringField { QV_FIELDS_COOKIEFILTER(QV_ENUM_ROW) };
#undef QV_ENUM_ROW
inline constexpr int COOKIEFILTER_FIELD_COUNT = 0 QV_FIELDS_COOKIEFILTER(QV_COUNT_ROW);

#define QV_ENUM_ROW(pos, id, name, type, flags) COOKIEFILTER_ENTRY_##id = pos,
enum CookiesFilteringEntryField { QV_FIELDS_COOKIEFILTER_ENTRY(QV_ENUM_ROW) };
#undef QV_ENUM_ROW
inline constexpr int COOKIEFILTER_ENTRY_FIELD_COUNT = 0 QV_FIELDS_COOKIEFILTER_ENTRY(QV_COUNT_ROW);
