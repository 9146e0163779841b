// Field positions of the "cache" section.
//
// The section's code reads its fields by these positions and names;
// schema_test checks them against etc/section.xml. A list row is
// X(position, ID, "name", "TYPE", flags); add new fields at the end only.
#pragma once

#include "config/fields/common.h"

// Global fields.
#define QV_FIELDS_CACHE(X)                                          \
    X(0, ENABLED, "enabled", "BOOL", QV_FIELD_PLAIN)                \
    X(1, VIOLATIONS, "violations", "BOOL", QV_FIELD_PLAIN)          \
    X(2, MEMSIZE, "memsize", "FILE_SIZE", QV_FIELD_PLAIN)           \
    X(3, MEMEXTRA, "memextra", "FILE_SIZE", QV_FIELD_PLAIN)         \
    X(4, MINSIZE, "minsize", "FILE_SIZE", QV_FIELD_PLAIN)           \
    X(5, MAXSIZE, "maxsize", "FILE_SIZE", QV_FIELD_PLAIN)           \
    X(6, PREFETCHWINDOW, "prefetchwindow", "INT", QV_FIELD_PLAIN)   \
    X(7, ICPPORT, "icpport", "INT", QV_FIELD_PLAIN)                 \
    X(8, ICPTIMEOUT, "icptimeout", "INT", QV_FIELD_PLAIN)           \
    X(9, STORESELECT, "storeselect", "INT", QV_FIELD_PLAIN)         \
    X(10, JOURNALENTRIES, "journalentries", "UINT", QV_FIELD_PLAIN) \
    X(11, CLEANINTERVAL, "cleaninterval", "UINT", QV_FIELD_PLAIN)

// Entry fields (template "store"; subsection "store").
#define QV_FIELDS_CACHE_STORE(X)                                   \
    X(0, ENABLED, "enabled", "BOOL", QV_FIELD_PLAIN)               \
    X(1, COMMENT, "comment", "STRING", QV_FIELD_PLAIN)             \
    X(2, PROFILES, "profiles", "STRING_LIST", QV_FIELD_PLAIN)      \
    X(3, DIRECTORY, "directory", "STRING", QV_FIELD_PLAIN)         \
    X(4, SIZE, "size", "LONG_FILE_SIZE", QV_FIELD_PLAIN)           \
    X(5, CLEANSIZE, "cleansize", "LONG_FILE_SIZE", QV_FIELD_PLAIN) \
    X(6, MD5, "md5", "BOOL", QV_FIELD_PLAIN)

// Entry fields (template "refresh"; subsection "refresh").
#define QV_FIELDS_CACHE_REFRESH(X)                            \
    X(0, ENABLED, "enabled", "BOOL", QV_FIELD_PLAIN)          \
    X(1, COMMENT, "comment", "STRING", QV_FIELD_PLAIN)        \
    X(2, PROFILES, "profiles", "STRING_LIST", QV_FIELD_PLAIN) \
    X(3, KEEP, "keep", "BOOL", QV_FIELD_PLAIN)                \
    X(4, MINAGE, "minage", "UINT", QV_FIELD_PLAIN)            \
    X(5, MAXAGE, "maxage", "UINT", QV_FIELD_PLAIN)            \
    X(6, DEFAULTAGE, "defaultage", "UINT", QV_FIELD_PLAIN)    \
    X(7, LMFACTOR, "lmfactor", "UINT", QV_FIELD_PLAIN)

// Expands each global row to CACHE_<ID> = position, so the enum value is the list's first column:
// X(7, ICPPORT, ...) gives CACHE_ICPPORT = 7. The macro is undefined right after so the next enum
// can reuse its name with another prefix.
#define QV_ENUM_ROW(pos, id, name, type, flags) CACHE_##id = pos,
enum CacheField { QV_FIELDS_CACHE(QV_ENUM_ROW) };
#undef QV_ENUM_ROW
// Expands to 0 followed by +1 for every row, so it counts rows: twelve global rows give 12. It
// equals the highest position plus one only while positions run from 0 without gaps.
inline constexpr int CACHE_FIELD_COUNT = 0 QV_FIELDS_CACHE(QV_COUNT_ROW);

#define QV_ENUM_ROW(pos, id, name, type, flags) CACHE_STORE_##id = pos,
// Separate prefixes keep the constants apart: all three lists have ENABLED, and unscoped enums put
// their names in the enclosing scope, so one shared prefix would clash.
enum CacheStoreField { QV_FIELDS_CACHE_STORE(QV_ENUM_ROW) };
#undef QV_ENUM_ROW
// Seven store rows, positions 0 to 6, give 7.
inline constexpr int CACHE_STORE_FIELD_COUNT = 0 QV_FIELDS_CACHE_STORE(QV_COUNT_ROW);

#define QV_ENUM_ROW(pos, id, name, type, flags) CACHE_REFRESH_##id = pos,
// Refresh positions run 0 to 7, e.g. CACHE_REFRESH_LMFACTOR = 7.
enum CacheRefreshField { QV_FIELDS_CACHE_REFRESH(QV_ENUM_ROW) };
#undef QV_ENUM_ROW
// Eight refresh rows give 8.
inline constexpr int CACHE_REFRESH_FIELD_COUNT = 0 QV_FIELDS_CACHE_REFRESH(QV_COUNT_ROW);
