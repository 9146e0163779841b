// Field positions of the "external" section.
//
// The section's code reads its fields by these positions and names;
// schema_test checks them against etc/section.xml. A list row is
// X(position, ID, "name", "TYPE", flags); add new fields at the end only.
#pragma once

#include "config/fields/common.h"

// Global fields.
#define QV_FIELDS_EXTERNAL(X)                        \
    X(0, ENABLED, "enabled", "BOOL", QV_FIELD_PLAIN) \
    X(1, TIMEOUT, "timeout", "INT", QV_FIELD_PLAIN)

// Entry fields (template "rule"; subsection "rule").
#define QV_FIELDS_EXTERNAL_RULE(X)                                    \
    X(0, ENABLED, "enabled", "BOOL", QV_FIELD_PLAIN)                  \
    X(1, COMMENT, "comment", "STRING", QV_FIELD_PLAIN)                \
    X(2, LDAPPROFILES, "ldapprofiles", "STRING_LIST", QV_FIELD_PLAIN) \
    X(3, PROFILES, "profiles", "STRING_LIST", QV_FIELD_PLAIN)         \
    X(4, COMMAND, "command", "STRING", QV_FIELD_PLAIN)                \
    X(5, TEMPFILE, "tempfile", "BOOL", QV_FIELD_PLAIN)                \
    X(6, STAGES, "stages", "STRING_SELECT_MANY", QV_FIELD_PLAIN)      \
    X(7, AUTHENTICATOR, "authenticator", "BOOL", QV_FIELD_PLAIN)      \
    X(8, HEADERS, "headers", "STRING_SELECT_MANY", QV_FIELD_PLAIN)

// Options of the select list "stages", by position.
#define QV_SELECT_EXTERNAL_STAGES(X) \
    X(0, REQUESTS, "requests")       \
    X(1, RESPONSES, "responses")     \
    X(2, AUTHENTICATION, "authentication")

// Options of the select list "headers", by position.
#define QV_SELECT_EXTERNAL_HEADERS(X) \
    X(0, REQUEST, "request")          \
    X(1, RESPONSE, "response")

#define QV_ENUM_ROW(pos, id, name, type, flags) EXTERNAL_##id = pos,
enum ExternalField { QV_FIELDS_EXTERNAL(QV_ENUM_ROW) };
#undef QV_ENUM_ROW
inline constexpr int EXTERNAL_FIELD_COUNT = 0 QV_FIELDS_EXTERNAL(QV_COUNT_ROW);

#define QV_ENUM_ROW(pos, id, name, type, flags) EXTERNAL_RULE_##id = pos,
enum ExternalRuleField { QV_FIELDS_EXTERNAL_RULE(QV_ENUM_ROW) };
#undef QV_ENUM_ROW
inline constexpr int EXTERNAL_RULE_FIELD_COUNT = 0 QV_FIELDS_EXTERNAL_RULE(QV_COUNT_ROW);

#define QV_ENUM_ROW(pos, id, name) EXTERNAL_STAGES_##id = pos,
enum ExternalStagesOption { QV_SELECT_EXTERNAL_STAGES(QV_ENUM_ROW) };
#undef QV_ENUM_ROW

#define QV_ENUM_ROW(pos, id, name) EXTERNAL_HEADERS_##id = pos,
enum ExternalHeadersOption { QV_SELECT_EXTERNAL_HEADERS(QV_ENUM_ROW) };
#undef QV_ENUM_ROW
