// Keeps etc/section.xml and the field-position lists in src/fields/ in step,
// checks every schema rule that can be checked without running the program,
// and checks that the shipped default configuration loads against the schema.

// The libraries the section code includes come first, so that a field name
// that collides with one of their macros fails to compile here.
#include <gssapi/gssapi.h>
#include <ldap.h>
#include <openssl/ssl.h>
#include <security/pam_appl.h>
#include <zlib.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "config/fields/all.h"

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

namespace {

// These are the only type names a schema field may give in <type>. check_field_list rejects any
// other.
const std::set<std::string> kTypeNames = {"INT",
                                          "UINT",
                                          "BOOL",
                                          "STRING",
                                          "STRING_SELECT_ONE",
                                          "STRING_SELECT_MANY",
                                          "STRING_LIST",
                                          "IP_RANGE_LIST",
                                          "PORT_RANGE_LIST",
                                          "STRING_RANGE",
                                          "INT_RANGE",
                                          "FILE_SIZE",
                                          "MULTILINE_STRING",
                                          "LONG_FILE_SIZE",
                                          "DOUBLE"};

// For these types, <value> in the schema names a select list of the section instead of holding a
// default value.
bool is_select_type(const std::string &type) {
    return type == "STRING_SELECT_ONE" || type == "STRING_SELECT_MANY" || type == "STRING_RANGE";
}

// The length test comes first because strncasecmp compares only a.size() bytes. Without it, "tru"
// would match "true".
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A missing child and an empty child both give "". Callers that must tell them apart test
// FirstChildElement first.
std::string child_text(const XMLElement *parent, const char *name) {
    const XMLElement *child = parent->FirstChildElement(name);
    if (!child || !child->GetText()) return "";
    return child->GetText();
}

// For example, "a,b" gives {"a","b"}, "a," gives {"a"}, and "" gives no items.
std::vector<std::string> split(const std::string &text, char separator) {
    // Same rule as the configuration's string lists: no final empty item.
    std::vector<std::string> items;
    if (text.empty()) return items;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(separator, start);
        if (at == std::string::npos) {
            items.push_back(text.substr(start));
            break;
        }
        items.push_back(text.substr(start, at - start));
        start = at + 1;
        // A separator in the last position ends the loop without pushing the empty item after it.
        if (start == text.size()) break;
    }
    return items;
}

// A null parent gives an empty vector, so a section without <select> or <template> simply yields
// no items.
std::vector<const XMLElement *> children(const XMLElement *parent) {
    std::vector<const XMLElement *> out;
    if (!parent) return out;
    for (const XMLElement *e = parent->FirstChildElement(); e; e = e->NextSiblingElement())
        out.push_back(e);
    return out;
}

// Value texts, accepted exactly as the configuration loader accepts them.

std::optional<long> parse_long(const std::string &text) {
    // Empty text counts as 0, which matches string_to_int("").
    if (text.empty()) return 0;
    errno = 0;
    char *end = nullptr;
    long value = strtol(text.c_str(), &end, 10);
    // errno catches overflow of long, and *end catches trailing text such as "12x" or "1 ". strtol
    // still skips leading spaces, so " 7" passes.
    if (errno || *end) return std::nullopt;
    return value;
}

bool valid_int(const std::string &text) {
    auto value = parse_long(text);
    // long can be wider than 32 bits, so "99999999999" can parse here and still be refused by this
    // bound.
    return value && *value >= INT32_MIN && *value <= INT32_MAX;
}

bool valid_uint(const std::string &text) {
    // Any '-' is refused before strtoul runs, because strtoul would negate "-1" into a large value
    // instead of failing.
    if (text.find('-') != std::string::npos) return false;
    if (text.empty()) return true;
    errno = 0;
    char *end = nullptr;
    unsigned long value = strtoul(text.c_str(), &end, 10);
    return !errno && !*end && value <= UINT32_MAX;
}

bool valid_bool(const std::string &text) {
    return text == "true" || text == "TRUE" || text == "false" || text == "FALSE";
}

// Only trailing text refuses a double. An empty value is accepted as 0.
bool valid_double(const std::string &text) {
    if (text.empty()) return true;
    char *end = nullptr;
    strtod(text.c_str(), &end);
    return !*end;
}

// A size is read as digits, optional spaces, then a unit. For "1 mbit" the number is 1 and the
// unit is "mbit", which gives 1 × 1048576.
std::optional<uint64_t> parse_size(const std::string &text) {
    size_t i = 0;
    while (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) i++;
    // Text with no leading digit, such as "", "k" or "-1", is refused. So an empty size fails,
    // unlike an empty INT.
    if (i == 0) return std::nullopt;
    uint64_t number = strtoull(text.substr(0, i).c_str(), nullptr, 10);
    while (i < text.size() && text[i] == ' ') i++;
    std::string unit = text.substr(i);
    // A unit longer than 10 characters is refused before any matching.
    if (unit.size() > 10) return std::nullopt;
    if (unit.empty()) return number;
    for (const char *k : {"k", "kb", "kbit"})
        if (iequals(unit, k)) return number * 1024;
    for (const char *m : {"m", "mb", "mbit"})
        if (iequals(unit, m)) return number * 1048576;
    for (const char *g : {"g", "gb", "gbit"})
        if (iequals(unit, g)) return number * 1073741824;
    return std::nullopt;
}

bool valid_address(const std::string &text) {
    size_t i = text.find_first_not_of(' ');
    if (i == std::string::npos) return false;
    auto parts = split(text.substr(i), '.');
    // split drops a final empty item, so "1.2.3.4." still gives four parts. The back() test is
    // what refuses it.
    if (parts.size() != 4 || text.back() == '.') return false;
    for (const auto &part : parts) {
        // At most three digits per part, so "0004" is refused and the stoi below cannot overflow.
        if (part.empty() || part.size() > 3) return false;
        for (char c : part)
            if (!isdigit(static_cast<unsigned char>(c))) return false;
        if (std::stoi(part) > 255) return false;
    }
    return true;
}

bool valid_ip_range_list(const std::string &text) {
    for (const auto &item : split(text, ',')) {
        if (item.empty()) continue;
        // Only the first dash splits an item. Each side must be a full dotted quad with no space
        // after it.
        size_t dash = item.find('-');
        if (dash == std::string::npos) {
            if (!valid_address(item)) return false;
            continue;
        }
        std::string from = item.substr(0, dash), to = item.substr(dash + 1);
        if (!from.empty() && !valid_address(from)) return false;
        if (!to.empty() && !valid_address(to)) return false;
    }
    return true;
}

// The text is taken by value because it is trimmed and stripped of a leading '+' in place.
bool valid_port(std::string text) {
    size_t i = text.find_first_not_of(" \t");
    if (i == std::string::npos) return false;
    text = text.substr(i);
    if (text[0] == '+') text = text.substr(1);
    // The five-digit cap keeps stoi from overflowing. The value is then held to 1..65535.
    if (text.empty() || text.size() > 5) return false;
    for (char c : text)
        if (!isdigit(static_cast<unsigned char>(c))) return false;
    int port = std::stoi(text);
    return port >= 1 && port <= 65535;
}

// Unlike IP lists, an empty item is not skipped. It fails valid_port, so "1-" and "-80" are
// refused because one side is empty.
bool valid_port_range_list(const std::string &text) {
    for (const auto &item : split(text, ',')) {
        size_t dash = item.find('-');
        if (dash == std::string::npos) {
            if (!valid_port(item)) return false;
        } else if (!valid_port(item.substr(0, dash)) || !valid_port(item.substr(dash + 1))) {
            return false;
        }
    }
    return true;
}

// Both items must be present and non-empty. Without that check, parse_long would turn an empty
// side into 0.
std::optional<std::pair<long, long>> parse_int_pair(const std::string &text) {
    auto items = split(text, ',');
    if (items.size() != 2 || items[0].empty() || items[1].empty()) return std::nullopt;
    auto a = parse_long(items[0]), b = parse_long(items[1]);
    if (!a || !b) return std::nullopt;
    return std::make_pair(*a, *b);
}

// Select list options as the schema declares them.
struct SchemaSelect {
    // Option names are kept in the order the schema lists them.
    std::vector<std::string> names;
};

// Returns an empty string when `text` is a valid value of a field of `type`
// whose select list (for the select types) is `options` and whose INT_RANGE
// bounds are `bounds`; otherwise why it is not.
std::string value_fault(const std::string &type, const std::string &text,
                        const std::vector<std::string> &options,
                        std::optional<std::pair<long, long>> bounds) {
    // STRING_SELECT_ONE and STRING_SELECT_MANY compare with case, while STRING_RANGE passes
    // any_case and ignores it.
    auto is_option = [&](const std::string &name, bool any_case) {
        for (const auto &option : options)
            if (any_case ? iequals(option, name) : option == name) return true;
        return false;
    };
    if (type == "INT") return valid_int(text) ? "" : "not an integer";
    if (type == "UINT") return valid_uint(text) ? "" : "not a positive integer";
    if (type == "BOOL") return valid_bool(text) ? "" : "not true or false";
    if (type == "DOUBLE") return valid_double(text) ? "" : "not a number";
    if (type == "FILE_SIZE") {
        auto size = parse_size(text);
        return size && *size <= UINT32_MAX ? "" : "not a 32-bit file size";
    }
    if (type == "LONG_FILE_SIZE") return parse_size(text) ? "" : "not a file size";
    if (type == "IP_RANGE_LIST") return valid_ip_range_list(text) ? "" : "not an IP range list";
    if (type == "PORT_RANGE_LIST")
        return valid_port_range_list(text) ? "" : "not a port range list";
    if (type == "INT_RANGE") {
        auto pair = parse_int_pair(text);
        if (!pair) return "not two integers";
        // Both numbers must lie inside the inclusive bounds. With bounds (0,23), "0,24" fails
        // because 24 > 23.
        if (bounds && (pair->first < bounds->first || pair->first > bounds->second ||
                       pair->second < bounds->first || pair->second > bounds->second))
            return "outside the field's bounds";
        return "";
    }
    if (type == "STRING_SELECT_ONE") return is_option(text, false) ? "" : "not an option";
    if (type == "STRING_SELECT_MANY") {
        for (const auto &name : split(text, ','))
            if (!is_option(name, false)) return "names something that is not an option";
        return "";
    }
    if (type == "STRING_RANGE") {
        auto items = split(text, ',');
        if (items.size() != 2 || !is_option(items[0], true) || !is_option(items[1], true))
            return "not two options";
        return "";
    }
    // STRING, STRING_LIST, MULTILINE_STRING and any unlisted type reach this line and accept any
    // text.
    return "";  // the string types take any text
}

class SchemaTest : public ::testing::Test {
  protected:
    // Both files are parsed once for the whole suite. Failures are only recorded here, then
    // reported by SetUp in every test together with the parser's message.
    static void SetUpTestSuite() {
        schema_loaded = schema.LoadFile(QV_ETC_DIR "section.xml") == tinyxml2::XML_SUCCESS;
        config_loaded = config.LoadFile(QV_ETC_DIR "quillvane.xml") == tinyxml2::XML_SUCCESS;
    }

    void SetUp() override {
        ASSERT_TRUE(schema_loaded) << schema.ErrorStr();
        ASSERT_TRUE(config_loaded) << config.ErrorStr();
        // The root is looked up again for each test. The documents themselves are shared and must
        // not be changed by tests.
        root = schema.FirstChildElement("section");
        ASSERT_NE(root, nullptr) << "the schema's root element must be <section>";
    }

    // The schema's select lists of a section, by list name.
    static std::map<std::string, SchemaSelect> schema_selects(const XMLElement *section) {
        std::map<std::string, SchemaSelect> lists;
        // The map is keyed by the element name of each list under <select>. A list name that
        // appears twice adds its options to the same entry.
        for (const XMLElement *list : children(section->FirstChildElement("select")))
            for (const XMLElement *option : children(list))
                lists[list->Name()].names.push_back(option->Name());
        return lists;
    }

    // Checks one field list of the schema (a <global> or a template) against
    // its table.
    static void check_field_list(const std::string &where, const XMLElement *list,
                                 std::span<const FieldRow> rows,
                                 const std::map<std::string, SchemaSelect> &selects) {
        // A count mismatch is reported, but the loop still goes on to check each position that
        // exists.
        auto elements = children(list);
        EXPECT_EQ(elements.size(), rows.size())
            << where << ": the schema and the table list different numbers of fields";
        for (size_t i = 0; i < elements.size(); i++) {
            const XMLElement *field = elements[i];
            std::string at = where + " position " + std::to_string(i) + " <" + field->Name() + ">";
            const char *n = field->Attribute("n");
            // An ASSERT here returns only from this helper, so the rest of this field list is
            // skipped while the calling test goes on.
            ASSERT_NE(n, nullptr) << at << ": attribute n is missing";
            EXPECT_EQ(std::string(n), std::to_string(i)) << at << ": n differs from the position";
            for (const XMLElement *part : children(field)) {
                static const std::set<std::string> known = {
                    "comment", "value", "type", "optional", "desc", "enabled", "secret", "pattern"};
                EXPECT_TRUE(known.count(part->Name()))
                    << at << ": unknown element <" << part->Name() << ">";
            }
            EXPECT_FALSE(child_text(field, "comment").empty()) << at << ": empty label";
            EXPECT_NE(field->FirstChildElement("value"), nullptr) << at << ": no <value>";
            EXPECT_FALSE(child_text(field, "desc").empty()) << at << ": empty description";
            std::string type = child_text(field, "type");
            EXPECT_TRUE(kTypeNames.count(type)) << at << ": unknown type \"" << type << "\"";
            for (const char *flag : {"optional", "enabled", "secret"}) {
                if (field->FirstChildElement(flag)) {
                    EXPECT_FALSE(child_text(field, flag).empty())
                        << at << ": empty <" << flag << ">";
                }
            }
            if (const XMLElement *pattern = field->FirstChildElement("pattern")) {
                std::string kind = pattern->GetText() ? pattern->GetText() : "";
                EXPECT_TRUE(kind == "rule" || kind == "substitution")
                    << at << ": <pattern> must say rule or substitution";
                EXPECT_EQ(type, "STRING") << at << ": only text fields hold patterns";
                if (const char *when = pattern->Attribute("when")) {
                    // The part before '=' must name another field of the same list. When there is
                    // no '=', substr takes the whole text, and the '=' test below fails.
                    std::string other = std::string(when).substr(0, std::string(when).find('='));
                    EXPECT_TRUE(std::string(when).find('=') != std::string::npos &&
                                list->FirstChildElement(other.c_str()) != nullptr)
                        << at << ": when=\"" << when << "\" names no field of the list";
                }
            }
            if (field->FirstChildElement("enabled")) {
                EXPECT_TRUE(iequals(child_text(field, "enabled"), "true"))
                    << at << ": a field switched off in the schema is never loaded";
            }

            std::string value = child_text(field, "value");
            // For select types, <value> must name an existing select list. For INT_RANGE it holds
            // "min,max" bounds. For every other type it is the default and must pass the loader's
            // rules.
            if (is_select_type(type)) {
                EXPECT_TRUE(selects.count(value))
                    << at << ": names the select list \"" << value << "\", which does not exist";
            } else if (type == "INT_RANGE") {
                auto bounds = parse_int_pair(value);
                EXPECT_TRUE(bounds && bounds->first <= bounds->second)
                    << at << ": INT_RANGE bounds must be \"min,max\", not \"" << value << "\"";
            } else {
                std::string fault = value_fault(type, value, {}, std::nullopt);
                EXPECT_EQ(fault, "") << at << ": default \"" << value << "\"";
            }

            // Schema fields beyond the table get the schema checks above but have no row to
            // compare with. Table rows beyond the schema are reported after the loop.
            if (i >= rows.size()) continue;
            const FieldRow &row = rows[i];
            EXPECT_EQ(row.position, static_cast<int>(i)) << at << ": table row out of order";
            EXPECT_STREQ(field->Name(), row.name) << at << ": the table names it otherwise";
            EXPECT_EQ(type, row.type) << at << ": the table gives another type";
            EXPECT_EQ(iequals(child_text(field, "optional"), "true"),
                      (row.flags & QV_FIELD_OPTIONAL) != 0)
                << at << ": optional differs from the table";
            EXPECT_EQ(iequals(child_text(field, "secret"), "true"),
                      (row.flags & QV_FIELD_SECRET) != 0)
                << at << ": secret differs from the table";
            EXPECT_EQ(field->FirstChildElement("pattern") != nullptr,
                      (row.flags & QV_FIELD_PATTERN) != 0)
                << at << ": pattern differs from the table";
        }
        for (size_t i = elements.size(); i < rows.size(); i++)
            ADD_FAILURE() << where << ": the schema lacks \"" << rows[i].name << "\" at position "
                          << i;
    }

    // The tables are searched in order. The result is null when the name has no table.
    static const SectionTable *table_of(const std::string &name) {
        for (const SectionTable &table : all_section_tables)
            if (name == table.name) return &table;
        return nullptr;
    }

    // Static members are shared by every test of the suite, while root belongs to each test's
    // fixture object.
    static inline XMLDocument schema;
    static inline XMLDocument config;
    static inline bool schema_loaded = false;
    static inline bool config_loaded = false;
    const XMLElement *root = nullptr;
};

TEST_F(SchemaTest, TablesAreWellFormed) {
    std::set<std::string> sections;
    for (const SectionTable &table : all_section_tables) {
        // insert(...).second is false when the name was already present, which reveals a
        // duplicate.
        EXPECT_TRUE(sections.insert(table.name).second) << "section listed twice: " << table.name;
        auto check_rows = [&](const std::string &where, std::span<const FieldRow> rows) {
            std::set<std::string> names;
            for (size_t i = 0; i < rows.size(); i++) {
                EXPECT_EQ(rows[i].position, static_cast<int>(i)) << where << " " << rows[i].name;
                EXPECT_TRUE(names.insert(rows[i].name).second)
                    << where << ": two fields named " << rows[i].name;
            }
        };
        check_rows(std::string(table.name) + " global", table.globals);
        for (const TemplateTable &tmpl : table.templates)
            check_rows(std::string(table.name) + " template " + tmpl.name, tmpl.fields);
        for (const SubsectionRow &sub : table.subsections) {
            // In the configuration file entries and global fields are
            // siblings, told apart only by their element names.
            for (const FieldRow &row : table.globals)
                EXPECT_STRNE(row.name, sub.name) << table.name << ": global field and subsection";
            bool found = false;
            for (const TemplateTable &tmpl : table.templates)
                found |= std::string(tmpl.name) == sub.template_name;
            EXPECT_TRUE(found) << table.name << " subsection " << sub.name << " uses template "
                               << sub.template_name << ", which the tables lack";
        }
        for (const SelectTable &select : table.selects)
            for (size_t i = 0; i < select.options.size(); i++)
                EXPECT_EQ(select.options[i].position, static_cast<int>(i))
                    << table.name << " select " << select.name;
    }
    // Field positions are what the code reads by: a few spot checks that the
    // generated enums are the positions.
    static_assert(GENERAL_RULE_COMPRESSIN == 13 && GENERAL_CONNECTPORTS == 6);
    // static_assert fails the build, not the test run, when a generated position moves.
    static_assert(ACCESS_ENTRY_ADDPROFILES == 13 && ACCESS_ENTRY_FIELD_COUNT == 14);
    static_assert(PROFILES_PROFILE_REMOVEPROFILES == 21 && NETWORK_LISTEN_ADDRESS == 3);
    static_assert(GENERAL_COMPRESSIN_AUTO == 2);
}

TEST_F(SchemaTest, SchemaHoldsExactlyTheSectionsTheProgramBuilds) {
    std::set<std::string> in_schema;
    for (const XMLElement *section : children(root)) {
        EXPECT_TRUE(in_schema.insert(section->Name()).second)
            << "section defined twice in the schema: " << section->Name();
        EXPECT_NE(table_of(section->Name()), nullptr)
            << "the schema has a section no field table describes: " << section->Name();
    }
    for (const SectionTable &table : all_section_tables)
        EXPECT_TRUE(in_schema.count(table.name)) << "the schema lacks section " << table.name;
}

TEST_F(SchemaTest, EverySectionMatchesItsTables) {
    for (const SectionTable &table : all_section_tables) {
        SCOPED_TRACE(table.name);
        const XMLElement *section = root->FirstChildElement(table.name);
        if (!section) continue;  // reported by SchemaHoldsExactlyTheSectionsTheProgramBuilds

        for (const XMLElement *part : children(section)) {
            static const std::set<std::string> known = {"comment", "desc",     "select",
                                                        "global",  "template", "subsection"};
            EXPECT_TRUE(known.count(part->Name())) << "unknown element <" << part->Name() << ">";
        }
        EXPECT_FALSE(child_text(section, "comment").empty()) << "the section needs a title";
        EXPECT_FALSE(child_text(section, "desc").empty()) << "the section needs a description";
        const XMLElement *global = section->FirstChildElement("global");
        // This ASSERT ends the whole test, so the sections after this one go unchecked.
        ASSERT_NE(global, nullptr) << "<global> is required, even when empty";

        auto selects = schema_selects(section);
        check_field_list(std::string(table.name) + " global", global, table.globals, selects);

        // Templates: each defined once (a second definition would replace the
        // first) and exactly those of the tables.
        std::set<std::string> template_names;
        for (const XMLElement *tmpl : children(section->FirstChildElement("template"))) {
            EXPECT_TRUE(template_names.insert(tmpl->Name()).second)
                << "template defined twice: " << tmpl->Name();
            // When several table templates share a name, the last match is the one used.
            const TemplateTable *rows = nullptr;
            for (const TemplateTable &t : table.templates)
                if (std::string(t.name) == tmpl->Name()) rows = &t;
            if (!rows) {
                ADD_FAILURE() << "template " << tmpl->Name() << " has no field table";
                continue;
            }
            check_field_list(std::string(table.name) + " template " + tmpl->Name(), tmpl,
                             rows->fields, selects);
        }
        for (const TemplateTable &t : table.templates)
            EXPECT_TRUE(template_names.count(t.name)) << "the schema lacks template " << t.name;

        // Subsections: the tables' order is the order the code keeps them in.
        auto subs = children(section->FirstChildElement("subsection"));
        // A count mismatch ends the test, because the per-index comparison below would otherwise
        // read past the table.
        ASSERT_EQ(subs.size(), table.subsections.size()) << "subsections differ";
        for (size_t i = 0; i < subs.size(); i++) {
            const XMLElement *sub = subs[i];
            EXPECT_STREQ(sub->Name(), table.subsections[i].name) << "subsection " << i;
            EXPECT_FALSE(child_text(sub, "comment").empty()) << sub->Name() << ": no title";
            EXPECT_FALSE(child_text(sub, "desc").empty()) << sub->Name() << ": no description";
            EXPECT_EQ(child_text(sub, "template"), table.subsections[i].template_name)
                << sub->Name() << ": uses another template";
            EXPECT_TRUE(template_names.count(child_text(sub, "template")))
                << sub->Name() << ": its template is not defined";
            if (sub->FirstChildElement("enabled")) {
                EXPECT_TRUE(iequals(child_text(sub, "enabled"), "true"))
                    << sub->Name() << ": a hidden subsection cannot be edited";
            }
            for (const XMLElement *part : children(sub)) {
                static const std::set<std::string> known = {"comment", "template", "desc",
                                                            "enabled"};
                EXPECT_TRUE(known.count(part->Name()))
                    << sub->Name() << ": unknown element <" << part->Name() << ">";
            }
        }

        // Select lists: exactly the tables' lists and options, in order.
        EXPECT_EQ(selects.size(), table.selects.size()) << "select lists differ";
        for (const SelectTable &select : table.selects) {
            auto found = selects.find(select.name);
            if (found == selects.end()) {
                ADD_FAILURE() << "the schema lacks select list " << select.name;
                continue;
            }
            std::vector<std::string> expected;
            for (const OptionRow &option : select.options) expected.push_back(option.name);
            EXPECT_EQ(found->second.names, expected) << "options of " << select.name;
        }
        std::set<std::string> used_lists;
        // used_lists collects every select list named by a select-type field of <global> or of any
        // template.
        auto note_lists = [&](const XMLElement *list) {
            for (const XMLElement *field : children(list))
                if (is_select_type(child_text(field, "type")))
                    used_lists.insert(child_text(field, "value"));
        };
        note_lists(global);
        for (const XMLElement *tmpl : children(section->FirstChildElement("template")))
            note_lists(tmpl);
        for (const XMLElement *list : children(section->FirstChildElement("select"))) {
            EXPECT_TRUE(used_lists.count(list->Name()))
                << "select list " << list->Name() << " is used by no field";
            // An option counts as a default when its <value> reads "true", ignoring case. The bool
            // adds as 0 or 1.
            int defaults = 0;
            for (const XMLElement *option : children(list)) {
                for (const char *part : {"comment", "value"})
                    if (option->FirstChildElement(part)) {
                        EXPECT_FALSE(child_text(option, part).empty())
                            << list->Name() << "/" << option->Name() << ": empty <" << part << ">";
                    }
                defaults += iequals(child_text(option, "value"), "true");
            }
            // A single-choice field starts at option 0, so only that option may
            // be shown as its default.
            std::vector<const XMLElement *> field_lists = {global};
            // Only STRING_SELECT_ONE fields limit the defaults. A list used only by
            // STRING_SELECT_MANY or STRING_RANGE may mark several options.
            for (const XMLElement *tmpl : children(section->FirstChildElement("template")))
                field_lists.push_back(tmpl);
            for (const XMLElement *fields : field_lists) {
                for (const XMLElement *field : children(fields)) {
                    if (child_text(field, "type") == "STRING_SELECT_ONE" &&
                        child_text(field, "value") == list->Name()) {
                        EXPECT_LE(defaults, 1) << list->Name();
                    }
                }
            }
        }
    }
}

// The shipped configuration must load: every element a field or entry the
// schema declares, every value of its field's type, every field written out
// (a missing BOOL or size would read as empty text, which does not load).
TEST_F(SchemaTest, ShippedConfigurationLoadsAgainstTheSchema) {
    const XMLElement *qv = config.FirstChildElement("quillvane");
    ASSERT_NE(qv, nullptr) << "the configuration's root element must be <quillvane>";

    // The names the field list declares are returned, so the caller can tell global fields from
    // entries.
    auto check_values = [&](const std::string &where, const XMLElement *holder,
                            const XMLElement *field_list,
                            const std::map<std::string, SchemaSelect> &selects) {
        std::set<std::string> declared;
        for (const XMLElement *field : children(field_list)) {
            declared.insert(field->Name());
            std::string at = where + "/" + field->Name();
            // Only the first element with the field's name is read.
            const XMLElement *element = holder->FirstChildElement(field->Name());
            if (!element) {
                ADD_FAILURE() << at << " is missing";
                continue;
            }
            std::string type = child_text(field, "type");
            const char *active = element->Attribute("active");
            // The active attribute is checked for optional fields and for its spelling before the
            // skip below. So an inactive field must still be optional and say true or false.
            if (active) {
                EXPECT_TRUE(iequals(child_text(field, "optional"), "true"))
                    << at << ": only optional fields carry active";
                EXPECT_TRUE(iequals(active, "true") || iequals(active, "false")) << at;
            }
            std::vector<std::string> options;
            // When the named list is unknown, options stays empty, and any select value then
            // fails.
            if (is_select_type(type)) {
                auto list = selects.find(child_text(field, "value"));
                if (list != selects.end()) options = list->second.names;
            }
            std::optional<std::pair<long, long>> bounds;
            // The INT_RANGE bounds come from the schema's <value> for this field.
            if (type == "INT_RANGE") bounds = parse_int_pair(child_text(field, "value"));
            std::string text = element->GetText() ? element->GetText() : "";
            if (active && iequals(active, "false")) continue;  // value not converted
            EXPECT_EQ(value_fault(type, text, options, bounds), "")
                << at << " = \"" << text << "\"";
            if (iequals(child_text(field, "secret"), "true")) {
                EXPECT_EQ(text, "") << at << ": no credential may be built in";
            }
        }
        return declared;
    };

    for (const XMLElement *section_values : children(qv)) {
        std::string name = section_values->Name();
        const XMLElement *section = root->FirstChildElement(name.c_str());
        if (!section) {
            ADD_FAILURE() << "configuration section " << name << " is not in the schema";
            continue;
        }
        auto selects = schema_selects(section);
        auto globals =
            check_values(name, section_values, section->FirstChildElement("global"), selects);
        // Each subsection name is mapped to the template element that its <template> text names.
        std::map<std::string, const XMLElement *> entry_templates;
        for (const XMLElement *sub : children(section->FirstChildElement("subsection")))
            entry_templates[sub->Name()] =
                section->FirstChildElement("template")
                    ->FirstChildElement(child_text(sub, "template").c_str());
        for (const XMLElement *element : children(section_values)) {
            // Elements that are global fields were checked above. Every remaining element must be
            // an entry of a subsection.
            if (globals.count(element->Name())) continue;
            auto tmpl = entry_templates.find(element->Name());
            if (tmpl == entry_templates.end()) {
                ADD_FAILURE() << name << ": <" << element->Name()
                              << "> is neither a global field nor a subsection";
                continue;
            }
            auto fields =
                check_values(name + "/" + element->Name(), element, tmpl->second, selects);
            // Each child of an entry must be a field that the entry's template declares.
            for (const XMLElement *value : children(element))
                EXPECT_TRUE(fields.count(value->Name()))
                    << name << "/" << element->Name() << ": unknown field <" << value->Name()
                    << ">";
        }
    }
}

// What the shipped file promises: a proxy on 127.0.0.1:8080 that only this
// machine may use, with the web interface behind a login whose password is
// not part of the file.
TEST_F(SchemaTest, ShippedConfigurationServesOnlyThisMachine) {
    const XMLElement *qv = config.FirstChildElement("quillvane");
    ASSERT_NE(qv, nullptr);

    const XMLElement *network = qv->FirstChildElement("network");
    ASSERT_NE(network, nullptr);
    int listeners = 0;
    // NextSiblingElement("listen") visits only the <listen> siblings, skipping the network
    // section's other elements.
    for (const XMLElement *listen = network->FirstChildElement("listen"); listen;
         listen = listen->NextSiblingElement("listen")) {
        listeners++;
        EXPECT_EQ(child_text(listen, "enabled"), "true");
        EXPECT_EQ(child_text(listen, "port"), "8080");
        EXPECT_EQ(child_text(listen, "address"), "127.0.0.1");
    }
    EXPECT_EQ(listeners, 1);

    const XMLElement *access = qv->FirstChildElement("access");
    ASSERT_NE(access, nullptr);
    EXPECT_EQ(child_text(access, "allowfirst"), "true")
        << "clients that no allow entry names must be refused";
    // With no <deny> element at all, the only entries are the allow entries below.
    EXPECT_EQ(access->FirstChildElement("deny"), nullptr);
    int allows = 0;
    for (const XMLElement *allow = access->FirstChildElement("allow"); allow;
         allow = allow->NextSiblingElement("allow")) {
        allows++;
        EXPECT_EQ(child_text(allow, "iprange"), "127.0.0.1");
        // Missing or empty text parses as 0, so it fails the mask check below.
        auto permissions = parse_long(child_text(allow, "permissions"));
        ASSERT_TRUE(permissions);
        // All three bits must be set, and other bits may be present as well.
        const long proxy_and_interface = 0x1 | 0x2 | 0x10;
        EXPECT_EQ(*permissions & proxy_and_interface, proxy_and_interface);
        EXPECT_FALSE(child_text(allow, "interfaceuser").empty());
        EXPECT_EQ(child_text(allow, "interfacepassword"), "")
            << "the interface password is made at first start, never shipped";
    }
    EXPECT_EQ(allows, 1);
}

// The value rules this test applies must themselves be right, or the checks
// above prove nothing.
TEST(SchemaValueRules, AcceptAndRefuseAsTheLoaderDoes) {
    struct Case {
        const char *type;
        const char *text;
        bool valid;
    };
    const Case cases[] = {
        {"INT", "", true},
        {"INT", "-1", true},
        {"INT", "12x", false},
        {"UINT", "7", true},
        {"UINT", "-7", false},
        {"BOOL", "TRUE", true},
        {"BOOL", "True", false},
        {"BOOL", "yes", false},
        {"BOOL", "", false},
        {"FILE_SIZE", "10K", true},
        {"FILE_SIZE", "1 mbit", true},
        {"FILE_SIZE", "", false},
        {"FILE_SIZE", "5G", false},
        {"FILE_SIZE", "3 parsecs", false},
        {"LONG_FILE_SIZE", "5G", true},
        {"IP_RANGE_LIST", "-10.0.0.255,192.168.1.1", true},
        {"IP_RANGE_LIST", "10.0.0.256", false},
        {"IP_RANGE_LIST", "10.0.0", false},
        {"IP_RANGE_LIST", "10.0.0.1 ", false},
        {"PORT_RANGE_LIST", "443,8000-8080", true},
        {"PORT_RANGE_LIST", "0", false},
        {"PORT_RANGE_LIST", "65536", false},
        {"INT_RANGE", "1,5", true},
        {"INT_RANGE", "1", false},
        {"DOUBLE", "0.5", true},
        {"DOUBLE", "0.5s", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(value_fault(c.type, c.text, {}, std::nullopt).empty(), c.valid)
            << c.type << " \"" << c.text << "\"";
    // The upper end 24 lies above the bound 23, so a fault is expected.
    EXPECT_NE(value_fault("INT_RANGE", "0,24", {}, std::make_pair(0L, 23L)), "");
    EXPECT_EQ(value_fault("STRING_SELECT_ONE", "auto", {"disabled", "auto"}, std::nullopt), "");
    // Single-choice values compare with case, so "Auto" is not the option "auto".
    EXPECT_NE(value_fault("STRING_SELECT_ONE", "Auto", {"disabled", "auto"}, std::nullopt), "");
    // STRING_RANGE ignores case on both items, so "Auto,DISABLED" matches "auto" and "disabled".
    EXPECT_EQ(value_fault("STRING_RANGE", "Auto,DISABLED", {"disabled", "auto"}, std::nullopt), "");
}

}  // namespace
