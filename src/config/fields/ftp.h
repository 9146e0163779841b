// Field positions of the "ftp" section.
//
// The section's code reads its fields by these positions and names;
// schema_test checks them against etc/section.xml. A list row is
// X(position, ID, "name", "TYPE", flags); add new fields at the end only.
#pragma once

#include "config/fields/common.h"

// Global fields.
#define QV_FIELDS_FTP(X)                                         \
    X(0, PASSIVE, "passive", "BOOL", QV_FIELD_PLAIN)             \
    X(1, TIMEOUT, "timeout", "INT", QV_FIELD_PLAIN)              \
    X(2, ANONUSER, "anonuser", "STRING", QV_FIELD_PLAIN)         \
    X(3, ANONPASSWORD, "anonpassword", "STRING", QV_FIELD_PLAIN) \
    X(4, SORTORDER, "sortorder", "INT", QV_FIELD_PLAIN)          \
    X(5, SORTFIELD, "sortfield", "INT", QV_FIELD_PLAIN)

#define QV_ENUM_ROW(pos, id, name, type, flags) FTP_##id = pos,
enum FtpField { QV_FIELDS_FTP(QV_ENUM_ROW) };
#undef QV_ENUM_ROW
inline constexpr int FTP_FIELD_COUNT = 0 QV_FIELDS_FTP(QV_COUNT_ROW);
