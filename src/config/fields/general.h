// Field positions of the "general" section.
//
// The section's code reads its fields by these positions and names;
// schema_test checks them against etc/section.xml. A list row is
// X(position, ID, "name", "TYPE", flags); add new fields at the end only.
#pragma once

#include "config/fields/common.h"

// Global fields.
#define QV_FIELDS_GENERAL(X)                                                \
    X(0, HOSTNAME, "hostname", "STRING", QV_FIELD_PLAIN)                    \
    X(1, TEMPDIR, "tempdir", "STRING", QV_FIELD_PLAIN)                      \
    X(2, LINELENGTH, "linelength", "INT", QV_FIELD_PLAIN)                   \
    X(3, POOLSIZE, "poolsize", "INT", QV_FIELD_PLAIN)                       \
    X(4, POOLTIMEOUT, "pooltimeout", "INT", QV_FIELD_PLAIN)                 \
    X(5, TRUSTEDPROXIES, "trustedproxies", "IP_RANGE_LIST", QV_FIELD_PLAIN) \
    X(6, CONNECTPORTS, "connectports", "PORT_RANGE_LIST", QV_FIELD_PLAIN)

// Entry fields (template "rule"; subsection "rule").
#define QV_FIELDS_GENERAL_RULE(X)                                        \
    X(0, ENABLED, "enabled", "BOOL", QV_FIELD_PLAIN)                     \
    X(1, COMMENT, "comment", "STRING", QV_FIELD_PLAIN)                   \
    X(2, LDAPPROFILES, "ldapprofiles", "STRING_LIST", QV_FIELD_PLAIN)    \
    X(3, PROFILES, "profiles", "STRING_LIST", QV_FIELD_PLAIN)            \
    X(4, CTIMEOUT, "ctimeout", "INT", QV_FIELD_PLAIN)                    \
    X(5, TIMEOUT, "timeout", "INT", QV_FIELD_PLAIN)                      \
    X(6, KEEPTIMEOUT, "keeptimeout", "INT", QV_FIELD_PLAIN)              \
    X(7, MAXDBUFFER, "maxdbuffer", "FILE_SIZE", QV_FIELD_PLAIN)          \
    X(8, MAXUBUFFER, "maxubuffer", "FILE_SIZE", QV_FIELD_PLAIN)          \
    X(9, BUFFERWAIT, "bufferwait", "INT", QV_FIELD_PLAIN)                \
    X(10, CPORTRANGE, "cportrange", "PORT_RANGE_LIST", QV_FIELD_PLAIN)   \
    X(11, ENCODEMIME, "encodemime", "STRING", QV_FIELD_PATTERN)          \
    X(12, COMPRESSOUT, "compressout", "BOOL", QV_FIELD_PLAIN)            \
    X(13, COMPRESSIN, "compressin", "STRING_SELECT_ONE", QV_FIELD_PLAIN) \
    X(14, XFORWARDEDFOR, "xforwardedfor", "BOOL", QV_FIELD_PLAIN)        \
    X(15, VIA, "via", "BOOL", QV_FIELD_PLAIN)

// Options of the select list "compressin", by position.
#define QV_SELECT_GENERAL_COMPRESSIN(X) \
    X(0, DISABLED, "disabled")          \
    X(1, FORCED, "forced")              \
    X(2, AUTO, "auto")

// Each row of the list becomes an enumerator named GENERAL_ plus its ID and set to its position,
// so GENERAL_HOSTNAME is 0 and GENERAL_CONNECTPORTS is 6; the row's name, type and flags are
// dropped here.
#define QV_ENUM_ROW(pos, id, name, type, flags) GENERAL_##id = pos,
// The enum is unscoped, so the GENERAL_ prefix is what keeps these names apart from other
// sections' enumerators.
enum GeneralField { QV_FIELDS_GENERAL(QV_ENUM_ROW) };
#undef QV_ENUM_ROW
// The constant is 0 followed by one QV_COUNT_ROW expansion for each of the seven global rows.
inline constexpr int GENERAL_FIELD_COUNT = 0 QV_FIELDS_GENERAL(QV_COUNT_ROW);

// The same row macro is redefined with a GENERAL_RULE_ prefix, so the sixteen entry fields get
// names of their own, such as GENERAL_RULE_ENABLED at 0.
#define QV_ENUM_ROW(pos, id, name, type, flags) GENERAL_RULE_##id = pos,
enum GeneralRuleField { QV_FIELDS_GENERAL_RULE(QV_ENUM_ROW) };
#undef QV_ENUM_ROW
// The rule count is built the same way, from the sixteen rows at positions 0 through 15.
inline constexpr int GENERAL_RULE_FIELD_COUNT = 0 QV_FIELDS_GENERAL_RULE(QV_COUNT_ROW);

// Select rows carry only a position, an ID and a name, so this row macro takes three arguments.
#define QV_ENUM_ROW(pos, id, name) GENERAL_COMPRESSIN_##id = pos,
// These option positions are the values of the rule field at GENERAL_RULE_COMPRESSIN (13):
// DISABLED is 0, FORCED is 1 and AUTO is 2.
enum GeneralCompressinOption { QV_SELECT_GENERAL_COMPRESSIN(QV_ENUM_ROW) };
#undef QV_ENUM_ROW
