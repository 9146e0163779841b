// Shared pieces of the field-position lists in src/fields/.
#pragma once

// Flags of a field-list row.
#define QV_FIELD_PLAIN 0u
// The field carries its own on/off state (the schema's <optional>).
#define QV_FIELD_OPTIONAL 1u
// The field holds a credential (the schema's <secret>): forms and the
// configuration served to others must never show its value.
#define QV_FIELD_SECRET 2u
// The field holds a rule pattern (the schema's <pattern>): a text that does
// not compile is refused where it is entered.
#define QV_FIELD_PATTERN 4u

// Counts the rows of a field list: 0 QV_FIELDS_X(QV_COUNT_ROW).
#define QV_COUNT_ROW(...) +1
