// Section schema, loading and saving values, the configuration document.
#include "config/section.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include "config/config_store.h"
#include "config/xml.h"
#include "log/log.h"
#include "support/section_schema.h"
#include "util/clock.h"
#include "util/settings.h"
#include "web/sync.h"

namespace {

using Fixture = SchemaFixture;

// Constructing a DemoSection registers it in Section::map under its name, so the map entry is this
// instance. The ASSERT on the global count stops the test before any field_get call below could
// index past the vector.
TEST_F(Fixture, SchemaGivesFieldsDefaultsAndSubsections) {
    DemoSection section;
    EXPECT_EQ(Section::map["demo"], &section);
    EXPECT_EQ(section.comment_get(), "Demo filter");
    EXPECT_EQ(section.name_get(), "demo");
    ASSERT_EQ(section.global.size(), 12u);

    const Field &enabled = section.field_get(DEMO_ENABLED);
    EXPECT_EQ(enabled.type, Field::BOOL);
    EXPECT_EQ(enabled.value, 1);
    EXPECT_EQ(enabled.size, 20u);
    EXPECT_EQ(enabled.desc, "Switches the filter");
    EXPECT_EQ(section.field_get(DEMO_RETRIES).value, 3);
    // The text "1M" is parsed into uvalue as 1 × 1024 × 1024 = 1048576, so size suffixes are
    // binary multiples. The load test shows the same rule: "10K" gives 10240 and "3g" gives
    // 3221225472.
    EXPECT_EQ(section.field_get(DEMO_MAXSIZE).uvalue, 1048576u);
    EXPECT_EQ(section.field_get(DEMO_MAXSIZE).text, "1M");

    const Field &hours = section.field_get(DEMO_HOURS);
    EXPECT_EQ(hours.min, 0);
    EXPECT_EQ(hours.max, 23);
    // nature() gives the phrase that flaw messages put after "must be", as in the hours case of
    // FlawedValuesAreFatalWithTheExactMessage.
    EXPECT_EQ(hours.nature(), "a couple of integers between 0 and 23 inclusive");

    // The option marked TRUE is the default choice.
    const Field &action = section.field_get(DEMO_ACTION);
    ASSERT_EQ(action.options.size(), 3u);
    EXPECT_EQ(action.options[0].comment, "Allow it");
    EXPECT_EQ(action.options[1].comment, "deny");  // label defaults to the name
    EXPECT_TRUE(action.options[1].selected);
    // For a single choice, value is the index of the selected option: options[1] is "deny", so
    // value is 1 and text is "deny".
    EXPECT_EQ(action.value, 1);
    EXPECT_EQ(action.text, "deny");
    EXPECT_EQ(action.size, 0u);
    EXPECT_EQ(action.nature(), "a string among these values : allow,deny,log");
    // For a list of options, value is a bit mask of the selected indices. Here 2 is bit 1, so only
    // the second option starts selected.
    EXPECT_EQ(section.field_get(DEMO_LOGGING).value, 2);
    EXPECT_EQ(section.field_get(DEMO_LOGGING).nature(),
              "a list of strings among these values : allow,deny,log");
    // A couple of strings keeps its second list of choices in options2, next to options.
    EXPECT_EQ(section.field_get(DEMO_SPAN).options2.size(), 3u);
    // With a single option, possible_values lists just that option, with no comma.
    EXPECT_EQ(section.field_get(DEMO_ONLY).possible_values(), "only");

    EXPECT_TRUE(section.field_get(DEMO_SECRET).secret);
    EXPECT_FALSE(section.field_get(DEMO_HIDDEN).enabled);
    EXPECT_TRUE(section.field_get(DEMO_LIMIT).optional);
    // An optional field starts switched off, yet it keeps its schema value of 100 in uvalue.
    EXPECT_FALSE(section.field_get(DEMO_LIMIT).active);
    EXPECT_EQ(section.field_get(DEMO_LIMIT).uvalue, 100u);
    EXPECT_DOUBLE_EQ(section.field_get(DEMO_RATIO).dvalue, 0.5);

    ASSERT_EQ(section.subsections.size(), 3u);
    const Subsection *allow = section.subsection_get("allow");
    ASSERT_NE(allow, nullptr);
    EXPECT_EQ(allow->comment, "Allow list");
    EXPECT_EQ(allow->section, "demo");
    ASSERT_EQ(allow->fields.size(), 7u);
    // 2147483648 is 2^31, one past the largest 32-bit signed int, so lvalue holds a 64-bit value.
    EXPECT_EQ(allow->fields[RULE_BIG].lvalue, 2147483648ULL);
    EXPECT_EQ(allow->fields[RULE_HOSTS].size, 80u);
    EXPECT_FALSE(section.subsection_get("off")->enabled);
    // An unknown subsection name gives nullptr, not a fault.
    EXPECT_EQ(section.subsection_get("none"), nullptr);

    Field nowhere;
    // A type number outside the known types gives an empty nature.
    nowhere.type = 9;
    EXPECT_EQ(nowhere.nature(), "");
}

TEST_F(Fixture, TemplateDefinedTwiceAndUnknownNamesAndMissingLists) {
    use_schema(R"(<section><t><comment>c</comment><desc>d</desc><global/>
      <template><a><x n="0"><comment>X</comment><value/><type>STRING</type><desc/></x></a></template>
      <template><a><y n="0"><comment>Y</comment><value>5</value><type>INT</type><desc/></y></a></template>
      <subsection>
        <one><comment>One</comment><template>a</template><desc>d</desc></one>
        <two><comment>Two</comment><template>nothing</template><desc>d</desc></two>
      </subsection></t>
      <u><comment>c</comment><desc>d</desc><global>
        <pick n="0"><comment>Pick</comment><value>nolist</value><type>STRING_SELECT_ONE</type><desc/></pick>
      </global></u></section>)");
    // The template name "a" is defined twice, and the later definition wins: entry "one" has field
    // y, not x.
    DemoSection t("t");
    EXPECT_EQ(t.subsection_get("one")->fields.at(0).name, "y");
    // A template reference that names no defined template leaves the subsection with no fields and
    // stops nothing.
    EXPECT_TRUE(t.subsection_get("two")->fields.empty());
    DemoSection u("u");
    // A single-choice field with no option list has no options, so possible_values is empty; its
    // value "nolist" is not checked against a list.
    EXPECT_TRUE(u.field_get(0).options.empty());
    EXPECT_EQ(u.field_get(0).possible_values(), "");
}

// Each schema fault stops the process naming the operation that found it.
TEST_F(Fixture, SchemaFaultsAreFatal) {
    // The threadsafe death-test style re-executes the binary up to the death statement, so the
    // child does not inherit the parent's other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // good_field is a complete, valid field body, so that in each case only the attribute or
    // element under test is at fault.
    const char *good_field = "<comment>C</comment><value/><type>STRING</type><desc/>";
    // operation is the function name that must follow "in function" in the assertion line printed
    // by the dying child.
    struct Case {
        std::string schema;
        const char *operation;
    } cases[] = {
        {"<nosection/>", "Section"},
        {"<section><other/></section>", "Section"},
        {"<section><demo><desc>d</desc><global/></demo></section>", "Section"},
        {"<section><demo><comment>c</comment><desc></desc><global/></demo></section>", "Section"},
        {"<section><demo><comment>c</comment><desc>d</desc></demo></section>", "Section"},
        {std::string("<section><demo><comment>c</comment><desc>d</desc><global><f n=\"1\">") +
             good_field + "</f></global></demo></section>",
         "parse"},
        {std::string("<section><demo><comment>c</comment><desc>d</desc><global><f>") + good_field +
             "</f></global></demo></section>",
         "parse"},
        {"<section><demo><comment>c</comment><desc>d</desc><global><f n=\"0\"><comment>C"
         "</comment><value/><type>TEXT</type><desc/></f></global></demo></section>",
         "type_get"},
        {"<section><demo><comment>c</comment><desc>d</desc><global><f n=\"0\"><comment>C"
         "</comment><type>INT</type><desc/></f></global></demo></section>",
         "parse"},
        {"<section><demo><comment>c</comment><desc>d</desc><global><f n=\"0\"><comment>C"
         "</comment><value>x</value><type>INT</type><desc/></f></global></demo></section>",
         "parse"},
        {"<section><demo><comment>c</comment><desc>d</desc><global/><subsection><s>"
         "<comment>S</comment><desc>d</desc></s></subsection></demo></section>",
         "Section"},
    };
    // Each case swaps in its schema and builds a DemoSection in a child process. The faults are,
    // in order: wrong root, no section of this name, missing comment, empty desc, missing global,
    // a first field numbered 1, a field with no number, unknown type TEXT, missing value,
    // non-integer INT value, and a subsection with no template.
    for (const Case &c : cases) {
        use_schema(c.schema);
        // EXPECT_EXIT matches stderr against a regular expression, so the line number is left open
        // as [0-9]+.
        std::string expected =
            std::string("ASSERTION: src/config/section:[0-9]+ in function ") + c.operation;
        // log_to_stderr sends the assertion text where EXPECT_EXIT reads it, and the fault must
        // end the child with exit code 1.
        EXPECT_EXIT(
            {
                log_to_stderr();
                DemoSection section;
            },
            ::testing::ExitedWithCode(1), expected)
            << c.schema;
    }
}

// Each value in demo_config hits one load rule: a negative int, a size suffix, a couple of ints,
// an unknown option, a list with an unknown name, a disabled field, option names in another case,
// an inactive optional field, and a multi-line note. There are two allow entries, a deny entry
// with inactive ports, and an entry in the disabled subsection "off". The other element must
// survive a save.
const char *const demo_config = R"(<quillvane>
  <other><keep>me</keep></other>
  <demo>
    <enabled>false</enabled>
    <retries>-7</retries>
    <maxsize>10K</maxsize>
    <hours>9,17</hours>
    <action>nothing</action>
    <logging>allow,log,bogus</logging>
    <secret>hunter2</secret>
    <hidden>changed</hidden>
    <ratio>1.25</ratio>
    <span>LOG,allow</span>
    <limit active="false">55</limit>
    <only>only</only>
    <allow><enabled>true</enabled><comment>first</comment><hosts>10.0.0.0-10.255.255.255</hosts>
      <ports active="true">80,443</ports><note>line one
line two</note><big>3g</big><names>a,b</names></allow>
    <deny><enabled>false</enabled><comment>blocked</comment><hosts/><ports active="FALSE">8080</ports>
      <note/><big>1</big><names/></deny>
    <allow><enabled>TRUE</enabled><comment>second</comment><hosts/><ports/><note/><big>0</big><names/></allow>
    <off><enabled>true</enabled><comment>hidden entry</comment><hosts/><ports/><note/><big>0</big><names/></off>
  </demo>
</quillvane>)";

TEST_F(Fixture, LoadReadsEveryTypeByItsRule) {
    DemoSection section;
    tinyxml2::XMLDocument config;
    parse_into(config, demo_config);
    // The second argument 1 clears existing entries before reading; with 0, entries are appended,
    // as LoadWithoutClearAppendsAndAMissingSectionChangesNothing shows. Each load adds one to
    // updates.
    section.load(config, 1);
    EXPECT_EQ(section.updates, 1);

    EXPECT_EQ(section.field_get(DEMO_ENABLED).value, 0);
    EXPECT_EQ(section.field_get(DEMO_RETRIES).value, -7);
    EXPECT_EQ(section.field_get(DEMO_MAXSIZE).uvalue, 10240u);
    // The couple "9,17" fills value with the first integer and value2 with the second.
    EXPECT_EQ(section.field_get(DEMO_HOURS).value, 9);
    EXPECT_EQ(section.field_get(DEMO_HOURS).value2, 17);
    // No option named "nothing": the value stays, nothing is selected.
    const Field &action = section.field_get(DEMO_ACTION);
    EXPECT_EQ(action.value, 1);
    EXPECT_EQ(action.text, "nothing");
    for (const StringSelect &option : action.options) EXPECT_FALSE(option.selected);
    const Field &logging = section.field_get(DEMO_LOGGING);
    // "allow,log,bogus" selects index 0 (bit value 1) and index 2 (bit value 4), so value is 1 + 4
    // = 5. "bogus" matches no option and is dropped without a fault.
    EXPECT_EQ(logging.value, 5);
    EXPECT_TRUE(logging.options[0].selected);
    EXPECT_FALSE(logging.options[1].selected);
    EXPECT_TRUE(logging.options[2].selected);
    EXPECT_EQ(section.field_get(DEMO_SECRET).text, "hunter2");
    EXPECT_EQ(section.field_get(DEMO_HIDDEN).text, "keep");  // not enabled: not loaded
    EXPECT_DOUBLE_EQ(section.field_get(DEMO_RATIO).dvalue, 1.25);
    // "LOG" matches option index 2 ("log") and "allow" matches index 0, giving value 2 and value2
    // 0.
    EXPECT_EQ(section.field_get(DEMO_SPAN).value, 2);  // option names ignore case
    EXPECT_EQ(section.field_get(DEMO_SPAN).value2, 0);
    // Inactive optional field: the stored text, the previous typed value.
    EXPECT_FALSE(section.field_get(DEMO_LIMIT).active);
    EXPECT_EQ(section.field_get(DEMO_LIMIT).text, "55");
    // The inactive field's uvalue stays at the schema's 100 even though its text is now "55".
    EXPECT_EQ(section.field_get(DEMO_LIMIT).uvalue, 100u);

    const Subsection &allow = *section.subsection_get("allow");
    // Each allow element becomes one item, in file order.
    ASSERT_EQ(allow.items.size(), 2u);
    const Item &first = allow.items.front();
    EXPECT_EQ(first.section, "demo");
    EXPECT_EQ(first.subsection, "allow");
    EXPECT_EQ(first.field_get(RULE_COMMENT).text, "first");
    EXPECT_EQ(first.field_get(RULE_HOSTS).ip_ranges.has("10.1.2.3"), 1);
    EXPECT_EQ(first.field_get(RULE_HOSTS).ip_ranges.has("11.1.2.3"), 0);
    EXPECT_TRUE(first.field_get(RULE_PORTS).active);
    EXPECT_EQ(first.field_get(RULE_PORTS).port_ranges.has(443), 1);
    EXPECT_EQ(first.field_get(RULE_PORTS).port_ranges.has(8080), 0);
    EXPECT_EQ(first.field_get(RULE_NOTE).text, "line one\nline two");
    // "3g" is 3 × 1024^3 = 3221225472, which needs the 64-bit lvalue.
    EXPECT_EQ(first.field_get(RULE_BIG).lvalue, 3221225472ULL);
    EXPECT_EQ(first.field_get(RULE_NAMES).list.size(), 2u);
    // An optional field with no `active` attribute counts as switched on.
    EXPECT_TRUE(allow.items.back().field_get(RULE_PORTS).active);
    // "TRUE" in capitals is read as true for a bool, so enabled is 1.
    EXPECT_EQ(allow.items.back().field_get(RULE_ENABLED).value, 1);

    const Item &denied = section.subsection_get("deny")->items.front();
    EXPECT_EQ(denied.field_get(RULE_ENABLED).value, 0);
    EXPECT_FALSE(denied.field_get(RULE_PORTS).active);
    EXPECT_EQ(denied.field_get(RULE_PORTS).text, "8080");
    // An inactive optional field keeps its text, but that text is not parsed into port ranges.
    EXPECT_TRUE(denied.field_get(RULE_PORTS).port_ranges.ranges.empty());
    // Entries of a disabled subsection are still configuration.
    EXPECT_EQ(section.subsection_get("off")->items.size(), 1u);

    // Ids are unique and lead back to their entries.
    int id = allow.items.back().id_get();
    EXPECT_NE(id, first.id_get());
    // item_get finds an entry by id in any subsection; item_iterator_get also gives the subsection
    // that holds it.
    EXPECT_EQ(section.item_get(id).field_get(RULE_COMMENT).text, "second");
    EXPECT_EQ(section.item_iterator_get(denied.id_get()).subsection->name, "deny");
    // An id that belongs to no entry throws ConfigError.
    EXPECT_THROW(section.item_get(-5), ConfigError);
}

// Globals whose empty text their type refuses.
const char *const valid_globals =
    "<enabled>true</enabled><maxsize>1</maxsize><hours>1,2</hours><span>log,log</span>";

TEST_F(Fixture, LoadWithoutClearAppendsAndAMissingSectionChangesNothing) {
    DemoSection section;
    tinyxml2::XMLDocument config;
    parse_into(config, demo_config);
    section.load(config, 1);
    std::vector<int> ids;
    // The allow ids are kept so the test can check that entries already loaded keep their ids
    // after an append.
    for (const Item &item : section.subsection_get("allow")->items) ids.push_back(item.id_get());

    tinyxml2::XMLDocument more;
    parse_into(more, std::string(R"(<quillvane><demo><retries>12</retries>)") + valid_globals + R"(
        <allow><enabled>true</enabled><comment>third</comment><big>5</big></allow></demo></quillvane>)");
    // Without clear, the one allow entry in `more` is added to the two already there, giving 3.
    section.load(more, 0);
    const auto &items = section.subsection_get("allow")->items;
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items.front().id_get(), ids[0]);
    EXPECT_EQ(items.back().field_get(RULE_COMMENT).text, "third");
    // deny has no element in `more`, yet its entry stays, because without clear nothing is
    // removed.
    EXPECT_EQ(section.subsection_get("deny")->items.size(), 1u);
    EXPECT_EQ(section.field_get(DEMO_RETRIES).value, 12);  // globals take the file's values
    // An element missing from the file takes the schema's value, not the
    // previous one (demo_config set both).
    EXPECT_EQ(section.field_get(DEMO_SECRET).text, "s3cret");
    EXPECT_EQ(section.field_get(DEMO_RATIO).dvalue, 0.5);
    // ... an optional one its schema value and state.
    EXPECT_EQ(section.field_get(DEMO_LIMIT).uvalue, 100u);
    EXPECT_EQ(section.field_get(DEMO_LIMIT).text, "100");
    EXPECT_FALSE(section.field_get(DEMO_LIMIT).active);

    // With clear, allow keeps only the one entry in the file, and deny, absent from the file,
    // becomes empty.
    section.load(more, 1);
    EXPECT_EQ(section.subsection_get("allow")->items.size(), 1u);
    EXPECT_TRUE(section.subsection_get("deny")->items.empty());

    tinyxml2::XMLDocument without;
    parse_into(without, "<quillvane><elsewhere/></quillvane>");
    int updates = section.updates;
    // A document without the section throws ConfigError before anything changes: updates, entries
    // and globals all stay as they were.
    EXPECT_THROW(section.load(without, 1), ConfigError);
    EXPECT_EQ(section.updates, updates);
    EXPECT_EQ(section.subsection_get("allow")->items.size(), 1u);
    EXPECT_EQ(section.field_get(DEMO_RETRIES).value, 12);
}

// Every type left out of the section and its entries loads as the schema's
// value: an older file keeps loading when the schema gains fields.
TEST_F(Fixture, MissingElementsTakeTheSchemaValues) {
    DemoSection section;
    tinyxml2::XMLDocument config;
    parse_into(config, demo_config);
    section.load(config, 1);
    tinyxml2::XMLDocument sparse;
    parse_into(sparse,
               "<quillvane><demo><retries>4</retries><allow><comment>c</comment></allow>"
               "</demo></quillvane>");
    // The sparse document sets only retries and one allow entry that has only a comment.
    section.load(sparse, 1);
    EXPECT_EQ(section.field_get(DEMO_RETRIES).value, 4);
    // fresh is built from the schema alone, so its globals are the values every omitted element
    // must take.
    const DemoSection fresh;  // the schema's values
    for (size_t i = 0; i < section.global.size(); i++) {
        // retries is skipped because the file sets it. Disabled fields are skipped because load
        // never reads them, so they keep what they held before.
        if (i == DEMO_RETRIES || !section.global[i].enabled) continue;
        const Field &got = section.global[i];
        const Field &want = fresh.global[i];
        EXPECT_EQ(got.text, want.text) << got.name;
        EXPECT_EQ(got.value, want.value) << got.name;
        EXPECT_EQ(got.value2, want.value2) << got.name;
        EXPECT_EQ(got.uvalue, want.uvalue) << got.name;
        EXPECT_EQ(got.active, want.active) << got.name;
        EXPECT_DOUBLE_EQ(got.dvalue, want.dvalue) << got.name;
        for (size_t o = 0; o < got.options.size(); o++)
            EXPECT_EQ(got.options[o].selected, want.options[o].selected) << got.name;
    }
    const auto &items = section.subsection_get("allow")->items;
    ASSERT_EQ(items.size(), 1u);
    const Item &item = items.front();
    EXPECT_EQ(item.text(RULE_COMMENT), "c");
    const FieldVector &schema = section.subsection_get("allow")->fields;
    // The entry names only its comment, so every other field takes the subsection schema's value.
    EXPECT_EQ(item.flag(RULE_ENABLED), schema[RULE_ENABLED].value != 0);
    EXPECT_EQ(item.field_get(RULE_BIG).lvalue, schema[RULE_BIG].lvalue);
    EXPECT_EQ(item.field_get(RULE_PORTS).text, schema[RULE_PORTS].text);
    EXPECT_EQ(item.field_get(RULE_HOSTS).text, schema[RULE_HOSTS].text);
}

// A value its type rejects stops the process with the flawed-file report.
TEST_F(Fixture, FlawedValuesAreFatalWithTheExactMessage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char *content;
        const char *message;
    } cases[] = {
        {"<enabled>yes</enabled>",
         "flawed XML file, section demo, element : enabled must be true or false, but it is "
         "given value yes"},
        {"<hours>0,24</hours>",
         "flawed XML file, section demo, element : hours must be a couple of integers between 0 "
         "and 23 inclusive, but it is given value 0,24"},
        {"<retries>12x</retries>",
         "flawed XML file, section demo, element : retries must be an integer, but it is given "
         "value 12x"},
        {"<span>allow</span>",
         "flawed XML file, section demo, element : span must be a couple of strings among these "
         "values : allow,deny,log, but it is given value allow"},
        {"<secret>x</secret><limit active=\"true\">-</limit>",
         "flawed XML file, section demo, element : limit must be a positive integer, but it is "
         "given value -"},
        {"<deny><enabled>true</enabled><big>1</big></deny>"
         "<deny><enabled>true</enabled><big>1</big><hosts>10.0.0.300</hosts></deny>",
         "flawed XML file, section demo, element deny \\(entry 2\\): hosts must be an IP range "
         "list \\(see manual\\), but it is given value 10.0.0.300"},
    };
    for (const Case &c : cases) {
        DemoSection section;
        tinyxml2::XMLDocument config;
        // The first element of a name is the one read: the bad value comes
        // before a complete set of good ones.
        parse_into(config, std::string("<quillvane><demo>") + c.content + valid_globals +
                               "</demo></quillvane>");
        // The regex needs the flaw line first and then, after any text, the assertion raised in
        // error_log, which ends the child with code 1.
        EXPECT_EXIT(
            {
                log_to_stderr();
                section.load(config, 1);
            },
            ::testing::ExitedWithCode(1),
            std::string(c.message) +
                "(.|\n)*ASSERTION: src/config/section:[0-9]+ in function error_log")
            << c.content;
    }
}

std::string pattern_document(const std::string &entries) {
    // Adds the section's `on` global around the entries, so that each case differs only in its
    // entries.
    return "<quillvane><pat><on>true</on>" + entries + "</pat></quillvane>";
}

TEST_F(Fixture, APatternThatDoesNotCompileIsRefusedNamingItsEntryAndField) {
    // pattern_schema replaces the schema, and the section "pat" is built from it.
    use_schema(pattern_schema);
    DemoSection section("pat");
    struct Case {
        const char *entry;
        const char *problem;  // empty: the entry loads
    } cases[] = {
        {"<host>^ads\\.</host><change>a b # (unclosed in a comment</change>", ""},
        // A user name is a pattern only in mode 1.
        {"<mode>0</mode><user>CORP\\user</user>", ""},
        {"<mode>1</mode><user>CORP\\user</user>",
         "user must be a regular expression (PCRE2 does not support \\F, \\L, \\l, \\N{name}, "
         "\\U, or \\u at offset 6)"},
        {"<host>(a|b</host>",
         "host must be a regular expression (missing closing parenthesis at "
         "offset 4)"},
        {"<change>[z-a]</change>",
         "change must be a regular expression (range out of order in character class at "
         "offset 3)"},
    };
    for (const Case &c : cases) {
        tinyxml2::XMLDocument config;
        // A valid deny entry comes first, so the entry under test is always entry 2 in the
        // messages.
        parse_into(config, pattern_document("<deny><host>fine</host></deny><deny>" +
                                            std::string(c.entry) + "</deny>"));
        // check reports flaws without taking any value into the section.
        std::vector<ValueFlaw> flaws = section.check(config);
        // An empty problem string means the entry must load with no flaw.
        if (!*c.problem) {
            EXPECT_TRUE(flaws.empty()) << c.entry;
            continue;
        }
        ASSERT_EQ(flaws.size(), 1u) << c.entry;
        std::string expected =
            std::string("flawed XML file, section pat, element deny (entry 2): ") + c.problem +
            ", but it is given value ";
        // Only the prefix is compared, because the flawed value itself follows it.
        EXPECT_EQ(flaws[0].load_text.substr(0, expected.size()), expected) << c.entry;
        // The configuration test's form: "field F: must be ..., is ...".
        std::string requirement =
            std::string(c.problem).substr(std::string(c.problem).find(" must"));
        EXPECT_NE(flaws[0].check_text.find(":" + requirement + ", is "), std::string::npos)
            << flaws[0].check_text;
        // rfind with position 0 returns 0 only when check_text starts with this prefix.
        EXPECT_EQ(flaws[0].check_text.rfind("section pat, entry 2, field ", 0), 0u)
            << flaws[0].check_text;
    }

    GTEST_FLAG_SET(death_test_style, "threadsafe");
    tinyxml2::XMLDocument config;
    // The empty <deny/> still counts as entry 1, so the flawed one is entry 2 here as well.
    parse_into(config, pattern_document("<deny/><deny><host>(a|b</host></deny>"));
    EXPECT_EXIT(
        {
            log_to_stderr();
            section.load(config, 1);
        },
        ::testing::ExitedWithCode(1),
        "flawed XML file, section pat, element deny \\(entry 2\\): host must be a regular "
        "expression \\(missing closing parenthesis at offset 4\\), but it is given value "
        "\\(a\\|b");
}

TEST_F(Fixture, FlawedSecretIsNotLogged) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pin field is marked secret, so its refused value "12ab" must appear as [hidden] in the
    // message.
    use_schema(R"(<section><p><comment>c</comment><desc>d</desc><global>
      <pin n="0"><comment>Pin</comment><value>0</value><type>INT</type><desc/><secret>true</secret></pin>
      </global></p></section>)");
    DemoSection section("p");
    tinyxml2::XMLDocument config;
    parse_into(config, "<quillvane><p><pin>12ab</pin></p></quillvane>");
    EXPECT_EXIT(
        {
            log_to_stderr();
            section.load(config, 1);
        },
        ::testing::ExitedWithCode(1), "pin must be an integer, but it is given value \\[hidden\\]");
}

// The test made before a load names every flawed value, entries by their
// place among the section's entries in the file, and takes none of them.
TEST_F(Fixture, CheckNamesEveryFlawInFileOrder) {
    DemoSection section;
    tinyxml2::XMLDocument config;
    parse_into(config, std::string("<quillvane><demo><retries>12x</retries>") + valid_globals +
                           "<deny><hosts>10.0.0.300</hosts></deny>"
                           "<allow><enabled>yes</enabled><hosts>1.2.3.4</hosts></allow>"
                           "<deny><enabled>maybe</enabled></deny></demo></quillvane>");
    // check gathers every flaw instead of stopping at the first one as load does.
    std::vector<ValueFlaw> flaws = section.check(config);
    std::vector<std::string> texts;
    for (const ValueFlaw &flaw : flaws) texts.push_back(flaw.check_text);
    // Global flaws come first. Entries are numbered by their place among all of the section's
    // entries in file order, across subsections: deny is 1, allow is 2, the second deny is 3. The
    // allow entry's valid hosts value brings no flaw.
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "section demo, field retries: must be an integer, is 12x",
                         "section demo, entry 1, field hosts: must be an IP range list (see "
                         "manual), is 10.0.0.300",
                         "section demo, entry 2, field enabled: must be true or false, is yes",
                         "section demo, entry 3, field enabled: must be true or false, is maybe",
                     }));
    ASSERT_FALSE(flaws.empty());
    // load_text holds the message load would log for the same flaw.
    EXPECT_EQ(flaws[0].load_text,
              "flawed XML file, section demo, element : retries must be an integer, but it is "
              "given value 12x");
    // check took nothing: there is still no deny entry, and no global holds the flawed text.
    EXPECT_TRUE(section.subsection_get("deny")->items.empty());
    EXPECT_NE(section.global[1].text, "12x");

    tinyxml2::XMLDocument other;
    parse_into(other, "<quillvane><elsewhere/></quillvane>");
    // A missing section gives no flaw from check, while load throws ConfigError for it.
    EXPECT_TRUE(section.check(other).empty()) << "a section the document lacks has no flaw";
}

// Every field the way it was, with its typed values, in both sections.
void expect_same_fields(const FieldVector &a, const FieldVector &b) {
    // Inside this void helper, ASSERT returns only from the helper, so the calling test goes on.
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); i++) {
        SCOPED_TRACE(a[i].name);
        EXPECT_EQ(a[i].text, b[i].text);
        EXPECT_EQ(a[i].active, b[i].active);
        EXPECT_EQ(a[i].value, b[i].value);
        EXPECT_EQ(a[i].value2, b[i].value2);
        EXPECT_EQ(a[i].uvalue, b[i].uvalue);
        EXPECT_EQ(a[i].lvalue, b[i].lvalue);
        EXPECT_EQ(a[i].dvalue, b[i].dvalue);
        EXPECT_EQ(a[i].list.items, b[i].list.items);
        // IP ranges are compared by their text and port ranges only by their count, so the check
        // is limited to what these members show.
        EXPECT_EQ(a[i].ip_ranges.text, b[i].ip_ranges.text);
        EXPECT_EQ(a[i].port_ranges.ranges.size(), b[i].port_ranges.ranges.size());
        for (size_t o = 0; o < a[i].options.size(); o++)
            EXPECT_EQ(a[i].options[o].selected, b[i].options[o].selected);
    }
}

TEST_F(Fixture, SaveThenLoadReproducesEveryValue) {
    DemoSection original;
    tinyxml2::XMLDocument config;
    parse_into(config, demo_config);
    original.load(config, 1);
    // save writes the section into the same document it was loaded from; elements of other
    // sections are left as they are.
    original.save(config);

    tinyxml2::XMLPrinter printer;
    config.Print(&printer);
    std::string saved = printer.CStr();
    EXPECT_NE(saved.find("<keep>me</keep>"), std::string::npos);  // not ours: untouched
    // An inactive optional field is saved with active="false" and the text it held.
    EXPECT_NE(saved.find("<limit active=\"false\">55</limit>"), std::string::npos);
    // The disabled field is saved with its own value "keep", not the "changed" text in the file.
    EXPECT_NE(saved.find("<hidden>keep</hidden>"), std::string::npos);

    DemoSection copy;
    tinyxml2::XMLDocument reread;
    parse_into(reread, saved);
    copy.load(reread, 1);
    expect_same_fields(original.global, copy.global);
    for (const Subsection &subsection : original.subsections) {
        const Subsection &other = *copy.subsection_get(subsection.name);
        ASSERT_EQ(subsection.items.size(), other.items.size());
        auto b = other.items.begin();
        for (const Item &item : subsection.items) {
            expect_same_fields(item.fields, b->fields);
            // Loading builds new items, so matching entries get different ids.
            EXPECT_NE(item.id_get(), b->id_get());
            ++b;
        }
    }
}

TEST_F(Fixture, SaveCreatesTheSectionElementAndSchemaDefaultsLoadAgain) {
    DemoSection fresh;
    // An item built from a subsection takes that subsection's schema values.
    Item entry(*fresh.subsection_get("deny"));
    fresh.subsection_get("deny")->items.push_back(entry);
    tinyxml2::XMLDocument config;
    parse_into(config, "<quillvane/>");
    // The document has only its root, so save must create the demo element.
    fresh.save(config);
    DemoSection copy;
    copy.load(config, 1);
    expect_same_fields(fresh.global, copy.global);
    ASSERT_EQ(copy.subsection_get("deny")->items.size(), 1u);
    expect_same_fields(entry.fields, copy.subsection_get("deny")->items.front().fields);
}

TEST_F(Fixture, CopiesOfEntriesGetNewIds) {
    DemoSection section;
    Item a(*section.subsection_get("allow"));
    // Copy construction gives the copy a new id.
    Item b(a);
    EXPECT_NE(a.id_get(), b.id_get());
    Item moved(std::move(b));
    // The move gives moved the same id that b still reports.
    EXPECT_EQ(moved.id_get(), b.id_get());
    int id = a.id_get();
    // Assignment copies the fields but leaves the target's id.
    a = moved;
    EXPECT_EQ(a.id_get(), id);
}

TEST_F(Fixture, ItemMatchTestsNamesAndTexts) {
    DemoSection section;
    tinyxml2::XMLDocument config;
    parse_into(config, demo_config);
    section.load(config, 1);
    const Item &first = section.subsection_get("allow")->items.front();
    // is(wanted) builds a predicate that matches one exact text. An empty std::function in match
    // stands for "any".
    auto is = [](const char *wanted) {
        return [wanted](const std::string &text) { return text == wanted; };
    };
    EXPECT_TRUE(first.match({}, {}));
    EXPECT_TRUE(first.match(is("hosts"), {}));
    // Name and text must hold for the same field: hosts has this range as its text.
    EXPECT_TRUE(first.match(is("hosts"), is("10.0.0.0-10.255.255.255")));
    EXPECT_TRUE(first.match({}, is("first")));
    EXPECT_FALSE(first.match(is("hosts"), is("first")));  // the comment field is no host field
    EXPECT_FALSE(first.match(is("nofield"), {}));
}

// The read lock is taken twice and released twice before the write lock, so all read holds are
// gone when the write lock is taken.
TEST_F(Fixture, LocksAndAtomicReads) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DemoSection section;
    // The read lock may be taken again by a thread that holds it.
    section.read_lock();
    section.read_lock();
    section.unlock();
    section.unlock();
    section.write_lock();
    section.unlock();

    int i = -3;
    unsigned u = 7;
    long l = 0x100000005L;
    unsigned long ul = 0x1FFFFFFFFUL;
    EXPECT_EQ(section.atomic_read(&i), -3);
    EXPECT_EQ(section.atomic_read(&u), 7);
    // The long 0x100000005 reads as 5 and 0x1FFFFFFFF reads as -1: the result keeps only the low
    // 32 bits, read as a signed int.
    EXPECT_EQ(section.atomic_read(&l), 5);
    EXPECT_EQ(section.atomic_read(&ul), -1);
    EXPECT_EQ(section.atomic_read(&section.field_get(DEMO_RETRIES).value), 3);

    // Calling mutex_lock on a DemoSection ends the process. MutexSection below, built with second
    // argument 1, can take the lock.
    EXPECT_EXIT(
        {
            log_to_stderr();
            section.mutex_lock();
        },
        ::testing::ExitedWithCode(1), "in function mutex_lock");

    struct MutexSection : Section {
        MutexSection() : Section("demo", 1) {}
        void update() override {}
    } guarded;
    EXPECT_EQ(Section::map["demo"], &guarded);  // the later section of a name wins
    guarded.mutex_lock();
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    struct timespec past = {0, 0};
    // A deadline of time zero has already passed, so the timed wait returns ETIMEDOUT at once and
    // holds the mutex again on return, which the unlock below needs.
    EXPECT_EQ(guarded.cond_timedwait(&cond, &past), ETIMEDOUT);
    guarded.unlock();
    SectionReadLock read(guarded);  // the same mutex
}

// ---- the configuration document and its file ----

time_t fixed_now() {
    // A fixed clock, so sync times can be compared with exact numbers.
    return 1700000000;
}

// Each test gets its own temporary directory, named by process id and test name, plus a fixed
// clock. The shared document, documentsynctime and slave are reset before and after each test.
class DocumentTest : public SchemaFixture {
  protected:
    void SetUp() override {
        SchemaFixture::SetUp();
        directory = std::filesystem::temp_directory_path() /
                    ("qv_config_" + std::to_string(getpid()) + "_" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(directory);
        clock_set_source(fixed_now);
        document.reset();
        documentsynctime = 0;
        slave = 0;
    }
    void TearDown() override {
        clock_set_source(nullptr);
        // Dropping the document keeps a later test from seeing this test's document.
        document.reset();
        std::filesystem::remove_all(directory);
        SchemaFixture::TearDown();
    }
    std::string write(const std::string &name, const std::string &content) {
        std::string path = (directory / name).string();
        // The temporary ofstream is closed at the end of the statement, so the file is complete
        // before the path is used.
        std::ofstream(path) << content;
        return path;
    }
    std::filesystem::path directory;
};

TEST_F(DocumentTest, LoadFromFileSaveAndLoadAgain) {
    DemoSection section;
    std::string path = write("quillvane.xml", demo_config);
    // config_load returns 1 on success and sets documentsynctime from the clock.
    EXPECT_EQ(config_load(1, path), 1);
    EXPECT_EQ(documentsynctime, fixed_now());
    EXPECT_EQ(section.field_get(DEMO_RETRIES).value, -7);
    EXPECT_EQ(section.subsection_get("allow")->items.size(), 2u);

    // Both text and value are set, so the saved text matches the typed value.
    section.field_get(DEMO_RETRIES).text = "42";
    section.field_get(DEMO_RETRIES).value = 42;
    std::string saved = (directory / "saved.xml").string();
    EXPECT_TRUE(config_save(saved));
    std::ifstream in(saved);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("<retries>42</retries>"), std::string::npos);
    EXPECT_NE(text.find("<keep>me</keep>"), std::string::npos);

    DemoSection reloaded;
    // config_load fills the section registered last under "demo", here reloaded.
    EXPECT_EQ(config_load(1, saved), 1);
    EXPECT_EQ(reloaded.field_get(DEMO_RETRIES).value, 42);
    expect_same_fields(reloaded.subsection_get("allow")->items.front().fields,
                       section.subsection_get("allow")->items.front().fields);
}

// Slaves compare whole seconds: two changes within one second must still
// give two times.
TEST_F(DocumentTest, EveryChangeMovesTheSyncTimeOn) {
    DemoSection section;
    EXPECT_EQ(config_load(1, write("q.xml", demo_config)), 1);
    EXPECT_EQ(documentsynctime, fixed_now());
    config_changed();
    // The clock stays fixed, so each change moves the sync time one second past the last one
    // instead of repeating the same second.
    EXPECT_EQ(documentsynctime, fixed_now() + 1);
    EXPECT_EQ(config_load(1, write("q.xml", demo_config)), 1);
    EXPECT_EQ(documentsynctime, fixed_now() + 2);
}

// Text after the root element (here with a stray end tag after it) is
// read, but written back it comes out in a form the parser refuses: the
// saved file would not load.
TEST_F(DocumentTest, TextOutsideTheRootDoesNotStopTheSavedFileLoading) {
    DemoSection section;
    // "stray>" and the end tag sit after the root element.
    std::string path = write("quillvane.xml", std::string(demo_config) + "\nstray>\n  </listen>\n");
    ASSERT_EQ(config_load(1, path), 1);
    ASSERT_TRUE(config_save(path));
    // The saved file must load again, so the text outside the root is not written back in a form
    // the parser refuses.
    EXPECT_EQ(config_load(1, path), 1);
    EXPECT_EQ(section.field_get(DEMO_RETRIES).value, -7);
}

TEST_F(DocumentTest, XmlTextMasksSecretsOnlyWhenAsked) {
    DemoSection section;
    EXPECT_EQ(config_load(1, write("q.xml", demo_config)), 1);
    // With false, secrets appear as stored. With true they are replaced by [hidden], and other
    // elements are kept.
    std::string plain = config_xml_text(false);
    EXPECT_NE(plain.find("<secret>hunter2</secret>"), std::string::npos);
    std::string masked = config_xml_text(true);
    EXPECT_EQ(masked.find("hunter2"), std::string::npos);
    EXPECT_NE(masked.find("<secret>[hidden]</secret>"), std::string::npos);
    EXPECT_NE(masked.find("<keep>me</keep>"), std::string::npos);
    // The document keeps the real value for the next save.
    EXPECT_STREQ(document->FirstChildElement("quillvane")
                     ->FirstChildElement("demo")
                     ->FirstChildElement("secret")
                     ->GetText(),
                 "hunter2");
}

TEST_F(DocumentTest, BadFilesAndUrlsAreRefusedKeepingTheDocument) {
    DemoSection section;
    EXPECT_EQ(config_load(1, write("good.xml", demo_config)), 1);
    // The document pointer and a sync time of 5 are noted so the test can check that no failed
    // load replaces either.
    tinyxml2::XMLDocument *kept = document.get();
    documentsynctime = 5;

    // An unclosed element, a wrong root and a missing file each give 0.
    EXPECT_EQ(config_load(1, write("broken.xml", "<quillvane><demo>")), 0);
    EXPECT_EQ(config_load(1, write("wrongroot.xml", "<other><demo/></other>")), 0);
    EXPECT_EQ(config_load(1, (directory / "missing.xml").string()), 0);
    // A ring of 10 log entries catches the message from the failed fetch.
    LOGBUFFER ring(10);
    log_ring_set(&ring);
    // The URL loader is installed only for this call. Port 1 on the local address is taken to have
    // no listener.
    config_url_loader = config_url_load;
    EXPECT_EQ(config_load(1, "http://admin:pw@127.0.0.1:1/config.xml"), 0);  // nothing listens
    config_url_loader = nullptr;
    log_ring_set(nullptr);
    ASSERT_NE(ring.newest, nullptr);
    EXPECT_NE(ring.newest->text.find("cannot fetch from 127.0.0.1"), std::string::npos);
    // The message names the host but not the password from the URL.
    EXPECT_EQ(ring.newest->text.find("pw"), std::string::npos);
    EXPECT_EQ(document.get(), kept);
    EXPECT_EQ(documentsynctime, 5);
    EXPECT_EQ(section.subsection_get("allow")->items.size(), 2u);

    // A path in a directory that does not exist makes config_save return false.
    EXPECT_FALSE(config_save((directory / "no/such/dir.xml").string()));
}

// A document fetched from a master is applied without counting as a change
// made here.
TEST_F(DocumentTest, FetchedDocumentKeepsTheSyncTime) {
    DemoSection section;
    documentsynctime = 5;
    // The "master" source applies the values without moving documentsynctime.
    EXPECT_EQ(config_text_load(demo_config, "master", 1), 1);
    EXPECT_EQ(section.field_get(DEMO_RETRIES).value, -7);
    EXPECT_EQ(documentsynctime, 5);
}

TEST_F(DocumentTest, SlaveLoadKeepsSyncTimeAndBuildWithoutDocument) {
    DemoSection section;
    slave = 1;
    // On a slave, a local load leaves documentsynctime at 0.
    EXPECT_EQ(config_load(1, write("q.xml", "<quillvane/>")), 1);
    EXPECT_EQ(documentsynctime, 0);
    slave = 0;

    document.reset();
    {
        std::lock_guard guard(documentlock);
        // With no document, config_xml_build makes one from the sections' current values; the test
        // holds documentlock around the call.
        config_xml_build();
    }
    ASSERT_TRUE(document);
    tinyxml2::XMLElement *demo =
        document->FirstChildElement("quillvane")->FirstChildElement("demo");
    ASSERT_NE(demo, nullptr);
    // retries has no value in the loaded file, so it shows the schema value 3.
    EXPECT_STREQ(demo->FirstChildElement("retries")->GetText(), "3");
}

TEST(XmlElement, CursorOverEntriesAndActiveFlags) {
    tinyxml2::XMLDocument config;
    parse_into(
        config,
        R"(<quillvane><s><g>x</g><e><f active="FALSE">1</f></e><other/><e><f active="maybe"/></e></s></quillvane>)");
    // Without an element name, the cursor stands on the section itself, so element_get is empty.
    XmlElement section(config, "s");
    EXPECT_EQ(section.element_get(), "");
    EXPECT_EQ(section.string_read("g"), "x");
    EXPECT_EQ(section.string_read("none"), "");
    // An element without an `active` attribute counts as active (1). A missing element throws
    // ConfigError.
    EXPECT_EQ(section.check_active("g"), 1);
    EXPECT_THROW(section.check_active("none"), ConfigError);

    // With an element name, the cursor walks only the children named "e", and full() tells whether
    // it stands on one.
    XmlElement entries(config, "s", "e");
    ASSERT_TRUE(entries.full());
    EXPECT_EQ(entries.section_get(), "s");
    EXPECT_EQ(entries.element_get(), "e");
    // active="FALSE" in capitals reads as 0.
    EXPECT_EQ(entries.check_active("f"), 0);
    // next skips <other/> and lands on the second e.
    entries.next();
    ASSERT_TRUE(entries.full());
    EXPECT_EQ(entries.string_read("f"), "");
    // An `active` value other than true or false throws ConfigError.
    EXPECT_THROW(entries.check_active("f"), ConfigError);
    entries.next();
    EXPECT_FALSE(entries.full());

    EXPECT_FALSE(XmlElement(config, "s", "nothing").full());
    // A section missing from the document throws, with or without an element name.
    EXPECT_THROW(XmlElement(config, "t"), ConfigError);
    EXPECT_THROW(XmlElement(config, "t", "e"), ConfigError);
}

}  // namespace

namespace {

// Every section of the shipped schema reads without a fault, and its schema
// defaults, saved, load again.
TEST(ShippedSchema, EverySectionReadsAndItsDefaultsLoadAgain) {
    tinyxml2::XMLDocument schema;
    // QV_ETC_DIR is prefixed to the file name, so the schema is read from that directory.
    ASSERT_EQ(schema.LoadFile(QV_ETC_DIR "section.xml"), tinyxml2::XML_SUCCESS);
    // sectionxml points at the local schema while sections are built, and it is cleared at the end
    // before the schema goes out of scope.
    sectionxml = &schema;
    std::vector<std::unique_ptr<DemoSection>> sections;
    for (const tinyxml2::XMLElement *element = schema.RootElement()->FirstChildElement(); element;
         element = element->NextSiblingElement())
        sections.push_back(std::make_unique<DemoSection>(element->Name()));
    // At least 27 sections must come from the schema's child elements.
    EXPECT_GE(sections.size(), 27u);

    tinyxml2::XMLDocument config;
    parse_into(config, "<quillvane/>");
    for (auto &section : sections) {
        for (Subsection &subsection : section->subsections)
            subsection.items.push_back(Item(subsection));
        section->save(config);
    }
    tinyxml2::XMLPrinter printer;
    config.Print(&printer);
    tinyxml2::XMLDocument reread;
    // The saved document is printed and parsed again, so the check goes through the text form.
    parse_into(reread, printer.CStr());
    for (auto &section : sections) {
        DemoSection copy(section->name);
        copy.load(reread, 1);
        for (size_t i = 0; i < copy.global.size(); i++)
            EXPECT_EQ(copy.global[i].text, section->global[i].text)
                << section->name << " " << copy.global[i].name;
        // Each subsection must load back exactly the one default entry saved for it.
        for (const Subsection &subsection : copy.subsections)
            EXPECT_EQ(subsection.items.size(), 1u) << section->name << " " << subsection.name;
    }

    tinyxml2::XMLDocument shipped;
    ASSERT_EQ(shipped.LoadFile(QV_ETC_DIR "quillvane.xml"), tinyxml2::XML_SUCCESS);
    // The shipped configuration must have the CONFIG_ROOT element before each section is loaded
    // from it.
    ASSERT_NE(shipped.FirstChildElement(CONFIG_ROOT), nullptr);
    for (auto &section : sections) {
        try {
            // Load throws ConfigError for a section the shipped file lacks, and that section keeps
            // its values.
            section->load(shipped, 1);
        } catch (const ConfigError &) {
            // not in the shipped file: keeps its defaults
        }
    }
    sectionxml = nullptr;
}

}  // namespace
