// Field positions of the "dnsbl" section.
//
// The section's code reads its fields by these positions and names;
// schema_test checks them against etc/section.xml. A list row is
// X(position, ID, "name", "TYPE", flags); add new fields at the end only.
#pragma once

#include "config/fields/common.h"

// Global fields.
#define QV_FIELDS_DNSBL(X)                               \
    X(0, ENABLED, "enabled", "INT", QV_FIELD_PLAIN)      \
    X(1, TEMPLATE, "template", "STRING", QV_FIELD_PLAIN) \
    X(2, ZONE, "zone", "STRING", QV_FIELD_PLAIN)         \
    X(3, ANSWERS, "answers", "IP_RANGE_LIST", QV_FIELD_PLAIN)

#define QV_ENUM_ROW(pos, id, name, type, flags) DNSBL_##id = pos,
enum DnsblField { QV_FIELDS_DNSBL(QV_ENUM_ROW) };
#undef QV_ENUM_ROW
inline constexpr int DNSBL_FIELD_COUNT = 0 QV_FIELDS_DNSBL(QV_COUNT_ROW);
