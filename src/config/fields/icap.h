// Field positions of the "icap" section.
//
// The section's code reads its fields by these positions and names;
// schema_test checks them against etc/section.xml. A list row is
// X(position, ID, "name", "TYPE", flags); add new fields at the end only.
#pragma once

#include "config/fields/common.h"

// Global fields.
#define QV_FIELDS_ICAP(X) X(0, ENABLED, "enabled", "BOOL", QV_FIELD_PLAIN)

// Entry fields (template "server"; subsection "server").
#define QV_FIELDS_ICAP_SERVER(X)                              \
    X(0, ENABLED, "enabled", "BOOL", QV_FIELD_PLAIN)          \
    X(1, COMMENT, "comment", "STRING", QV_FIELD_PLAIN)        \
    X(2, PROFILES, "profiles", "STRING_LIST", QV_FIELD_PLAIN) \
    X(3, HOST, "host", "STRING", QV_FIELD_PLAIN)              \
    X(4, SERVICE, "service", "STRING", QV_FIELD_PLAIN)        \
    X(5, PORT, "port", "INT", QV_FIELD_PLAIN)                 \
    X(6, MODE, "mode", "STRING_SELECT_MANY", QV_FIELD_PLAIN)

// Options of the select list "mode", by position.
#define QV_SELECT_ICAP_MODE(X) \
    X(0, REQMOD, "reqmod")     \
    X(1, RESPMOD, "respmod")

#define QV_ENUM_ROW(pos, id, name, type, flags) ICAP_##id = pos,
enum IcapField { QV_FIELDS_ICAP(QV_ENUM_ROW) };
#undef QV_ENUM_ROW
inline constexpr int ICAP_FIELD_COUNT = 0 QV_FIELDS_ICAP(QV_COUNT_ROW);

#define QV_ENUM_ROW(pos, id, name, type, flags) ICAP_SERVER_##id = pos,
enum IcapServerField { QV_FIELDS_ICAP_SERVER(QV_ENUM_ROW) };
#undef QV_ENUM_ROW
inline constexpr int ICAP_SERVER_FIELD_COUNT = 0 QV_FIELDS_ICAP_SERVER(QV_COUNT_ROW);

#define QV_ENUM_ROW(pos, id, name) ICAP_MODE_##id = pos,
enum IcapModeOption { QV_SELECT_ICAP_MODE(QV_ENUM_ROW) };
#undef QV_ENUM_ROW
