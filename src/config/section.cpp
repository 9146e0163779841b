/*
 * Turns the schema document in `sectionxml` into Section objects, and moves configuration values
 * between that schema and the configuration document. Each Section constructor reads the section's
 * option lists, global fields, field templates and subsections, and registers itself in a static
 * name map. Field turns typed default or configured text into typed members and saves its text
 * back. FieldVector applies this to a whole list and resolves pattern conditions after every field
 * is known. Section::load reads entries without a lock and swaps them in under the write lock;
 * check only collects flaws; save writes everything back.
 */
#include "config/section.h"

#include <strings.h>
#include <tinyxml2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "config/xml.h"
#include "log/log.h"
#include "util/fatal.h"

// The parsed schema document; it must be set before any Section is constructed, or the
// constructor's first SCHEMA_CHECK stops the process.
tinyxml2::XMLDocument *sectionxml = nullptr;
// Section name to Section. A later constructor with the same name replaces the entry, and a
// destructor removes an entry only when it still points to that same object.
std::map<std::string, Section *> Section::map;
// Item ids start at 1. Every Item constructor takes the next id through fetch_add, so threads
// creating items at once still get distinct ids.
std::atomic<int> Item::count{1};

namespace {

// A schema fault: says what is wrong, then stops the process through the
// fatal-assertion path naming the operation that found it.
#define SCHEMA_CHECK(condition, function, ...)               \
    do {                                                     \
        if (!(condition)) [[unlikely]] {                     \
            putlog(LOG_ERRORS, "section.xml: " __VA_ARGS__); \
            fatal_failure(__FILE__, __LINE__, function);     \
        }                                                    \
    } while (0)

// Text of the child `name`, or nullptr when the child is missing. A child
// without text gives "".
const char *child_text(const tinyxml2::XMLElement *element, const char *name) {
    const tinyxml2::XMLElement *child = element->FirstChildElement(name);
    if (!child) return nullptr;
    const char *text = child->GetText();
    return text ? text : "";
}

// Case-insensitive and only "true": nullptr, "yes" or "1" all give false.
bool is_true(const char *text) {
    return text && strcasecmp(text, "true") == 0;
}

// One row per field type: its schema name, its code, the phrase used in error texts, and the value
// copied into Field::size (0 for the select types).
struct TypeInfo {
    const char *name;
    int type;
    const char *nature;
    unsigned size;
};

// The INT_RANGE phrase is a printf format taking min and max; the select phrases end in ": " so
// that nature() can append the option names.
const TypeInfo type_table[] = {
    {"INT", Field::INT, "an integer", 20},
    {"UINT", Field::UINT, "a positive integer", 20},
    {"BOOL", Field::BOOL, "true or false", 20},
    {"STRING", Field::STRING, "a string", 80},
    {"STRING_SELECT_ONE", Field::STRING_SELECT_ONE, "a string among these values : ", 0},
    {"STRING_SELECT_MANY", Field::STRING_SELECT_MANY, "a list of strings among these values : ", 0},
    {"STRING_LIST", Field::STRING_LIST, "a string list", 80},
    {"IP_RANGE_LIST", Field::IP_RANGE_LIST, "an IP range list (see manual)", 80},
    {"PORT_RANGE_LIST", Field::PORT_RANGE_LIST, "a port range list (see manual)", 80},
    {"STRING_RANGE", Field::STRING_RANGE, "a couple of strings among these values : ", 0},
    {"INT_RANGE", Field::INT_RANGE, "a couple of integers between %d and %d inclusive", 20},
    {"FILE_SIZE", Field::FILE_SIZE, "a file size (for example 120, 10K, 1M)", 20},
    {"MULTILINE_STRING", Field::MULTILINE_STRING, "a multi-line string", 20},
    {"LONG_FILE_SIZE", Field::LONG_FILE_SIZE, "a file size (for example 120, 10K, 1M)", 20},
    {"DOUBLE", Field::DOUBLE, "a floating point number", 20},
};

// Linear search by type code; nullptr for a code not in the table.
const TypeInfo *type_info(int type) {
    for (const TypeInfo &info : type_table)
        if (info.type == type) return &info;
    return nullptr;
}

// These types take their allowed values from an option list named by the field's default value.
bool is_select(int type) {
    return type == Field::STRING_SELECT_ONE || type == Field::STRING_SELECT_MANY ||
           type == Field::STRING_RANGE;
}

}  // namespace

// ---- select lists ----

int StringSelectVector::case_indexof(const std::string &text) const {
    // Case-insensitive lookup that throws ConfigError when nothing matches, unlike indexof. With
    // options "low,high", "HIGH" gives 1.
    for (size_t i = 0; i < size(); i++)
        if (strcasecmp((*this)[i].name.c_str(), text.c_str()) == 0) return static_cast<int>(i);
    throw ConfigError();
}

// Exact, case-sensitive lookup; -1 when absent.
int StringSelectVector::indexof(const std::string &text) const {
    for (size_t i = 0; i < size(); i++)
        if ((*this)[i].name == text) return static_cast<int>(i);
    return -1;
}

void StringSelectVector::reset() {
    for (StringSelect &option : *this) option.selected = false;
}

// ---- fields ----

int Field::type_get(const std::string &name) {
    // Exact, case-sensitive match on the schema name. An unknown name is a schema fault and stops
    // the process through QV_FATAL.
    for (const TypeInfo &info : type_table)
        if (name == info.name) return info.type;
    putlog(LOG_ERRORS, "section.xml: unknown field type %s", name.c_str());
    QV_FATAL();
}

// A pattern field is described as a regular expression whatever its type. With min 1 and max 10,
// INT_RANGE gives "a couple of integers between 1 and 10 inclusive"; select types append the
// comma-joined option names; an unknown type gives "".
std::string Field::nature() const {
    if (pattern) return "a regular expression";
    const TypeInfo *info = type_info(type);
    if (!info) return "";
    if (type == INT_RANGE) {
        char text[128];
        snprintf(text, sizeof(text), info->nature, min, max);
        return text;
    }
    if (is_select(type)) return info->nature + possible_values();
    return info->nature;
}

// The reason is appended in parentheses, as in "an integer (too large)".
std::string Field::requirement(const std::string &reason) const {
    return reason.empty() ? nature() : nature() + " (" + reason + ")";
}

bool Field::holds_pattern(const std::vector<Field> &fields) const {
    // No pattern, a disabled field, an inactive optional field or an empty text has nothing to
    // compile.
    if (!pattern || !enabled || (optional && !active) || text.empty()) return false;
    // A negative pattern_if means no condition. Otherwise the field at that position must hold
    // pattern_if_value; a position beyond the list gives false.
    if (pattern_if < 0) return true;
    return static_cast<size_t>(pattern_if) < fields.size() &&
           fields[pattern_if].value == pattern_if_value;
}

std::string Field::possible_values() const {
    std::string names;
    for (size_t i = 0; i < options.size(); i++) {
        if (i) names += ',';
        names += options[i].name;
    }
    return names;
}

// Fills the typed members that match `type` from `text`, and throws ConfigError on text the type
// rejects. Members of other types are left untouched.
void Field::convert() {
    switch (type) {
        case INT:
            value = string_to_int(text);
            break;
        case UINT:
            uvalue = static_cast<uint32_t>(string_to_uint(text));
            break;
        case BOOL:
            // Only all-lowercase or all-uppercase words are accepted: "True" throws here, although
            // the schema default parser accepts it.
            if (text == "true" || text == "TRUE")
                value = 1;
            else if (text == "false" || text == "FALSE")
                value = 0;
            else
                throw ConfigError();
            break;
        case STRING_SELECT_ONE: {
            options.reset();
            // Text naming no option is not an error: nothing is marked and `value` keeps its
            // previous number.
            int chosen = options.indexof(text);
            if (chosen >= 0) {
                value = chosen;
                options[chosen].selected = true;
            }
            break;
        }
        case STRING_SELECT_MANY: {
            list.parse(text, ',');
            options.reset();
            unsigned mask = 0;
            // Bit i is set for each listed option i. With options a,b,c and text "c,a", mask is
            // 0b101 = 5. Names not among the options are ignored, and options past the 32nd are
            // marked but get no bit.
            for (size_t i = 0; i < options.size(); i++) {
                if (!list.has(options[i].name)) continue;
                options[i].selected = true;
                if (i < 32) mask |= 1u << i;
            }
            value = static_cast<int>(mask);
            break;
        }
        case STRING_LIST:
            list.parse(text, ',');
            break;
        case IP_RANGE_LIST:
            ip_ranges = IpRangeList(text);
            break;
        case PORT_RANGE_LIST:
            port_ranges = PortRangeList(text);
            break;
        case STRING_RANGE: {
            Couple couple(text);
            // Both lookups run before any reset, so an unknown name throws while the previous
            // selection is still intact.
            int first = options.case_indexof(couple.first());
            int second = options2.case_indexof(couple.second());
            options.reset();
            options2.reset();
            options[first].selected = true;
            options2[second].selected = true;
            value = first;
            value2 = second;
            break;
        }
        case INT_RANGE: {
            Couple couple(text);
            int first = string_to_int(couple.first());
            int second = string_to_int(couple.second());
            // Both ends must lie in min..max inclusive, but the first need not be below the
            // second. With min 0 and max 10, "3,12" throws and "7,2" is accepted.
            if (first < min || first > max || second < min || second > max) throw ConfigError();
            value = first;
            value2 = second;
            break;
        }
        case FILE_SIZE:
            uvalue = string_to_filesize(text);
            break;
        case LONG_FILE_SIZE:
            lvalue = string_to_longfilesize(text);
            break;
        case DOUBLE:
            dvalue = string_to_double(text);
            break;
        default:
            break;  // STRING, MULTILINE_STRING: the text is the value
    }
}

// Copies only the value members (active state, numbers, text, lists, ranges, option marks); name,
// type, pattern and the other schema attributes stay as they are.
void Field::take_value(const Field &other) {
    active = other.active;
    value = other.value;
    value2 = other.value2;
    uvalue = other.uvalue;
    lvalue = other.lvalue;
    dvalue = other.dvalue;
    text = other.text;
    list = other.list;
    ip_ranges = other.ip_ranges;
    port_ranges = other.port_ranges;
    options = other.options;
    options2 = other.options2;
}

void Field::load(const XmlElement &element, const Field &schema_default) {
    // A disabled field is never read from the document.
    if (!enabled) return;
    if (!element.has(name)) {
        // A field whose element is absent returns to its schema default, so deleting it from the
        // file restores the default.
        take_value(schema_default);
        return;
    }
    text = element.string_read(name);
    if (optional) {
        // A missing element or a bad `active` leaves the previous value.
        try {
            active = element.check_active(name);
        } catch (const ConfigError &) {
            return;
        }
        // An inactive optional field is not converted, so its typed values stay as they were.
        if (!active) return;
    }
    try {
        convert();
    } catch (const ConfigError &) {
        // The bare ConfigError gains its place (section, element and entry) for the report.
        throw FlawedValue{*this, element.section_get(), element.element_get(), element.entry_get()};
    }
}

void Field::save(tinyxml2::XMLElement *parent, bool mask) const {
    tinyxml2::XMLElement *element = parent->GetDocument()->NewElement(name.c_str());
    // The active attribute is written only for optional fields. With `mask`, a secret field's text
    // is replaced by "[hidden]"; what is saved is always the text, never the typed values.
    if (optional) element->SetAttribute("active", active ? "true" : "false");
    element->SetText(mask && secret ? "[hidden]" : text.c_str());
    parent->InsertEndChild(element);
}

// ---- flawed values ----

std::string FlawedValue::text() const {
    std::string where = "section " + section + ", element " + element;
    // The entry number is added only when the element name is not empty.
    if (!element.empty()) where += " (entry " + std::to_string(entry) + ")";
    return "flawed XML file, " + where + ": " + field.name + " must be " +
           field.requirement(reason) + ", but it is given value " +
           (field.secret ? "[hidden]" : field.text);
}

// Logs the full report, then stops the process.
void FlawedValue::error_log() const {
    putlog(LOG_ERRORS, "%s", text().c_str());
    QV_FATAL();
}

// ---- field lists ----

void FieldVector::parse(const tinyxml2::XMLElement *parent,
                        const std::map<std::string, StringSelectVector> &selects) {
    // Pattern conditions ("name=value") by field position, resolved once
    // every field of the list is known.
    std::map<int, std::string> conditions;
    // Counts every child element, so each must carry n equal to its place starting at 0: the third
    // field must have n="2", with no gaps or reordering.
    int position = 0;
    for (const tinyxml2::XMLElement *element = parent->FirstChildElement(); element;
         element = element->NextSiblingElement(), position++) {
        const char *field_name = element->Name();
        const char *n = element->Attribute("n");
        SCHEMA_CHECK(n && *n, "parse", "field %s has no attribute n", field_name);
        char *end = nullptr;
        // Cleared so that strtol's ERANGE on a huge n can be detected.
        errno = 0;
        long number = strtol(n, &end, 10);
        SCHEMA_CHECK(*end == '\0' && errno == 0 && number == position, "parse",
                     "field %s has n=\"%s\" at position %d", field_name, n, position);

        const char *comment = child_text(element, "comment");
        const char *value = child_text(element, "value");
        const char *type = child_text(element, "type");
        const char *optional = child_text(element, "optional");
        const char *desc = child_text(element, "desc");
        const char *enabled = child_text(element, "enabled");
        const char *secret = child_text(element, "secret");
        // comment and type must be non-empty, value and desc must only be present; optional and
        // enabled may be missing but not empty.
        SCHEMA_CHECK(comment && *comment, "parse", "field %s has no comment", field_name);
        SCHEMA_CHECK(value, "parse", "field %s has no value", field_name);
        SCHEMA_CHECK(type && *type, "parse", "field %s has no type", field_name);
        SCHEMA_CHECK(!optional || *optional, "parse", "field %s: empty optional", field_name);
        SCHEMA_CHECK(desc, "parse", "field %s has no desc", field_name);
        SCHEMA_CHECK(!enabled || *enabled, "parse", "field %s: empty enabled", field_name);

        Field field;
        field.name = field_name;
        field.type = Field::type_get(type);
        if (const tinyxml2::XMLElement *pattern = element->FirstChildElement("pattern")) {
            const char *kind = pattern->GetText();
            SCHEMA_CHECK(kind && (strcmp(kind, "rule") == 0 || strcmp(kind, "substitution") == 0),
                         "parse", "field %s: pattern must be rule or substitution", field_name);
            field.pattern =
                strcmp(kind, "rule") == 0 ? PatternKind::RULE : PatternKind::SUBSTITUTION;
            // A "when" condition may name a later field, so it is kept by position and resolved
            // after the loop.
            if (const char *when = pattern->Attribute("when")) conditions[position] = when;
        }
        field.comment = comment;
        field.desc = desc;
        // type_get has already stopped the process on unknown names, so the table always has a row
        // for this type.
        field.size = type_info(field.type)->size;
        field.optional = is_true(optional);
        // A missing enabled child means enabled; a present one enables only when it reads "true".
        field.enabled = !enabled || is_true(enabled);
        field.secret = is_true(secret);

        if (is_select(field.type)) {
            // The default value names the option list; an unknown name leaves the field with no
            // options, which is not reported.
            auto found = selects.find(value);
            if (found != selects.end()) field.options = found->second;
            field.options2 = field.options;
            // The options' default flags are the field's default value, so
            // that what the forms show is what the rules use.
            for (size_t i = 0; i < field.options.size(); i++) {
                if (!field.options[i].selected) continue;
                // Marked options build the mask and list of a multi-select. For the other select
                // types the first marked option alone gives `value`.
                if (field.type == Field::STRING_SELECT_MANY) {
                    if (i < 32) field.value |= 1 << i;
                    field.list.push_back(field.options[i].name);
                } else {
                    field.value = static_cast<int>(i);
                    break;
                }
            }
            if (field.type == Field::STRING_RANGE && !field.options.empty()) {
                // From the first to the last marked option (or the whole list),
                // so that an unconfigured range is saved as one that loads.
                int first = -1, last = -1;
                // With options a,b,c,d and b and c marked, the text is "b,c"; with none marked it
                // is "a,d". convert then sets value and value2 and marks just those two ends.
                for (size_t i = 0; i < field.options.size(); i++) {
                    if (!field.options[i].selected) continue;
                    if (first < 0) first = static_cast<int>(i);
                    last = static_cast<int>(i);
                }
                if (first < 0) first = 0, last = static_cast<int>(field.options.size()) - 1;
                field.text = field.options[first].name + "," + field.options[last].name;
                field.convert();
            } else if (field.type == Field::STRING_SELECT_MANY) {
                field.text = field.list.join(',');
            }
            // Only a marked option gives a one-choice select its text; otherwise the text is left
            // as it was.
            if (field.type == Field::STRING_SELECT_ONE && !field.options.empty() &&
                field.options[field.value].selected)
                field.text = field.options[field.value].name;
        } else {
            field.text = value;
            try {
                if (field.type == Field::INT_RANGE) {
                    // The INT_RANGE default holds the bounds: "1,10" sets min 1 and max 10, and
                    // the default range is the whole of it.
                    Couple bounds(field.text);
                    field.min = string_to_int(bounds.first());
                    field.max = string_to_int(bounds.second());
                    field.value = field.min;
                    field.value2 = field.max;
                } else if (field.type == Field::BOOL) {
                    // Case-insensitive here, so any other word means false rather than a fault.
                    // The lowercase text then passes convert's stricter test.
                    field.value = is_true(value);
                    // Saved as typed, so that it loads again.
                    field.text = field.value ? "true" : "false";
                } else {
                    field.convert();
                }
            } catch (const ConfigError &) {
                // A default that its own type rejects is a schema fault.
                SCHEMA_CHECK(false, "parse", "field %s: default \"%s\" is not %s", field_name,
                             value, field.nature().c_str());
            }
        }
        push_back(field);
    }
    // Each condition is "name=value". For when="mode=2" on a field whose "mode" sits at position
    // 1, pattern_if becomes 1 and pattern_if_value 2. A missing '=', an unknown name or a
    // non-integer value stops the process.
    for (const auto &[at, condition] : conditions) {
        Field &field = (*this)[at];
        size_t equals = condition.find('=');
        std::string other = condition.substr(0, equals);
        auto found =
            std::find_if(begin(), end(), [&other](const Field &f) { return f.name == other; });
        SCHEMA_CHECK(equals != std::string::npos && found != end(), "parse",
                     "field %s: pattern condition %s names no field", field.name.c_str(),
                     condition.c_str());
        field.pattern_if = static_cast<int>(found - begin());
        try {
            field.pattern_if_value = string_to_int(condition.substr(equals + 1));
        } catch (const ConfigError &) {
            SCHEMA_CHECK(false, "parse", "field %s: pattern condition %s needs an integer",
                         field.name.c_str(), condition.c_str());
        }
    }
}

void FieldVector::load(const XmlElement &element, const FieldVector &schema_defaults) {
    // The schema defaults must pair with these fields one to one, as both come from the same
    // schema list.
    QV_ASSERT(schema_defaults.size() == size());
    // A value flaw throws from inside the loop, leaving the earlier fields already loaded; pattern
    // flaws are looked for only once every value loaded.
    for (size_t i = 0; i < size(); i++) (*this)[i].load(element, schema_defaults[i]);
    if (std::optional<PatternFlaw> flaw = pattern_flaw())
        throw FlawedValue{(*this)[flaw->position], element.section_get(), element.element_get(),
                          element.entry_get(), flaw->reason};
}

// In field order. reg_problem gives the reason a pattern does not compile, or nothing when it
// does.
std::vector<FieldVector::PatternFlaw> FieldVector::pattern_flaws() const {
    std::vector<PatternFlaw> flaws;
    for (size_t i = 0; i < size(); i++) {
        const Field &field = (*this)[i];
        if (!field.holds_pattern(*this)) continue;
        if (std::optional<std::string> reason = reg_problem(field.text, *field.pattern))
            flaws.push_back(PatternFlaw{i, *reason});
    }
    return flaws;
}

// Every pattern is still compiled to find the first flaw.
std::optional<FieldVector::PatternFlaw> FieldVector::pattern_flaw() const {
    std::vector<PatternFlaw> flaws = pattern_flaws();
    if (flaws.empty()) return std::nullopt;
    return flaws.front();
}

void FieldVector::save(tinyxml2::XMLElement *parent, bool mask) const {
    for (const Field &field : *this) field.save(parent, mask);
}

// ---- entries ----

Item::Item(const Subsection &from)
    : id(count.fetch_add(1)), section(from.section), subsection(from.name), fields(from.fields) {}

// A copy always takes a fresh id, never the other item's; callers that must keep an id assign it
// afterwards.
Item::Item(const Item &other)
    : id(count.fetch_add(1)),
      section(other.section),
      subsection(other.subsection),
      fields(other.fields) {}

// Assignment keeps this item's own id.
Item &Item::operator=(const Item &other) {
    section = other.section;
    subsection = other.subsection;
    fields = other.fields;
    return *this;
}

bool Item::match(const TextTest &name_test, const TextTest &value_test) const {
    for (const Field &field : fields) {
        // A test that converts to false is not applied. A field counts when it passes both tests
        // that are applied; an item with no fields never matches.
        if (name_test && !name_test(field.name)) continue;
        // A secret's value is never searched: a pattern answered for it would
        // give the value away, one character at a time.
        if (value_test && (field.secret || !value_test(field.text))) continue;
        return true;
    }
    return false;
}

// ---- sections ----

Section::Section(const std::string &section_name, int use_mutex)
    : use_mutex(use_mutex), name(section_name) {
    // Held for a few lookups at a time (never across a wait) and taken by
    // every loop thread many times per request: a short spin before
    // sleeping keeps the threads off the futex.
    pthread_mutexattr_t attributes;
    // PTHREAD_MUTEX_ADAPTIVE_NP is a glibc-specific type.
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    // Registered before any schema check, so the map holds the section even while its schema is
    // still being read.
    map[name] = this;

    putlog(LOG_DEBUGGING, "Validating Section: %s", name.c_str());
    const tinyxml2::XMLElement *root =
        sectionxml ? sectionxml->FirstChildElement("section") : nullptr;
    // The schema's root element must be named "section", with one child per section name.
    SCHEMA_CHECK(root, "Section", "no root element section");
    const tinyxml2::XMLElement *element = root->FirstChildElement(name.c_str());
    SCHEMA_CHECK(element, "Section", "no section %s", name.c_str());

    const char *text = child_text(element, "comment");
    SCHEMA_CHECK(text && *text, "Section", "section %s has no comment", name.c_str());
    comment = text;
    text = child_text(element, "desc");
    SCHEMA_CHECK(text && *text, "Section", "section %s has no desc", name.c_str());
    desc = text;

    // Each child of every <select> is an option list named by its element; a later list with the
    // same name replaces an earlier one.
    for (const tinyxml2::XMLElement *lists = element->FirstChildElement("select"); lists;
         lists = lists->NextSiblingElement("select")) {
        for (const tinyxml2::XMLElement *list = lists->FirstChildElement(); list;
             list = list->NextSiblingElement()) {
            StringSelectVector options;
            for (const tinyxml2::XMLElement *option = list->FirstChildElement(); option;
                 option = option->NextSiblingElement()) {
                StringSelect select;
                select.name = option->Name();
                const char *label = child_text(option, "comment");
                const char *selected = child_text(option, "value");
                const char *help = child_text(option, "desc");
                SCHEMA_CHECK(!label || *label, "Section", "option %s: empty comment",
                             select.name.c_str());
                SCHEMA_CHECK(!selected || *selected, "Section", "option %s: empty value",
                             select.name.c_str());
                // The label defaults to the option's name and the help text to "". A value of
                // "true" marks the option as part of the field's default.
                select.comment = label ? label : select.name;
                select.selected = is_true(selected);
                select.desc = help ? help : "";
                options.push_back(select);
            }
            selects[list->Name()] = options;
        }
    }

    const tinyxml2::XMLElement *globals = element->FirstChildElement("global");
    SCHEMA_CHECK(globals, "Section", "section %s has no global", name.c_str());
    global.parse(globals, selects);
    // Kept apart from `global` so that load can return a missing field to its schema default.
    schema_global = global;

    for (const tinyxml2::XMLElement *group = element->FirstChildElement("template"); group;
         group = group->NextSiblingElement("template"))
        for (const tinyxml2::XMLElement *list = group->FirstChildElement(); list;
             list = list->NextSiblingElement())
            templates[list->Name()] = FieldVector(list, selects);  // the later one wins

    // Each child of every <subsection> becomes a subsection built from the named template. A
    // template name that is not found leaves it with no fields, which is not reported.
    for (const tinyxml2::XMLElement *group = element->FirstChildElement("subsection"); group;
         group = group->NextSiblingElement("subsection")) {
        for (const tinyxml2::XMLElement *sub = group->FirstChildElement(); sub;
             sub = sub->NextSiblingElement()) {
            Subsection subsection;
            subsection.section = name;
            subsection.name = sub->Name();
            const char *label = child_text(sub, "comment");
            const char *template_name = child_text(sub, "template");
            const char *help = child_text(sub, "desc");
            const char *enabled = child_text(sub, "enabled");
            SCHEMA_CHECK(label && *label, "Section", "subsection %s has no comment", sub->Name());
            SCHEMA_CHECK(template_name && *template_name, "Section",
                         "subsection %s has no template", sub->Name());
            SCHEMA_CHECK(help && *help, "Section", "subsection %s has no desc", sub->Name());
            SCHEMA_CHECK(!enabled || *enabled, "Section", "subsection %s: empty enabled",
                         sub->Name());
            subsection.comment = label;
            subsection.desc = help;
            subsection.enabled = !enabled || is_true(enabled);
            auto found = templates.find(template_name);
            if (found != templates.end()) subsection.fields = found->second;
            subsections.push_back(std::move(subsection));
        }
    }
}

Section::~Section() {
    auto registered = map.find(name);
    // Removes the map entry only when it still points here, so destroying a replaced Section
    // leaves its successor registered.
    if (registered != map.end() && registered->second == this) map.erase(registered);
    pthread_mutex_destroy(&mutex);
}

// With use_mutex, readers and writers share one plain mutex, so readers also exclude each other;
// otherwise a shared lock lets readers run together.
void Section::read_lock() const {
    if (use_mutex)
        pthread_mutex_lock(&mutex);
    else
        lock.lock_shared();
}

void Section::write_lock() const {
    if (use_mutex)
        pthread_mutex_lock(&mutex);
    else {
        lock.lock();
        // Counts write locks taken in shared-lock mode only; load compares it through
        // written_since to see whether another write came first.
        ++writes;
    }
}

void Section::read_unlock() const {
    if (use_mutex)
        pthread_mutex_unlock(&mutex);
    else
        lock.unlock_shared();
}

void Section::write_unlock() const {
    if (use_mutex)
        pthread_mutex_unlock(&mutex);
    else
        lock.unlock();
}

void Section::unlock() const {
    // In shared-lock mode, whether this thread holds the lock for writing decides which release is
    // used; with the mutex both are the same.
    if (!use_mutex && lock.written_here())
        write_unlock();
    else
        read_unlock();
}

void Section::mutex_lock() const {
    // Only valid in mutex mode: condition waits release and retake this same mutex.
    QV_ASSERT(use_mutex);
    pthread_mutex_lock(&mutex);
}

int Section::cond_wait(pthread_cond_t *cond) const {
    QV_ASSERT(use_mutex);
    return pthread_cond_wait(cond, &mutex);
}

int Section::cond_timedwait(pthread_cond_t *cond, const struct timespec *deadline) const {
    QV_ASSERT(use_mutex);
    return pthread_cond_timedwait(cond, &mutex, deadline);
}

int Section::atomic_read(const int *location) const {
    SectionReadLock guard(*this);
    return *location;
}

int Section::atomic_read(const unsigned *location) const {
    SectionReadLock guard(*this);
    return static_cast<int>(*location);
}

int Section::atomic_read(const long *location) const {
    SectionReadLock guard(*this);
    // Only the low 32 bits are kept before the conversion to int: 0x100000005 reads as 5.
    return static_cast<int>(static_cast<uint32_t>(*location));
}

int Section::atomic_read(const unsigned long *location) const {
    SectionReadLock guard(*this);
    return static_cast<int>(static_cast<uint32_t>(*location));
}

std::string Section::name_get() const {
    SectionReadLock guard(*this);
    return name;
}

std::string Section::comment_get() const {
    SectionReadLock guard(*this);
    return comment;
}

// Linear search by name; nullptr when no subsection matches.
Subsection *Section::subsection_get(const std::string &wanted) {
    for (Subsection &subsection : subsections)
        if (subsection.name == wanted) return &subsection;
    return nullptr;
}

const Subsection *Section::subsection_get(const std::string &wanted) const {
    for (const Subsection &subsection : subsections)
        if (subsection.name == wanted) return &subsection;
    return nullptr;
}

ItemPosition Section::item_iterator_get(int id) {
    for (Subsection &subsection : subsections)
        for (auto item = subsection.items.begin(); item != subsection.items.end(); ++item)
            if (item->id == id) return {&subsection, item};
    // An id held by no entry of any subsection throws ConfigError.
    throw ConfigError();
}

Section::EntriesOf Section::installed_entries() const {
    // Looks up the lists in force when called, not when it was created.
    return [this](const std::string &wanted) -> const std::list<Item> * {
        const Subsection *subsection = subsection_get(wanted);
        return subsection ? &subsection->items : nullptr;
    };
}

Section::EntryLists Section::entries_copy() const {
    EntryLists lists;
    for (const Subsection &subsection : subsections) {
        // One list per subsection in the same order; load calls this under the read lock.
        std::list<Item> &copy = lists.emplace_back();
        for (const Item &item : subsection.items) {
            copy.push_back(item);
            copy.back().id = item.id;  // a copy takes a new id: keep the old one
        }
    }
    return lists;
}

std::unique_ptr<Section::Prepared> Section::prepare_lists(const EntryLists &lists) const {
    // Maps a subsection name to lists[i] by position, so `lists` must be in the order of
    // `subsections`.
    return prepare([this, &lists](const std::string &wanted) -> const std::list<Item> * {
        for (size_t i = 0; i < subsections.size(); ++i)
            if (subsections[i].name == wanted) return &lists[i];
        return nullptr;
    });
}

void Section::load(tinyxml2::XMLDocument &document, int clear) {
    // A ConfigError from here is not caught below and goes to the caller.
    XmlElement globals(document, name);  // no element: ConfigError, nothing changes
    try {
        // The document's entries, read before the write lock (the schema
        // they are read by never changes; loads are serialised by the
        // caller's documentlock).
        EntryLists loaded(subsections.size());
        // A flawed value throws FlawedValue here, before anything has been swapped in.
        for (size_t i = 0; i < subsections.size(); ++i)
            for (XmlElement entry(document, name, subsections[i].name); entry.full();
                 entry.next()) {
                Item item(subsections[i]);
                item.fields.load(entry, subsections[i].fields);
                loaded[i].push_back(std::move(item));
            }
        // The rules are built from the lists about to be in force before the
        // write lock; swapping the lists in below keeps the entries where the
        // rules point to. A load that appends builds from a copy of the
        // entries in force with the new ones after them, and starts again
        // should another write come first (the last try builds under the
        // lock).
        for (int attempt = 0;; ++attempt) {
            // Prepared outside the lock when clearing, or in shared-lock mode for attempts 0, 1
            // and 2; attempt 3, and every attempt in mutex mode, leaves prepared null so that
            // update() runs under the write lock.
            const bool outside = clear || (!use_mutex && attempt < 3);
            EntryLists next;
            uint64_t seen = 0;
            // A clearing load never retries, so `loaded` is moved only once.
            if (clear) {
                next = std::move(loaded);
            } else {
                {
                    SectionReadLock guard(*this);
                    next = entries_copy();
                    // The write count read together with the copy, so that a write after it can be
                    // detected.
                    seen = writes;
                }
                for (size_t i = 0; i < subsections.size(); ++i)
                    for (const Item &item : loaded[i]) {
                        // The new entries keep the ids they were given when read.
                        next[i].push_back(item);
                        next[i].back().id = item.id;
                    }
            }
            std::unique_ptr<Prepared> prepared = outside ? prepare_lists(next) : nullptr;
            SectionWriteLock guard(*this);
            // continue destroys the guard, releasing the write lock before the next attempt.
            if (!clear && outside && written_since(seen)) continue;
            global.load(globals, schema_global);
            // The old lists end up in `next`, which was declared before the guard, so they are
            // freed only after the write lock is released.
            for (size_t i = 0; i < subsections.size(); ++i) subsections[i].items.swap(next[i]);
            if (prepared)
                install(std::move(prepared));
            else
                update();
            break;
        }
    } catch (const FlawedValue &flaw) {
        // Reported with the lock released: the shutdown may need this section.
        flaw.error_log();
    }
}

namespace {

// One value the schema rejects, in both reports.
ValueFlaw value_flaw(const FlawedValue &flaw, int entry) {
    std::string place = "section " + flaw.section;
    // Entry 0 stands for the globals and gets no entry number.
    if (entry > 0) place += ", entry " + std::to_string(entry);
    place += ", field " + flaw.field.name + ": must be " + flaw.field.requirement(flaw.reason) +
             ", is " + (flaw.field.secret ? "[hidden]" : flaw.field.text);
    return {flaw.text(), std::move(place)};
}

// Loads every field of `fields` from the cursor's element, collecting the
// values the schema rejects and the patterns that do not compile instead of
// stopping at the first.
void fields_check(FieldVector &fields, const FieldVector &defaults, const XmlElement &element,
                  int entry, std::vector<ValueFlaw> &flaws) {
    for (size_t i = 0; i < fields.size(); i++) {
        try {
            // Each field's flaw is caught so that every field is checked; pattern flaws follow all
            // value flaws.
            fields[i].load(element, defaults[i]);
        } catch (const FlawedValue &flaw) {
            flaws.push_back(value_flaw(flaw, entry));
        }
    }
    for (const FieldVector::PatternFlaw &pattern : fields.pattern_flaws())
        flaws.push_back(
            value_flaw(FlawedValue{fields[pattern.position], element.section_get(),
                                   element.element_get(), element.entry_get(), pattern.reason},
                       entry));
}

}  // namespace

std::vector<ValueFlaw> Section::check(tinyxml2::XMLDocument &document) const {
    // Copies of the fields take the values; the section keeps its own.
    FieldVector globals_copy;
    std::vector<FieldVector> entry_fields;
    {
        // Fields copied under the read lock; the document is then read with no lock held.
        SectionReadLock guard(*this);
        globals_copy = global;
        for (const Subsection &subsection : subsections) entry_fields.push_back(subsection.fields);
    }
    std::vector<ValueFlaw> flaws;
    try {
        XmlElement globals(document, name);
        fields_check(globals_copy, schema_global, globals, 0, flaws);
        // An entry is named by its place among the section's entries in the
        // file, whatever its subsection: what an operator counts.
        std::map<const tinyxml2::XMLElement *, int> places;
        int place = 0;
        for (const tinyxml2::XMLElement *child = globals.element()->FirstChildElement(); child;
             child = child->NextSiblingElement())
            for (const Subsection &subsection : subsections)
                if (subsection.name == child->Name()) places[child] = ++place;
        std::vector<std::pair<int, ValueFlaw>> entry_flaws;
        for (size_t i = 0; i < subsections.size(); i++) {
            for (XmlElement entry(document, name, subsections[i].name); entry.full();
                 entry.next()) {
                // A fresh copy per entry, so no value carries over from the previous entry; the
                // defaults are the subsection's fields as they stand now.
                FieldVector fields = entry_fields[i];
                std::vector<ValueFlaw> found;
                int at = places[entry.element()];
                fields_check(fields, entry_fields[i], entry, at, found);
                for (ValueFlaw &flaw : found) entry_flaws.emplace_back(at, std::move(flaw));
            }
        }
        // The stable sort puts flaws into file order while keeping field order within one entry,
        // since the loop visits entries subsection by subsection.
        std::stable_sort(entry_flaws.begin(), entry_flaws.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        for (auto &[at, flaw] : entry_flaws) flaws.push_back(std::move(flaw));
    } catch (const ConfigError &) {
        // The document has no element for this section.
    }
    return flaws;
}

void Section::save(tinyxml2::XMLDocument &document, bool mask) const {
    SectionReadLock guard(*this);
    tinyxml2::XMLElement *root = document.FirstChildElement(CONFIG_ROOT);
    // The document must already have the configuration root.
    QV_ASSERT(root != nullptr);
    tinyxml2::XMLElement *element = root->FirstChildElement(name.c_str());
    if (!element) element = root->InsertEndChild(document.NewElement(name.c_str()))->ToElement();
    // The section's element is created at the end if missing and always emptied, then written as
    // the globals followed by the entries grouped by subsection in schema order.
    element->DeleteChildren();
    global.save(element, mask);
    for (const Subsection &subsection : subsections) {
        for (const Item &item : subsection.items) {
            tinyxml2::XMLElement *entry = document.NewElement(subsection.name.c_str());
            item.fields.save(entry, mask);
            element->InsertEndChild(entry);
        }
    }
}
