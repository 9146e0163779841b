// Every section's field tables in one list, for checks that walk all
// sections (schema_test). Section code includes its own fields/<section>.h.
#pragma once

#include <span>

#include "fields/access.h"
#include "fields/common.h"
#include "fields/general.h"
#include "fields/network.h"
#include "fields/profiles.h"
#include "fields/templates.h"
#include "fields/url_filtering.h"

// One schema field, with its position and flags as the section's QV_FIELDS_* list gives them.
struct FieldRow {
    int position;
    const char *name;
    const char *type;  // the schema's type name
    unsigned flags;    // QV_FIELD_OPTIONAL, QV_FIELD_SECRET
};

// One option of a select field, taken from a QV_SELECT_* list.
struct OptionRow {
    int position;
    const char *name;
};

// A select field's name with all its options.
struct SelectTable {
    const char *name;
    std::span<const OptionRow> options;
};

// The fields of one kind of repeated entry, under the name that SubsectionRow::template_name
// refers to.
struct TemplateTable {
    const char *name;
    std::span<const FieldRow> fields;
};

// Maps a subsection's element name to the template its entries use; several subsections may share
// one template, as access's allow and deny both use entry.
struct SubsectionRow {
    const char *name;
    const char *template_name;
};

// An empty span means the section has nothing of that kind; profiles and network, for example,
// have no global fields, and only general has selects.
struct SectionTable {
    const char *name;
    std::span<const FieldRow> globals;
    std::span<const TemplateTable> templates;
    std::span<const SubsectionRow> subsections;
    std::span<const SelectTable> selects;
};

// Row builders for the X-macro lists: each list macro applies them to every entry, the trailing
// comma lets the expansions form one initializer list, and the id argument is dropped.
#define QV_FIELD_ROW(pos, id, name, type, flags) {pos, name, type, flags},
#define QV_OPTION_ROW(pos, id, name) {pos, name},

inline constexpr FieldRow general_global_rows[] = {QV_FIELDS_GENERAL(QV_FIELD_ROW)};
inline constexpr FieldRow general_rule_rows[] = {QV_FIELDS_GENERAL_RULE(QV_FIELD_ROW)};
// The SubsectionRow below names this template by the same string, so the two must agree.
inline constexpr TemplateTable general_templates[] = {{"rule", general_rule_rows}};
inline constexpr SubsectionRow general_subsections[] = {{"rule", "rule"}};
inline constexpr OptionRow general_compressin_options[] = {
    QV_SELECT_GENERAL_COMPRESSIN(QV_OPTION_ROW)};
// The only select table; every other section passes {} for its selects.
inline constexpr SelectTable general_selects[] = {{"compressin", general_compressin_options}};

inline constexpr FieldRow profiles_profile_rows[] = {QV_FIELDS_PROFILES_PROFILE(QV_FIELD_ROW)};
inline constexpr TemplateTable profiles_templates[] = {{"profile", profiles_profile_rows}};
inline constexpr SubsectionRow profiles_subsections[] = {{"profile", "profile"}};

inline constexpr FieldRow network_listen_rows[] = {QV_FIELDS_NETWORK_LISTEN(QV_FIELD_ROW)};
inline constexpr FieldRow network_interface_rows[] = {QV_FIELDS_NETWORK_INTERFACE(QV_FIELD_ROW)};
inline constexpr TemplateTable network_templates[] = {{"listen", network_listen_rows},
                                                      {"interface", network_interface_rows}};
// Here each subsection has its own template, unlike access and url-filtering.
inline constexpr SubsectionRow network_subsections[] = {{"listen", "listen"},
                                                        {"interface", "interface"}};

inline constexpr FieldRow access_global_rows[] = {QV_FIELDS_ACCESS(QV_FIELD_ROW)};
inline constexpr FieldRow access_entry_rows[] = {QV_FIELDS_ACCESS_ENTRY(QV_FIELD_ROW)};
inline constexpr TemplateTable access_templates[] = {{"entry", access_entry_rows}};
// Two subsections, allow and deny, share the one entry template.
inline constexpr SubsectionRow access_subsections[] = {{"allow", "entry"}, {"deny", "entry"}};

inline constexpr FieldRow url_filtering_global_rows[] = {QV_FIELDS_URLFILTER(QV_FIELD_ROW)};
inline constexpr FieldRow url_filtering_entry_rows[] = {QV_FIELDS_URLFILTER_ENTRY(QV_FIELD_ROW)};
inline constexpr TemplateTable url_filtering_templates[] = {{"entry", url_filtering_entry_rows}};
// The same allow/deny layout as access, with this section's own entry fields.
inline constexpr SubsectionRow url_filtering_subsections[] = {{"allow", "entry"},
                                                              {"deny", "entry"}};

inline constexpr FieldRow templates_global_rows[] = {QV_FIELDS_TEMPLATES(QV_FIELD_ROW)};
inline constexpr FieldRow templates_page_rows[] = {QV_FIELDS_TEMPLATES_PAGE(QV_FIELD_ROW)};
inline constexpr TemplateTable templates_templates[] = {{"page", templates_page_rows}};
// The page subsection and its template share one name.
inline constexpr SubsectionRow templates_subsections[] = {{"page", "page"}};

#undef QV_FIELD_ROW
#undef QV_OPTION_ROW

// Every section the program builds, by its element name in both files.
inline constexpr SectionTable all_section_tables[] = {
    {"general", general_global_rows, general_templates, general_subsections, general_selects},
    {"profiles", {}, profiles_templates, profiles_subsections, {}},
    {"network", {}, network_templates, network_subsections, {}},
    {"access", access_global_rows, access_templates, access_subsections, {}},
    {"url-filtering",
     url_filtering_global_rows,
     url_filtering_templates,
     url_filtering_subsections,
     {}},
    {"templates", templates_global_rows, templates_templates, templates_subsections, {}},
};
