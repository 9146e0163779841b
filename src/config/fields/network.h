// Field positions of the "network" section.
//
// The section's code reads its fields by these positions and names;
// schema_test checks them against etc/section.xml. A list row is
// X(position, ID, "name", "TYPE", flags); add new fields at the end only.
#pragma once

#include "config/fields/common.h"

// Entry fields (template "listen"; subsection "listen").
#define QV_FIELDS_NETWORK_LISTEN(X)                    \
    X(0, ENABLED, "enabled", "BOOL", QV_FIELD_PLAIN)   \
    X(1, COMMENT, "comment", "STRING", QV_FIELD_PLAIN) \
    X(2, PORT, "port", "INT", QV_FIELD_PLAIN)          \
    X(3, ADDRESS, "address", "STRING", QV_FIELD_PLAIN)

// Entry fields (template "interface"; subsection "interface").
#define QV_FIELDS_NETWORK_INTERFACE(X)                                \
    X(0, ENABLED, "enabled", "BOOL", QV_FIELD_PLAIN)                  \
    X(1, COMMENT, "comment", "STRING", QV_FIELD_PLAIN)                \
    X(2, LDAPPROFILES, "ldapprofiles", "STRING_LIST", QV_FIELD_PLAIN) \
    X(3, PROFILES, "profiles", "STRING_LIST", QV_FIELD_PLAIN)         \
    X(4, ADDRESS, "address", "STRING", QV_FIELD_PLAIN)

#define QV_ENUM_ROW(pos, id, name, type, flags) NETWORK_LISTEN_##id = pos,
enum NetworkListenField { QV_FIELDS_NETWORK_LISTEN(QV_ENUM_ROW) };
#undef QV_ENUM_ROW
inline constexpr int NETWORK_LISTEN_FIELD_COUNT = 0 QV_FIELDS_NETWORK_LISTEN(QV_COUNT_ROW);

#define QV_ENUM_ROW(pos, id, name, type, flags) NETWORK_INTERFACE_##id = pos,
enum NetworkInterfaceField { QV_FIELDS_NETWORK_INTERFACE(QV_ENUM_ROW) };
#undef QV_ENUM_ROW
inline constexpr int NETWORK_INTERFACE_FIELD_COUNT = 0 QV_FIELDS_NETWORK_INTERFACE(QV_COUNT_ROW);
