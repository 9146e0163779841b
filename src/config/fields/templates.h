// Field positions of the "templates" section.
//
// The section's code reads its fields by these positions and names;
// schema_test checks them against etc/section.xml. A list row is
// X(position, ID, "name", "TYPE", flags); add new fields at the end only.
#pragma once

#include "config/fields/common.h"

// Global fields.
#define QV_FIELDS_TEMPLATES(X) X(0, PATH, "path", "STRING", QV_FIELD_PLAIN)

// Entry fields (template "page"; subsection "page").
#define QV_FIELDS_TEMPLATES_PAGE(X)                                   \
    X(0, ENABLED, "enabled", "BOOL", QV_FIELD_PLAIN)                  \
    X(1, COMMENT, "comment", "STRING", QV_FIELD_PLAIN)                \
    X(2, LDAPPROFILES, "ldapprofiles", "STRING_LIST", QV_FIELD_PLAIN) \
    X(3, PROFILES, "profiles", "STRING_LIST", QV_FIELD_PLAIN)         \
    X(4, NAME, "name", "STRING", QV_FIELD_PLAIN)                      \
    X(5, SOURCE, "source", "STRING", QV_FIELD_PLAIN)                  \
    X(6, MIMETYPE, "mimetype", "STRING", QV_FIELD_PLAIN)              \
    X(7, CODE, "code", "INT", QV_FIELD_PLAIN)                         \
    X(8, TYPE, "type", "INT", QV_FIELD_PLAIN)                         \
    X(9, PARSE, "parse", "BOOL", QV_FIELD_PLAIN)

#define QV_ENUM_ROW(pos, id, name, type, flags) TEMPLATES_##id = pos,
enum TemplatesField { QV_FIELDS_TEMPLATES(QV_ENUM_ROW) };
#undef QV_ENUM_ROW
inline constexpr int TEMPLATES_FIELD_COUNT = 0 QV_FIELDS_TEMPLATES(QV_COUNT_ROW);

#define QV_ENUM_ROW(pos, id, name, type, flags) TEMPLATES_PAGE_##id = pos,
enum TemplatesPageField { QV_FIELDS_TEMPLATES_PAGE(QV_ENUM_ROW) };
#undef QV_ENUM_ROW
inline constexpr int TEMPLATES_PAGE_FIELD_COUNT = 0 QV_FIELDS_TEMPLATES_PAGE(QV_COUNT_ROW);
