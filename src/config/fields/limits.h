// Field positions of the "limits" section.
//
// The section's code reads its fields by these positions and names;
// schema_test checks them against etc/section.xml. A list row is
// X(position, ID, "name", "TYPE", flags); add new fields at the end only.
#pragma once

#include "config/fields/common.h"

// Global fields.
#define QV_FIELDS_LIMITS(X) X(0, ENABLED, "enabled", "BOOL", QV_FIELD_PLAIN)

// Entry fields (template "limit"; subsection "limit").
#define QV_FIELDS_LIMITS_LIMIT(X)                                           \
    X(0, ENABLED, "enabled", "BOOL", QV_FIELD_PLAIN)                        \
    X(1, COMMENT, "comment", "STRING", QV_FIELD_PLAIN)                      \
    X(2, LDAPPROFILES, "ldapprofiles", "STRING_LIST", QV_FIELD_PLAIN)       \
    X(3, PROFILES, "profiles", "STRING_LIST", QV_FIELD_PLAIN)               \
    X(4, TIMELIMIT, "timelimit", "BOOL", QV_FIELD_PLAIN)                    \
    X(5, TEMPLATE, "template", "STRING", QV_FIELD_PLAIN)                    \
    X(6, MONTH, "month", "INT_RANGE", QV_FIELD_OPTIONAL)                    \
    X(7, DAY, "day", "INT_RANGE", QV_FIELD_OPTIONAL)                        \
    X(8, WEEKDAY, "weekday", "INT_RANGE", QV_FIELD_OPTIONAL)                \
    X(9, HOUR, "hour", "INT_RANGE", QV_FIELD_OPTIONAL)                      \
    X(10, MINUTE, "minute", "INT_RANGE", QV_FIELD_OPTIONAL)                 \
    X(11, DOWNLOADLIMIT, "downloadlimit", "LONG_FILE_SIZE", QV_FIELD_PLAIN) \
    X(12, UPLOADLIMIT, "uploadlimit", "LONG_FILE_SIZE", QV_FIELD_PLAIN)     \
    X(13, MAXREQUESTS, "maxrequests", "UINT", QV_FIELD_PLAIN)               \
    X(14, BANDWIDTH, "bandwidth", "LONG_FILE_SIZE", QV_FIELD_PLAIN)         \
    X(15, ALLTIME, "alltime", "BOOL", QV_FIELD_PLAIN)                       \
    X(16, OPTIONS, "options", "STRING_SELECT_MANY", QV_FIELD_PLAIN)

// Options of the select list "options", by position.
#define QV_SELECT_LIMITS_OPTIONS(X)  \
    X(0, COUNTCACHED, "countcached") \
    X(1, PERREQUEST, "perrequest")   \
    X(2, SHAREDRATE, "sharedrate")

#define QV_ENUM_ROW(pos, id, name, type, flags) LIMITS_##id = pos,
enum LimitsField { QV_FIELDS_LIMITS(QV_ENUM_ROW) };
#undef QV_ENUM_ROW
inline constexpr int LIMITS_FIELD_COUNT = 0 QV_FIELDS_LIMITS(QV_COUNT_ROW);

#define QV_ENUM_ROW(pos, id, name, type, flags) LIMITS_LIMIT_##id = pos,
enum LimitsLimitField { QV_FIELDS_LIMITS_LIMIT(QV_ENUM_ROW) };
#undef QV_ENUM_ROW
inline constexpr int LIMITS_LIMIT_FIELD_COUNT = 0 QV_FIELDS_LIMITS_LIMIT(QV_COUNT_ROW);

#define QV_ENUM_ROW(pos, id, name) LIMITS_OPTIONS_##id = pos,
enum LimitsOptionsOption { QV_SELECT_LIMITS_OPTIONS(QV_ENUM_ROW) };
#undef QV_ENUM_ROW
