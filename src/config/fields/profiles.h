// Field positions of the "profiles" section.
//
// The section's code reads its fields by these positions and names;
// schema_test checks them against etc/section.xml. A list row is
// X(position, ID, "name", "TYPE", flags); add new fields at the end only.
#pragma once

#include "config/fields/common.h"

// Entry fields (template "profile"; subsection "profile").
#define QV_FIELDS_PROFILES_PROFILE(X)                                   \
    X(0, ENABLED, "enabled", "BOOL", QV_FIELD_PLAIN)                    \
    X(1, COMMENT, "comment", "STRING", QV_FIELD_PLAIN)                  \
    X(2, LOGPROFILES, "logprofiles", "BOOL", QV_FIELD_PLAIN)            \
    X(3, LDAPPROFILES, "ldapprofiles", "STRING_LIST", QV_FIELD_PLAIN)   \
    X(4, PROFILES, "profiles", "STRING_LIST", QV_FIELD_PLAIN)           \
    X(5, PROTOCOL, "protocol", "STRING", QV_FIELD_PATTERN)              \
    X(6, HOST, "host", "STRING", QV_FIELD_PATTERN)                      \
    X(7, FILE, "file", "STRING", QV_FIELD_PATTERN)                      \
    X(8, MIMETYPE, "mimetype", "STRING", QV_FIELD_PATTERN)              \
    X(9, PORTS, "ports", "PORT_RANGE_LIST", QV_FIELD_PLAIN)             \
    X(10, URLCOMMANDS, "urlcommands", "STRING_LIST", QV_FIELD_PLAIN)    \
    X(11, PROXYNAME, "proxyname", "STRING", QV_FIELD_PATTERN)           \
    X(12, REQUESTHEADER, "requestheader", "STRING", QV_FIELD_PATTERN)   \
    X(13, RESPONSEHEADER, "responseheader", "STRING", QV_FIELD_PATTERN) \
    X(14, MONTH, "month", "INT_RANGE", QV_FIELD_OPTIONAL)               \
    X(15, DAY, "day", "INT_RANGE", QV_FIELD_OPTIONAL)                   \
    X(16, WEEKDAY, "weekday", "INT_RANGE", QV_FIELD_OPTIONAL)           \
    X(17, HOUR, "hour", "INT_RANGE", QV_FIELD_OPTIONAL)                 \
    X(18, MINUTE, "minute", "INT_RANGE", QV_FIELD_OPTIONAL)             \
    X(19, ALLTIME, "alltime", "BOOL", QV_FIELD_PLAIN)                   \
    X(20, ADDPROFILES, "addprofiles", "STRING_LIST", QV_FIELD_PLAIN)    \
    X(21, REMOVEPROFILES, "removeprofiles", "STRING_LIST", QV_FIELD_PLAIN)

#define QV_ENUM_ROW(pos, id, name, type, flags) PROFILES_PROFILE_##id = pos,
enum ProfilesProfileField { QV_FIELDS_PROFILES_PROFILE(QV_ENUM_ROW) };
#undef QV_ENUM_ROW
inline constexpr int PROFILES_PROFILE_FIELD_COUNT = 0 QV_FIELDS_PROFILES_PROFILE(QV_COUNT_ROW);
