// Every section's field tables in one list, for checks that walk all
// sections (schema_test). Section code includes its own fields/<section>.h.
#pragma once

#include <span>

#include "config/fields/access.h"
#include "config/fields/cache.h"
#include "config/fields/clamav.h"
#include "config/fields/common.h"
#include "config/fields/cookies_filtering.h"
#include "config/fields/dnsbl.h"
#include "config/fields/external.h"
#include "config/fields/forward.h"
#include "config/fields/fprot.h"
#include "config/fields/ftp.h"
#include "config/fields/general.h"
#include "config/fields/header_filtering.h"
#include "config/fields/icap.h"
#include "config/fields/kaspersky.h"
#include "config/fields/keywords_filtering.h"
#include "config/fields/ldap.h"
#include "config/fields/limits.h"
#include "config/fields/mime_filtering.h"
#include "config/fields/network.h"
#include "config/fields/prefetch.h"
#include "config/fields/profiles.h"
#include "config/fields/redirect.h"
#include "config/fields/rewrite.h"
#include "config/fields/sophie.h"
#include "config/fields/templates.h"
#include "config/fields/url_filtering.h"
#include "config/fields/urlblacklist.h"
#include "config/fields/vexmarks.h"

// One row of a field list as data: QV_FIELD_ROW below fills it from X(position, ID, "name",
// "TYPE", flags) and drops the ID, so a check can compare positions, names and types without the
// enum.
struct FieldRow {
    // Taken from the list's first column. The row arrays keep list order, so with the lists' 0, 1,
    // 2 numbering it equals the row's index: access_entry_rows[8] is {8, "password", "STRING",
    // QV_FIELD_SECRET}.
    int position;
    // The field's element name, a string literal from the list, so the pointer stays valid for the
    // whole program.
    const char *name;
    const char *type;  // the schema's type name
    // The flag values are separate bits (1, 2, 4), so they can be combined with | and one is
    // tested with flags & QV_FIELD_SECRET; a row marked QV_FIELD_PLAIN holds 0.
    unsigned flags;    // QV_FIELD_OPTIONAL, QV_FIELD_SECRET, QV_FIELD_PATTERN
};

// One option of a select list, filled by QV_OPTION_ROW from X(position, ID, "name"); for example
// external_stages_options[2] is {2, "authentication"}, the same value as
// EXTERNAL_STAGES_AUTHENTICATION.
struct OptionRow {
    int position;
    const char *name;
};

// Options of one select list of a section, keyed by name; in "external" the lists "stages" and
// "headers" share their names with the rule fields typed STRING_SELECT_MANY.
struct SelectTable {
    const char *name;
    std::span<const OptionRow> options;
};

// Field rows of one template, the layout followed by every entry of the subsections that name it.
struct TemplateTable {
    const char *name;
    std::span<const FieldRow> fields;
};

// Binds a subsection element to the template its entries follow; several subsections may name one
// template, as "allow" and "deny" both name "entry" in access.
struct SubsectionRow {
    const char *name;
    const char *template_name;
};

// Everything one section declares, for code that walks all_section_tables. A part the section
// lacks is an empty span written {}: profiles and network have no globals, and dnsbl and ftp have
// only globals.
struct SectionTable {
    const char *name;
    // Rows of the section's own fields, outside any subsection; in access these are positions 0 to
    // 6, allowfirst through metricstoken.
    std::span<const FieldRow> globals;
    // SubsectionRow::template_name holds a name from this list rather than an index into it.
    std::span<const TemplateTable> templates;
    std::span<const SubsectionRow> subsections;
    // Select lists the section's fields choose from; only general, header-filtering, limits, icap,
    // fprot and external fill it.
    std::span<const SelectTable> selects;
};

// Turns one list row into a brace initializer with a trailing comma, which array initializers
// accept: X(8, PASSWORD, "password", "STRING", QV_FIELD_SECRET) becomes {8, "password", "STRING",
// 2u},. The ID column is dropped.
#define QV_FIELD_ROW(pos, id, name, type, flags) {pos, name, type, flags},
// Same for the three-column select lists: X(1, PACKED, "packed") becomes {1, "packed"},.
#define QV_OPTION_ROW(pos, id, name) {pos, name},

// Each table expands the section's own list, so its size follows the list: a row added to
// QV_FIELDS_GENERAL appears here with no edit. Inline constexpr gives one definition across every
// file that includes this header, and the arrays become the spans of SectionTable without copying
// their rows.
inline constexpr FieldRow general_global_rows[] = {QV_FIELDS_GENERAL(QV_FIELD_ROW)};
inline constexpr FieldRow general_rule_rows[] = {QV_FIELDS_GENERAL_RULE(QV_FIELD_ROW)};
// A template array names its rows; the row array converts to std::span<const FieldRow> because its
// length is known at compile time.
inline constexpr TemplateTable general_templates[] = {{"rule", general_rule_rows}};
inline constexpr SubsectionRow general_subsections[] = {{"rule", "rule"}};
// Option rows of the select list "compressin", from QV_SELECT_GENERAL_COMPRESSIN.
inline constexpr OptionRow general_compressin_options[] = {
    QV_SELECT_GENERAL_COMPRESSIN(QV_OPTION_ROW)};
inline constexpr SelectTable general_selects[] = {{"compressin", general_compressin_options}};

// Profiles has no global rows, so only the template and subsection arrays exist; its section row
// passes {} for globals.
inline constexpr FieldRow profiles_profile_rows[] = {QV_FIELDS_PROFILES_PROFILE(QV_FIELD_ROW)};
inline constexpr TemplateTable profiles_templates[] = {{"profile", profiles_profile_rows}};
inline constexpr SubsectionRow profiles_subsections[] = {{"profile", "profile"}};

inline constexpr FieldRow network_listen_rows[] = {QV_FIELDS_NETWORK_LISTEN(QV_FIELD_ROW)};
inline constexpr FieldRow network_interface_rows[] = {QV_FIELDS_NETWORK_INTERFACE(QV_FIELD_ROW)};
// Network keeps two templates, and each subsection below names the template of the same name.
inline constexpr TemplateTable network_templates[] = {{"listen", network_listen_rows},
                                                      {"interface", network_interface_rows}};
inline constexpr SubsectionRow network_subsections[] = {{"listen", "listen"},
                                                        {"interface", "interface"}};

// Built from the same lists as the ACCESS_* and ACCESS_ENTRY_* enums, so a row's position equals
// its enum value, e.g. {3, "ntlmhost", ...} and ACCESS_NTLMHOST = 3.
inline constexpr FieldRow access_global_rows[] = {QV_FIELDS_ACCESS(QV_FIELD_ROW)};
inline constexpr FieldRow access_entry_rows[] = {QV_FIELDS_ACCESS_ENTRY(QV_FIELD_ROW)};
inline constexpr TemplateTable access_templates[] = {{"entry", access_entry_rows}};
// Both subsections read their entries with the 14 rows of access_entry_rows.
inline constexpr SubsectionRow access_subsections[] = {{"allow", "entry"}, {"deny", "entry"}};

// url-filtering follows the same allow/deny layout as access, each subsection using the one
// "entry" template.
inline constexpr FieldRow url_filtering_global_rows[] = {QV_FIELDS_URLFILTER(QV_FIELD_ROW)};
inline constexpr FieldRow url_filtering_entry_rows[] = {QV_FIELDS_URLFILTER_ENTRY(QV_FIELD_ROW)};
inline constexpr TemplateTable url_filtering_templates[] = {{"entry", url_filtering_entry_rows}};
inline constexpr SubsectionRow url_filtering_subsections[] = {{"allow", "entry"},
                                                              {"deny", "entry"}};

inline constexpr FieldRow templates_global_rows[] = {QV_FIELDS_TEMPLATES(QV_FIELD_ROW)};
inline constexpr FieldRow templates_page_rows[] = {QV_FIELDS_TEMPLATES_PAGE(QV_FIELD_ROW)};
inline constexpr TemplateTable templates_templates[] = {{"page", templates_page_rows}};
inline constexpr SubsectionRow templates_subsections[] = {{"page", "page"}};

inline constexpr FieldRow header_filtering_global_rows[] = {QV_FIELDS_HEADERFILTER(QV_FIELD_ROW)};
inline constexpr FieldRow header_filtering_entry_rows[] = {
    QV_FIELDS_HEADERFILTER_ENTRY(QV_FIELD_ROW)};
inline constexpr FieldRow header_filtering_insert_rows[] = {
    QV_FIELDS_HEADERFILTER_INSERT(QV_FIELD_ROW)};
// Two templates serve three subsections below: "allow" and "deny" use "entry", "insert" uses
// "insert".
inline constexpr TemplateTable header_filtering_templates[] = {
    {"entry", header_filtering_entry_rows}, {"insert", header_filtering_insert_rows}};
inline constexpr SubsectionRow header_filtering_subsections[] = {
    {"allow", "entry"}, {"deny", "entry"}, {"insert", "insert"}};
inline constexpr OptionRow header_filtering_applyto_options[] = {
    QV_SELECT_HEADERFILTER_APPLYTO(QV_OPTION_ROW)};
inline constexpr SelectTable header_filtering_selects[] = {
    {"applyto", header_filtering_applyto_options}};

inline constexpr FieldRow mime_filtering_global_rows[] = {QV_FIELDS_MIMEFILTER(QV_FIELD_ROW)};
inline constexpr FieldRow mime_filtering_entry_rows[] = {QV_FIELDS_MIMEFILTER_ENTRY(QV_FIELD_ROW)};
inline constexpr TemplateTable mime_filtering_templates[] = {{"entry", mime_filtering_entry_rows}};
inline constexpr SubsectionRow mime_filtering_subsections[] = {{"allow", "entry"},
                                                               {"deny", "entry"}};

// Cookie entry rows include year through minute (positions 4 to 9), each INT_RANGE with
// QV_FIELD_OPTIONAL, so flags is 1 in those six rows and 4 in domain and path.
inline constexpr FieldRow cookies_filtering_global_rows[] = {QV_FIELDS_COOKIEFILTER(QV_FIELD_ROW)};
inline constexpr FieldRow cookies_filtering_entry_rows[] = {
    QV_FIELDS_COOKIEFILTER_ENTRY(QV_FIELD_ROW)};
inline constexpr TemplateTable cookies_filtering_templates[] = {
    {"entry", cookies_filtering_entry_rows}};
inline constexpr SubsectionRow cookies_filtering_subsections[] = {{"allow", "entry"},
                                                                  {"deny", "entry"}};

inline constexpr FieldRow redirect_global_rows[] = {QV_FIELDS_REDIRECT(QV_FIELD_ROW)};
inline constexpr FieldRow redirect_rule_rows[] = {QV_FIELDS_REDIRECT_RULE(QV_FIELD_ROW)};
inline constexpr TemplateTable redirect_templates[] = {{"rule", redirect_rule_rows}};
inline constexpr SubsectionRow redirect_subsections[] = {{"rule", "rule"}};

inline constexpr FieldRow rewrite_global_rows[] = {QV_FIELDS_REWRITE(QV_FIELD_ROW)};
inline constexpr FieldRow rewrite_rule_rows[] = {QV_FIELDS_REWRITE_RULE(QV_FIELD_ROW)};
inline constexpr TemplateTable rewrite_templates[] = {{"rule", rewrite_rule_rows}};
inline constexpr SubsectionRow rewrite_subsections[] = {{"rule", "rule"}};

inline constexpr FieldRow keywords_filtering_global_rows[] = {QV_FIELDS_KEYWORD(QV_FIELD_ROW)};
inline constexpr FieldRow keywords_filtering_keyword_rows[] = {
    QV_FIELDS_KEYWORD_KEYWORD(QV_FIELD_ROW)};
inline constexpr TemplateTable keywords_filtering_templates[] = {
    {"keyword", keywords_filtering_keyword_rows}};
inline constexpr SubsectionRow keywords_filtering_subsections[] = {{"keyword", "keyword"}};

inline constexpr FieldRow limits_global_rows[] = {QV_FIELDS_LIMITS(QV_FIELD_ROW)};
inline constexpr FieldRow limits_limit_rows[] = {QV_FIELDS_LIMITS_LIMIT(QV_FIELD_ROW)};
inline constexpr TemplateTable limits_templates[] = {{"limit", limits_limit_rows}};
inline constexpr SubsectionRow limits_subsections[] = {{"limit", "limit"}};
// limits and fprot both call their select list "options", so the arrays are named
// <section>_options_options to keep the section prefix.
inline constexpr OptionRow limits_options_options[] = {QV_SELECT_LIMITS_OPTIONS(QV_OPTION_ROW)};
inline constexpr SelectTable limits_selects[] = {{"options", limits_options_options}};

inline constexpr FieldRow urlblacklist_global_rows[] = {QV_FIELDS_URLBL(QV_FIELD_ROW)};
inline constexpr FieldRow urlblacklist_entry_rows[] = {QV_FIELDS_URLBL_ENTRY(QV_FIELD_ROW)};
inline constexpr TemplateTable urlblacklist_templates[] = {{"entry", urlblacklist_entry_rows}};
inline constexpr SubsectionRow urlblacklist_subsections[] = {{"allow", "entry"}, {"deny", "entry"}};

// dnsbl has globals only, so it gets no template, subsection or select arrays; its SectionTable
// row passes {} for them, since C++ has no zero-length arrays.
inline constexpr FieldRow dnsbl_global_rows[] = {QV_FIELDS_DNSBL(QV_FIELD_ROW)};

inline constexpr FieldRow icap_global_rows[] = {QV_FIELDS_ICAP(QV_FIELD_ROW)};
inline constexpr FieldRow icap_server_rows[] = {QV_FIELDS_ICAP_SERVER(QV_FIELD_ROW)};
inline constexpr TemplateTable icap_templates[] = {{"server", icap_server_rows}};
inline constexpr SubsectionRow icap_subsections[] = {{"server", "server"}};
inline constexpr OptionRow icap_mode_options[] = {QV_SELECT_ICAP_MODE(QV_OPTION_ROW)};
inline constexpr SelectTable icap_selects[] = {{"mode", icap_mode_options}};

inline constexpr FieldRow clamav_global_rows[] = {QV_FIELDS_CLAMAV(QV_FIELD_ROW)};
inline constexpr FieldRow clamav_rule_rows[] = {QV_FIELDS_CLAMAV_RULE(QV_FIELD_ROW)};
inline constexpr TemplateTable clamav_templates[] = {{"rule", clamav_rule_rows}};
inline constexpr SubsectionRow clamav_subsections[] = {{"rule", "rule"}};

inline constexpr FieldRow fprot_global_rows[] = {QV_FIELDS_FPROT(QV_FIELD_ROW)};
inline constexpr FieldRow fprot_rule_rows[] = {QV_FIELDS_FPROT_RULE(QV_FIELD_ROW)};
inline constexpr TemplateTable fprot_templates[] = {{"rule", fprot_rule_rows}};
inline constexpr SubsectionRow fprot_subsections[] = {{"rule", "rule"}};
inline constexpr OptionRow fprot_options_options[] = {QV_SELECT_FPROT_OPTIONS(QV_OPTION_ROW)};
// The fprot rule field "options" at position 5 is typed STRING_SELECT_MANY; its six choices come
// from QV_SELECT_FPROT_OPTIONS, e.g. {3, "noheur"}.
inline constexpr SelectTable fprot_selects[] = {{"options", fprot_options_options}};

inline constexpr FieldRow kaspersky_global_rows[] = {QV_FIELDS_KASPERSKY(QV_FIELD_ROW)};
inline constexpr FieldRow kaspersky_rule_rows[] = {QV_FIELDS_KASPERSKY_RULE(QV_FIELD_ROW)};
inline constexpr TemplateTable kaspersky_templates[] = {{"rule", kaspersky_rule_rows}};
inline constexpr SubsectionRow kaspersky_subsections[] = {{"rule", "rule"}};

inline constexpr FieldRow sophie_global_rows[] = {QV_FIELDS_SOPHIE(QV_FIELD_ROW)};
inline constexpr FieldRow sophie_rule_rows[] = {QV_FIELDS_SOPHIE_RULE(QV_FIELD_ROW)};
inline constexpr TemplateTable sophie_templates[] = {{"rule", sophie_rule_rows}};
inline constexpr SubsectionRow sophie_subsections[] = {{"rule", "rule"}};

inline constexpr FieldRow external_global_rows[] = {QV_FIELDS_EXTERNAL(QV_FIELD_ROW)};
inline constexpr FieldRow external_rule_rows[] = {QV_FIELDS_EXTERNAL_RULE(QV_FIELD_ROW)};
inline constexpr TemplateTable external_templates[] = {{"rule", external_rule_rows}};
inline constexpr SubsectionRow external_subsections[] = {{"rule", "rule"}};
inline constexpr OptionRow external_stages_options[] = {QV_SELECT_EXTERNAL_STAGES(QV_OPTION_ROW)};
inline constexpr OptionRow external_headers_options[] = {QV_SELECT_EXTERNAL_HEADERS(QV_OPTION_ROW)};
// Two select lists for one section: "stages" (requests, responses, authentication) and "headers"
// (request, response), each from its own list in external.h.
inline constexpr SelectTable external_selects[] = {{"stages", external_stages_options},
                                                   {"headers", external_headers_options}};

// Rows come from cache.h: 12 globals here, then the store and refresh lists.
inline constexpr FieldRow cache_global_rows[] = {QV_FIELDS_CACHE(QV_FIELD_ROW)};
inline constexpr FieldRow cache_store_rows[] = {QV_FIELDS_CACHE_STORE(QV_FIELD_ROW)};
inline constexpr FieldRow cache_refresh_rows[] = {QV_FIELDS_CACHE_REFRESH(QV_FIELD_ROW)};
// Two templates with different rows: store entries take 7 fields, refresh entries 8.
inline constexpr TemplateTable cache_templates[] = {{"store", cache_store_rows},
                                                    {"refresh", cache_refresh_rows}};
inline constexpr SubsectionRow cache_subsections[] = {{"store", "store"}, {"refresh", "refresh"}};

inline constexpr FieldRow ldap_global_rows[] = {QV_FIELDS_LDAP(QV_FIELD_ROW)};
inline constexpr FieldRow ldap_directory_rows[] = {QV_FIELDS_LDAP_DIRECTORY(QV_FIELD_ROW)};
inline constexpr TemplateTable ldap_templates[] = {{"directory", ldap_directory_rows}};
inline constexpr SubsectionRow ldap_subsections[] = {{"directory", "directory"}};

inline constexpr FieldRow prefetch_global_rows[] = {QV_FIELDS_PREFETCH(QV_FIELD_ROW)};
inline constexpr FieldRow prefetch_link_rows[] = {QV_FIELDS_PREFETCH_LINK(QV_FIELD_ROW)};
inline constexpr TemplateTable prefetch_templates[] = {{"link", prefetch_link_rows}};
inline constexpr SubsectionRow prefetch_subsections[] = {{"link", "link"}};

inline constexpr FieldRow vexmarks_global_rows[] = {QV_FIELDS_VEXMARKS(QV_FIELD_ROW)};
inline constexpr FieldRow vexmarks_rule_rows[] = {QV_FIELDS_VEXMARKS_RULE(QV_FIELD_ROW)};
inline constexpr TemplateTable vexmarks_templates[] = {{"rule", vexmarks_rule_rows}};
inline constexpr SubsectionRow vexmarks_subsections[] = {{"rule", "rule"}};

// Forward rule rows include password at position 6 flagged QV_FIELD_SECRET, as in the access entry
// rows.
inline constexpr FieldRow forward_global_rows[] = {QV_FIELDS_FORWARD(QV_FIELD_ROW)};
inline constexpr FieldRow forward_rule_rows[] = {QV_FIELDS_FORWARD_RULE(QV_FIELD_ROW)};
inline constexpr TemplateTable forward_templates[] = {{"rule", forward_rule_rows}};
inline constexpr SubsectionRow forward_subsections[] = {{"rule", "rule"}};

// ftp, like dnsbl, has only global rows.
inline constexpr FieldRow ftp_global_rows[] = {QV_FIELDS_FTP(QV_FIELD_ROW)};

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
    {"header-filtering", header_filtering_global_rows, header_filtering_templates,
     header_filtering_subsections, header_filtering_selects},
    {"mime-filtering",
     mime_filtering_global_rows,
     mime_filtering_templates,
     mime_filtering_subsections,
     {}},
    {"cookies-filtering",
     cookies_filtering_global_rows,
     cookies_filtering_templates,
     cookies_filtering_subsections,
     {}},
    {"redirect", redirect_global_rows, redirect_templates, redirect_subsections, {}},
    {"rewrite", rewrite_global_rows, rewrite_templates, rewrite_subsections, {}},
    {"keywords-filtering",
     keywords_filtering_global_rows,
     keywords_filtering_templates,
     keywords_filtering_subsections,
     {}},
    {"limits", limits_global_rows, limits_templates, limits_subsections, limits_selects},
    {"urlblacklist",
     urlblacklist_global_rows,
     urlblacklist_templates,
     urlblacklist_subsections,
     {}},
    {"dnsbl", dnsbl_global_rows, {}, {}, {}},
    {"icap", icap_global_rows, icap_templates, icap_subsections, icap_selects},
    {"clamav", clamav_global_rows, clamav_templates, clamav_subsections, {}},
    {"fprot", fprot_global_rows, fprot_templates, fprot_subsections, fprot_selects},
    {"kaspersky", kaspersky_global_rows, kaspersky_templates, kaspersky_subsections, {}},
    {"sophie", sophie_global_rows, sophie_templates, sophie_subsections, {}},
    {"external", external_global_rows, external_templates, external_subsections, external_selects},
    {"cache", cache_global_rows, cache_templates, cache_subsections, {}},
    {"ldap", ldap_global_rows, ldap_templates, ldap_subsections, {}},
    {"prefetch", prefetch_global_rows, prefetch_templates, prefetch_subsections, {}},
    {"Vexmarks", vexmarks_global_rows, vexmarks_templates, vexmarks_subsections, {}},
    {"forward", forward_global_rows, forward_templates, forward_subsections, {}},
    {"ftp", ftp_global_rows, {}, {}, {}},
};
