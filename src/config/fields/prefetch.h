// Field positions of the "prefetch" section.
//
// The section's code reads its fields by these positions and names;
// schema_test checks them against etc/section.xml. A list row is
// X(position, ID, "name", "TYPE", flags); add new fields at the end only.
#pragma once

#include "config/fields/common.h"

// Global fields.
#define QV_FIELDS_PREFETCH(X)                           \
    X(0, ENABLED, "enabled", "BOOL", QV_FIELD_PLAIN)    \
    X(1, THREADS, "threads", "INT", QV_FIELD_PLAIN)     \
    X(2, QUEUESIZE, "queuesize", "INT", QV_FIELD_PLAIN) \
    X(3, HOSTLIMIT, "hostlimit", "INT", QV_FIELD_PLAIN)

// Entry fields (template "link"; subsection "link").
#define QV_FIELDS_PREFETCH_LINK(X)                            \
    X(0, ENABLED, "enabled", "BOOL", QV_FIELD_PLAIN)          \
    X(1, COMMENT, "comment", "STRING", QV_FIELD_PLAIN)        \
    X(2, PROFILES, "profiles", "STRING_LIST", QV_FIELD_PLAIN) \
    X(3, TAG, "tag", "STRING", QV_FIELD_PLAIN)                \
    X(4, ATTRIBUTE, "attribute", "STRING", QV_FIELD_PLAIN)    \
    X(5, PATTERN, "pattern", "STRING", QV_FIELD_PATTERN)      \
    X(6, MAXSIZE, "maxsize", "FILE_SIZE", QV_FIELD_PLAIN)     \
    X(7, MAXDEPTH, "maxdepth", "INT", QV_FIELD_PLAIN)

#define QV_ENUM_ROW(pos, id, name, type, flags) PREFETCH_##id = pos,
enum PrefetchField { QV_FIELDS_PREFETCH(QV_ENUM_ROW) };
#undef QV_ENUM_ROW
inline constexpr int PREFETCH_FIELD_COUNT = 0 QV_FIELDS_PREFETCH(QV_COUNT_ROW);

#define QV_ENUM_ROW(pos, id, name, type, flags) PREFETCH_LINK_##id = pos,
enum PrefetchLinkField { QV_FIELDS_PREFETCH_LINK(QV_ENUM_ROW) };
#undef QV_ENUM_ROW
inline constexpr int PREFETCH_LINK_FIELD_COUNT = 0 QV_FIELDS_PREFETCH_LINK(QV_COUNT_ROW);
