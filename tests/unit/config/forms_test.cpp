// Editing forms generated from the schema: pages, dialogs and actions.
#include <crypt.h>
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "config/config_store.h"
#include "config/section.h"
#include "log/log.h"
#include "support/section_schema.h"
#include "util/cgimap.h"
#include "util/clock.h"
#include "util/filebuf.h"
#include "util/html.h"

namespace {

// Helpers and a test fixture that drive a schema-built section through its HTML pages, entry
// dialogs and form actions, then check the markup, the stored fields, the returned messages and
// the log. Each test gets a fresh DemoSection in SetUp, with the clock pinned to a fixed function
// and a log ring attached; TearDown detaches both before the schema fixture is torn down. Forms
// are CGIMap objects whose F-numbered keys name fields by their number in the template or global
// list. interface_action applies a form and returns an empty vector on success, or the messages
// otherwise. Tests read results back through subsection item lists, entry ids and field_get, and
// the last test walks the entries from reader threads while the main thread edits.
bool contains(const Filebuf &page, const std::string &part) {
    return page.view().find(part) != std::string_view::npos;
}

// Fixed clock source, so the change times a test expects can be given exactly.
time_t edit_time() {
    return 1800000000;
}

// Builds on SchemaFixture, whose SetUp runs first so the schema is in place before the DemoSection
// is created; TearDown releases the section before the base is torn down.
class FormsTest : public SchemaFixture {
  protected:
    void SetUp() override {
        SchemaFixture::SetUp();
        section = std::make_unique<DemoSection>();
        // Pinning the clock and zeroing documentsynctime lets a test assert the exact change time
        // left by a run of edits.
        clock_set_source(edit_time);
        documentsynctime = 0;
        // Attaches the ring so logged() can search what the section writes to the log; TearDown
        // detaches it before the fixture and its ring go away.
        log_ring_set(&ring);
    }
    void TearDown() override {
        // Undoes SetUp in reverse order, so no later test logs into this ring or reads this clock
        // source.
        log_ring_set(nullptr);
        clock_set_source(nullptr);
        section.reset();
        SchemaFixture::TearDown();
    }

    // A complete entry form with the given comment and hosts.
    CGIMap entry_form(const std::string &comment, const std::string &hosts = "") {
        // F0 to F6 follow the rule template's field numbers: Enabled, Comment, Hosts, Note as F4,
        // Big as F5 and the names list as F6. F3 is left out, so the optional Ports field stays
        // off unless a test adds F3_active.
        CGIMap form;
        form["section"] = "demo";
        form["subsection"] = "allow";
        form["action"] = "add";
        form["F0"] = "true";
        form["F1"] = comment;
        form["F2"] = hosts;
        form["F4"] = "";
        form["F5"] = "1k";
        form["F6"] = "a,b";
        return form;
    }

    // Collects the comment of each entry in list order, which is how tests check where adds,
    // clones and moves placed entries.
    std::vector<std::string> comments(const std::string &subsection = "allow") {
        std::vector<std::string> texts;
        for (const Item &item : section->subsection_get(subsection)->items)
            texts.push_back(item.field_get(RULE_COMMENT).text);
        return texts;
    }

    // Returns the id of the entry at a zero-based position; the position must be below the list
    // size, since std::advance does no bounds check.
    int id_of(int position, const std::string &subsection = "allow") {
        auto item = section->subsection_get(subsection)->items.begin();
        std::advance(item, position);
        return item->id_get();
    }

    // Builds an action form that names an entry only by id, with no subsection, so the section has
    // to find the entry by id alone. Returns the messages, empty on success.
    std::vector<std::string> act(const std::string &action, int id,
                                 const std::string &direction = "") {
        CGIMap form;
        form["section"] = "demo";
        form["action"] = action;
        form["id"] = std::to_string(id);
        // Only shift reads a direction, so the key is left out when none is given.
        if (!direction.empty()) form["direction"] = direction;
        return section->interface_action(form, nullptr);
    }

    bool logged(const std::string &text) {
        // Walks from the newest line to the oldest; a substring match anywhere in any line counts.
        for (LOGBUFFER_LINE *line = ring.newest; line; line = line->older)
            if (line->text.find(text) != std::string::npos) return true;
        return false;
    }

    std::unique_ptr<DemoSection> section;
    // Holds the log lines written during one test, for logged() to search.
    LOGBUFFER ring{100};
};

TEST_F(FormsTest, SectionPageShowsGlobalsSubsectionsAndEntries) {
    // The comment holds markup so the entry view can be checked for escaping further down.
    ASSERT_TRUE(section->interface_action(entry_form("first <b>", "10.0.0.1"), nullptr).empty());
    int id = id_of(0);
    Filebuf page;
    // An empty CGIMap means no search, so every global and every entry appears; the message is
    // shown above the global form.
    section->interface(page, CGIMap(), nullptr, {"Retries must be an integer"});

    EXPECT_TRUE(contains(page,
                         "<td align=\"center\">demo section</td></tr><tr><td>Blocks demo "
                         "things</td></tr></table></td></tr>"));
    // The form holds its table, so that browsers keep every input in it.
    EXPECT_TRUE(contains(page,
                         "<tr><td align=\"center\"><form method=\"post\" action=\"config\">"
                         "<input type=\"hidden\" name=\"section\" value=\"demo\"><input "
                         "type=\"hidden\" name=\"action\" value=\"global\"><table "
                         "class=\"entryeditdialog\">"));
    EXPECT_TRUE(contains(page, "</table></form></td></tr>"));
    EXPECT_TRUE(contains(page,
                         "<div style=\"color: rgb(102, 0, 0);\"><ul><li>Retries "
                         "must be an integer</li>"));
    EXPECT_TRUE(contains(page, "<input type=\"hidden\" name=\"action\" value=\"global\">"));
    // Rows alternate between the entryfieldeven and entryfieldodd classes; Enabled is the first
    // row, so it is even.
    EXPECT_TRUE(contains(page,
                         "<tr class=\"entryfieldeven\"><td width=\"20%\" "
                         "onMouseOver=\"EnterContent('Enabled', 'Switches the filter'); "
                         "Activate();\" onMouseOut=\"deActivate();\" valign=\"top\" "
                         "align=\"left\">Enabled</td><td><input type=\"radio\" name=\"F0\" "
                         "value=\"true\" checked>Yes <input type=\"radio\" name=\"F0\" "
                         "value=\"false\" >No</td></tr>"));
    EXPECT_TRUE(contains(page, "<tr class=\"entryfieldodd\">"));
    // This F1 is the global Retries field with its default 3, not the entry comment; the global
    // form and the entry forms number their fields separately.
    EXPECT_TRUE(contains(page, "<input type=\"text\" name=\"F1\" value=\"3\" size=\"20\">"));
    // A pair field renders two inputs, the second named with a _2 suffix.
    EXPECT_TRUE(contains(page,
                         "<input type=\"text\" name=\"F3\" value=\"0\" size=\"20\"> to "
                         "<input type=\"text\" name=\"F3_2\" value=\"23\" size=\"20\">"));
    EXPECT_TRUE(contains(page, "<input type=\"radio\" name=\"F4\" value=\"deny\" checked>"));
    // A checklist gives each value its own checkbox named F5_<value>; none is ticked here.
    EXPECT_TRUE(contains(page,
                         "<table class=\"checklist\"><tr><td><input type=\"checkbox\" "
                         "name=\"F5_allow\" >"));
    EXPECT_TRUE(contains(page,
                         "<select name=\"F9\"><option value=\"allow\" >Allow it</option>"
                         "<option value=\"deny\" selected>deny</option>"));
    EXPECT_TRUE(contains(page, "&nbsp;to <select name=\"F9_2\">"));
    // An optional field gets an _active checkbox beside its value input.
    EXPECT_TRUE(contains(page, "<input type=\"checkbox\" name=\"F10_active\" >active"));
    // The secret is never sent to the browser; emptying it is a choice.
    EXPECT_TRUE(contains(page,
                         "<input type=\"password\" name=\"F6\" value=\"\" size=\"80\"> "
                         "<label><input type=\"checkbox\" name=\"F6_clear\">clear</label> "
                         "(set)"));
    EXPECT_FALSE(contains(page, "s3cret"));
    // A field that is not enabled has no input.
    EXPECT_FALSE(contains(page, "name=\"F7\""));

    // Each enabled subsection gets a header with its description and an Add link to its dialog.
    EXPECT_TRUE(contains(page, "<table class=\"subsectionheader\">"));
    EXPECT_TRUE(contains(page, "EnterContent('Allow list', 'Entries that allow')"));
    EXPECT_TRUE(contains(page,
                         "<a href=\"config?section=demo&amp;subsection=allow&amp;"
                         "dialog=show\">Add</a>"));
    EXPECT_TRUE(contains(page, "Deny list"));
    EXPECT_FALSE(contains(page, "Off list"));  // subsection not enabled

    // The entry: fields with a text, escaped, and the action links.
    EXPECT_TRUE(contains(page,
                         "<table class=\"entrydialog\"><tr class=\"entrydialoghead\">"
                         "<td>Option</td><td>Value</td></tr>"));
    EXPECT_TRUE(contains(page,
                         "<tr class=\"entryfieldodd\"><td width=\"20%\">Comment</td>"
                         "<td>first &lt;b&gt;</td></tr>"));
    EXPECT_FALSE(contains(page, "<td width=\"20%\">Note</td>"));   // empty text: no row
    EXPECT_FALSE(contains(page, "<td width=\"20%\">Ports</td>"));  // optional, off
    // Every action link is built from the same base with the entry's id; & is written as &amp; in
    // the HTML.
    std::string base = "config?section=demo&amp;subsection=allow&amp;";
    std::string ids = "id=" + std::to_string(id);
    // Streaming the link names which one failed, since all five share one assertion.
    for (std::string link :
         {"dialog=show&amp;" + ids + "\">Edit", "action=delete&amp;" + ids,
          "action=clone&amp;" + ids, "action=shift&amp;direction=up&amp;" + ids + "\">Up",
          "action=shift&amp;direction=bottom&amp;" + ids + "\">Bottom"})
        EXPECT_TRUE(contains(page, base + link)) << link;
}

// Search takes a name pattern, a value pattern or both, keeps only the matching entries, and
// leaves the global form out while it is active.
TEST_F(FormsTest, SearchHidesGlobalsAndShowsOnlyMatchingEntries) {
    section->interface_action(entry_form("alpha", "10.0.0.1"), nullptr);
    section->interface_action(entry_form("beta"), nullptr);
    Filebuf page;
    CGIMap search;
    search["matchname"] = "^HOSTS$";
    search["matchvalue"] = "^10\\.";
    section->interface(page, search, nullptr, {});
    EXPECT_FALSE(contains(page, "value=\"global\""));
    EXPECT_TRUE(contains(page, "alpha"));
    EXPECT_FALSE(contains(page, "beta"));  // its hosts field is empty

    // Resize(0) empties the buffer, so each render is checked on its own.
    page.Resize(0);
    search.erase("matchvalue");
    // A name pattern that matches no field hides every entry.
    search["matchname"] = "^nofield$";
    section->interface(page, search, nullptr, {});
    EXPECT_FALSE(contains(page, "alpha") || contains(page, "beta"));

    page.Resize(0);
    search.clear();
    // Value matching ignores case here: BET finds beta.
    search["matchvalue"] = "BET";
    section->interface(page, search, nullptr, {});
    EXPECT_FALSE(contains(page, "alpha"));
    EXPECT_TRUE(contains(page, "beta"));

    page.Resize(0);
    // A pattern that fails to compile turns filtering off and goes to the log, rather than being
    // shown as a page error.
    search["matchvalue"] = "([";  // does not compile: no filter
    section->interface(page, search, nullptr, {});
    EXPECT_TRUE(contains(page, "alpha") && contains(page, "beta"));
    EXPECT_TRUE(logged("failed to compile regular expression: (["));
}

// Without an id the dialog is an add form for the named subsection, filled with template defaults;
// with an id it becomes an edit form filled from that entry.
TEST_F(FormsTest, EntryDialogForAddEditAndBadRequests) {
    CGIMap form;
    form["section"] = "demo";
    form["subsection"] = "deny";
    Filebuf dialog;
    section->interface_dialog(dialog, form, nullptr, {});
    EXPECT_TRUE(contains(dialog,
                         "<form method=\"post\" action=\"config\"><input type=\"hidden\" "
                         "name=\"section\" value=\"demo\"><input type=\"hidden\" "
                         "name=\"subsection\" value=\"deny\"><input type=\"hidden\" "
                         "name=\"action\" value=\"add\"><table class=\"entryeditdialog\">"
                         "<tr class=\"entrydialoghead\"><td>Option</td><td>Value</td></tr>"));
    EXPECT_TRUE(contains(dialog, "</table></form>"));
    // The add dialog starts from the template defaults, such as 2g for F5.
    EXPECT_TRUE(contains(dialog, "<input type=\"text\" name=\"F5\" value=\"2g\" size=\"20\">"));
    EXPECT_TRUE(contains(dialog,
                         "<textarea name=\"F4\" cols=\"80\" rows=\"8\" "
                         "wrap=\"virtual\"></textarea>"));
    EXPECT_TRUE(contains(dialog, "<input type=\"checkbox\" name=\"F3_active\" >active"));
    EXPECT_TRUE(contains(dialog, "<input type=\"submit\" value=\"Submit\">"));

    CGIMap added = entry_form("x \"quoted\"", "10.0.0.1");
    added["subsection"] = "deny";
    // CRLF line ends in a submitted textarea are stored as LF, as the next check shows.
    added["F4"] = "one\r\ntwo";
    ASSERT_TRUE(section->interface_action(added, nullptr).empty());
    int id = id_of(0, "deny");
    EXPECT_EQ(section->item_get(id).field_get(RULE_NOTE).text, "one\ntwo");
    form["id"] = std::to_string(id);
    dialog.Resize(0);
    section->interface_dialog(dialog, form, nullptr, {});
    // With an id, the hidden action becomes edit and the id travels in the form.
    EXPECT_TRUE(contains(dialog,
                         "<input type=\"hidden\" name=\"action\" value=\"edit\">"
                         "<input type=\"hidden\" name=\"id\" value=\"" +
                             std::to_string(id) + "\">"));
    // Quotes in a value are escaped as &quot; so they cannot end the attribute early.
    EXPECT_TRUE(contains(dialog, "value=\"x &quot;quoted&quot;\""));
    EXPECT_TRUE(contains(dialog, ">one\ntwo</textarea>"));

    // With messages, only the messages.
    dialog.Resize(0);
    // Messages are HTML-escaped as well, so angle brackets in a message show as text.
    section->interface_dialog(dialog, form, nullptr, {"Big must be <a file size>"});
    EXPECT_TRUE(contains(dialog, "<li>Big must be &lt;a file size&gt;</li>"));
    EXPECT_FALSE(contains(dialog, "<form"));

    // Bad parameters say what is wrong, offer no form and never stop the
    // process.
    for (const char *bad_id : {"999999", "12abc"}) {
        dialog.Resize(0);
        form["id"] = bad_id;
        section->interface_dialog(dialog, form, nullptr, {});
        EXPECT_TRUE(contains(dialog, "<li>Entry ID doesn't exist</li>")) << bad_id << dialog.view();
        EXPECT_FALSE(contains(dialog, "<form")) << bad_id;
    }
    EXPECT_TRUE(logged("interface: Bad Request"));
    form.erase("id");
    // nosuch is not in the schema and off is present but not enabled; the dialog treats both as a
    // list the section does not have.
    for (const char *bad_list : {"nosuch", "off"}) {
        form["subsection"] = bad_list;
        dialog.Resize(0);
        section->interface_dialog(dialog, form, nullptr, {});
        EXPECT_TRUE(contains(dialog, std::string("The demo section has no list ") + bad_list))
            << dialog.view();
        EXPECT_FALSE(contains(dialog, "<form"));
    }
}

TEST_F(FormsTest, AddEditCloneMoveDeleteCycle) {
    for (const char *name : {"a", "b", "c"})
        ASSERT_TRUE(section->interface_action(entry_form(name), nullptr).empty());
    EXPECT_EQ(comments(), (std::vector<std::string>{"a", "b", "c"}));
    // updates counts each successful change, one per add. With the clock fixed, the three adds
    // also move documentsynctime to edit_time() + 2: the first change takes edit_time(), and each
    // later one a second more.
    EXPECT_EQ(section->updates, 3);
    // Three changes within one second: three change times, so that a slave
    // sees each.
    EXPECT_EQ(documentsynctime, edit_time() + 2);

    // Edit the middle entry; its id stays.
    int b = id_of(1);
    CGIMap edit = entry_form("B", "192.168.0.0-192.168.0.255");
    edit["action"] = "edit";
    edit["id"] = std::to_string(b);
    // Switches the optional Ports field on, so F3 is read as its port list.
    edit["F3_active"] = "on";
    edit["F3"] = "80,8080-8090";
    ASSERT_TRUE(section->interface_action(edit, nullptr).empty());
    const Item &edited = section->item_get(b);
    EXPECT_EQ(edited.field_get(RULE_COMMENT).text, "B");
    EXPECT_EQ(edited.field_get(RULE_HOSTS).ip_ranges.has("192.168.0.9"), 1);
    EXPECT_TRUE(edited.field_get(RULE_PORTS).active);
    EXPECT_EQ(edited.field_get(RULE_PORTS).port_ranges.has(8085), 1);
    // F5 "1k" is read as a file size: 1 × 1024 = 1024.
    EXPECT_EQ(edited.field_get(RULE_BIG).lvalue, 1024u);
    // F6 "a,b" splits at the comma into two names.
    EXPECT_EQ(edited.field_get(RULE_NAMES).list.size(), 2u);

    // The clone goes just before its original.
    EXPECT_TRUE(act("clone", b).empty());
    EXPECT_EQ(comments(), (std::vector<std::string>{"a", "B", "B", "c"}));
    EXPECT_NE(id_of(1), b);
    EXPECT_EQ(id_of(2), b);

    // Up on the first and down on the last change nothing.
    int a = id_of(0), c = id_of(3);
    // Moves past either end return no message and leave the order unchanged.
    EXPECT_TRUE(act("shift", a, "up").empty());
    EXPECT_TRUE(act("shift", c, "down").empty());
    EXPECT_EQ(id_of(0), a);
    EXPECT_EQ(id_of(3), c);
    // Down moves a from 0 to 1 and up moves c from 3 to 2; top and bottom then send c to each end
    // in turn.
    EXPECT_TRUE(act("shift", a, "down").empty());
    EXPECT_EQ(id_of(1), a);
    EXPECT_TRUE(act("shift", c, "up").empty());
    EXPECT_EQ(id_of(2), c);
    EXPECT_TRUE(act("shift", c, "top").empty());
    EXPECT_EQ(id_of(0), c);
    EXPECT_TRUE(act("shift", c, "bottom").empty());
    EXPECT_EQ(id_of(3), c);

    // After deletion the entry is gone from item_get as well, which then throws ConfigError.
    EXPECT_TRUE(act("delete", b).empty());
    EXPECT_EQ(comments().size(), 3u);
    EXPECT_THROW(section->item_get(b), ConfigError);

    // Saves the count, so the refused requests below can be shown to change nothing.
    int updates = section->updates;
    EXPECT_EQ(act("delete", b), std::vector<std::string>{"Entry ID doesn't exist"});
    // 0x7fffffff is the largest int, used here as an id that no entry has.
    EXPECT_EQ(act("edit", 0x7fffffff), std::vector<std::string>{"Entry ID doesn't exist"});
    EXPECT_EQ(act("shift", a, "sideways"), std::vector<std::string>{"Unknown direction sideways"});
    EXPECT_EQ(act("explode", a), std::vector<std::string>{"Unknown action explode"});
    // A form with no id, or with one that is not a number, gets the same message as an unknown id.
    CGIMap no_id;
    no_id["action"] = "delete";
    EXPECT_EQ(section->interface_action(no_id, nullptr),
              std::vector<std::string>{"Entry ID doesn't exist"});
    no_id["id"] = "abc";
    EXPECT_EQ(section->interface_action(no_id, nullptr),
              std::vector<std::string>{"Entry ID doesn't exist"});
    CGIMap nowhere = entry_form("z");
    nowhere["subsection"] = "nosuch";
    EXPECT_EQ(section->interface_action(nowhere, nullptr),
              std::vector<std::string>{"Subsection nosuch doesn't exist"});
    nowhere["subsection"] = "off";  // not enabled: nothing happens
    // Unlike an unknown subsection, one that is not enabled returns no message, yet nothing is
    // added to it.
    EXPECT_TRUE(section->interface_action(nowhere, nullptr).empty());
    EXPECT_TRUE(section->subsection_get("off")->items.empty());
    // None of the refused or ignored requests counted as a change.
    EXPECT_EQ(section->updates, updates);
    EXPECT_EQ(comments().size(), 3u);
}

// An edit with several bad fields reports each of them and stores none of the form, not even its
// valid comment.
TEST_F(FormsTest, RejectedInputChangesNothing) {
    ASSERT_TRUE(section->interface_action(entry_form("keep", "10.0.0.1"), nullptr).empty());
    int id = id_of(0);
    CGIMap bad = entry_form("changed", "10.0.0.999");
    bad["action"] = "edit";
    bad["id"] = std::to_string(id);
    bad["F0"] = "yes";
    bad["F5"] = "12 parsecs";
    bad["F3_active"] = "on";
    // With Ports switched on, 0 is refused as a port range list.
    bad["F3"] = "0";
    int updates = section->updates;
    // Messages come in field order: Enabled F0, Hosts F2, Ports F3, Big F5.
    EXPECT_EQ(section->interface_action(bad, nullptr),
              (std::vector<std::string>{"Enabled must be true or false",
                                        "Hosts must be an IP range list (see manual)",
                                        "Ports must be a port range list (see manual)",
                                        "Big must be a file size (for example 120, 10K, 1M)"}));
    EXPECT_EQ(section->updates, updates);
    EXPECT_EQ(section->item_get(id).field_get(RULE_COMMENT).text, "keep");

    // An add with bad input adds nothing.
    EXPECT_FALSE(section->interface_action(entry_form("new", "nonsense"), nullptr).empty());
    EXPECT_EQ(comments(), std::vector<std::string>{"keep"});
}

// Under pattern_schema, pattern fields are compiled when submitted, and a failure is returned with
// the compiler's own text and offset.
TEST_F(FormsTest, APatternThatDoesNotCompileIsRefusedWithAMessage) {
    use_schema(pattern_schema);
    DemoSection patterns("pat");
    auto add = [&](const std::string &mode, const std::string &host, const std::string &user) {
        CGIMap form;
        form["section"] = "pat";
        form["subsection"] = "deny";
        form["action"] = "add";
        form["F0"] = mode;
        form["F1"] = host;
        form["F2"] = user;
        form["F3"] = "";
        return patterns.interface_action(form, nullptr);
    };
    // A reference to the live list, so later checks see each add.
    const std::list<Item> &entries = patterns.subsection_get("deny")->items;
    EXPECT_EQ(add("0", "(", ""),
              (std::vector<std::string>{
                  "Host must be a regular expression (missing closing parenthesis at offset 1)"}));
    EXPECT_TRUE(entries.empty());
    int updates = patterns.updates;
    // In mode 0 the user name is compared as written; in mode 1 it is a pattern.
    EXPECT_TRUE(add("0", "^ads\\.", "CORP\\user").empty());
    // The same user text that mode 0 accepts as written is refused in mode 1, with one message and
    // no new entry or update.
    EXPECT_EQ(add("1", "", "CORP\\user").size(), 1u);
    EXPECT_EQ(entries.size(), 1u);
    EXPECT_EQ(patterns.updates, updates + 1);
}

// Reads every global field type from one form; while any field is invalid, the whole form is
// refused.
TEST_F(FormsTest, GlobalSettingsFormReadsEveryType) {
    // Keeps the address, so a later check can show that applying the form changes fields in place.
    Field *retries = &section->field_get(DEMO_RETRIES);
    CGIMap form;
    form["section"] = "demo";
    form["action"] = "global";
    form["F0"] = "false";
    form["F1"] = "12x";
    form["F2"] = "2M";
    form["F3"] = "8";
    form["F3_2"] = "24";
    form["F4"] = "Allow";  // names are exact
    form["F8"] = "0.75";
    form["F9"] = "log";
    form["F9_2"] = "nothing";
    form["F11"] = "only";
    // Messages come in field order. F2 2M, F8 0.75 and F11 only pass, yet nothing is stored while
    // any field fails, as the unchanged Retries and Enabled show.
    EXPECT_EQ(section->interface_action(form, nullptr),
              (std::vector<std::string>{
                  "Retries must be an integer",
                  "Hours must be a couple of integers between 0 and 23 inclusive",
                  "Action must be a string among these values : allow,deny,log",
                  "Span must be a couple of strings among these values : allow,deny,log"}));
    EXPECT_EQ(retries->value, 3);
    EXPECT_EQ(section->field_get(DEMO_ENABLED).value, 1);

    form["F1"] = "12";
    form["F3_2"] = "23";
    form["F4"] = "allow";
    form["F5_log"] = "on";
    form["F5_allow"] = "on";
    form["F9_2"] = "deny";
    form["F10"] = "999";  // no F10_active: switched off, value kept
    ASSERT_TRUE(section->interface_action(form, nullptr).empty());
    EXPECT_EQ(retries, &section->field_get(DEMO_RETRIES));  // global fields never move
    EXPECT_EQ(retries->value, 12);
    EXPECT_EQ(section->field_get(DEMO_ENABLED).value, 0);
    // 2M is a file size: 2 × 1024 × 1024 = 2097152.
    EXPECT_EQ(section->field_get(DEMO_MAXSIZE).uvalue, 2097152u);
    // A pair is stored as its two values joined by a comma.
    EXPECT_EQ(section->field_get(DEMO_HOURS).text, "8,23");
    // A choice stores its value's position in allow,deny,log, so allow is 0.
    EXPECT_EQ(section->field_get(DEMO_ACTION).value, 0);
    EXPECT_EQ(section->field_get(DEMO_LOGGING).text, "allow,log");
    // A checklist stores the ticked names as text in value-list order, plus a mask with bit n set
    // for value n: allow is bit 0 and log is bit 2, so 1 + 4 = 5.
    EXPECT_EQ(section->field_get(DEMO_LOGGING).value, 5);
    // Each half of a pair choice stores a position: log is 2 and deny is 1.
    EXPECT_EQ(section->field_get(DEMO_SPAN).value, 2);
    EXPECT_EQ(section->field_get(DEMO_SPAN).value2, 1);
    EXPECT_FALSE(section->field_get(DEMO_LIMIT).active);
    // While switched off, Limit keeps 100 rather than the submitted 999.
    EXPECT_EQ(section->field_get(DEMO_LIMIT).uvalue, 100u);
    EXPECT_EQ(section->field_get(DEMO_SECRET).text, "s3cret");  // empty password input keeps it
    // A field with no input on the form keeps its value across the submission.
    EXPECT_EQ(section->field_get(DEMO_HIDDEN).text, "keep");

    // Nothing ticked: empty text and mask; a new password replaces the old.
    form.erase("F5_log");
    form.erase("F5_allow");
    form["F6"] = "n3w";
    form["F10_active"] = "on";
    ASSERT_TRUE(section->interface_action(form, nullptr).empty());
    // With no box ticked, both the text and the mask are empty.
    EXPECT_EQ(section->field_get(DEMO_LOGGING).text, "");
    EXPECT_EQ(section->field_get(DEMO_LOGGING).value, 0);
    EXPECT_EQ(section->field_get(DEMO_SECRET).text, "n3w");
    EXPECT_TRUE(section->field_get(DEMO_LIMIT).active);
    EXPECT_EQ(section->field_get(DEMO_LIMIT).uvalue, 999u);

    // A secret is emptied only by its "clear" box, and never with a new value.
    form["F6_clear"] = "on";
    // A new value together with clear is refused as a whole, leaving the secret as it was.
    EXPECT_EQ(section->interface_action(form, nullptr),
              std::vector<std::string>{"Secret takes a new value or \"clear\", not both"});
    EXPECT_EQ(section->field_get(DEMO_SECRET).text, "n3w");
    form["F6"] = "";
    ASSERT_TRUE(section->interface_action(form, nullptr).empty());
    EXPECT_EQ(section->field_get(DEMO_SECRET).text, "");

    Filebuf row;
    // display_enabled writes one row of on and off radios named after the section; Enabled was set
    // to false above, so off is checked.
    section->display_enabled(row);
    EXPECT_EQ(row.view(),
              "<tr><td>Demo filter</td><td><input type=\"radio\" name=\"demo\" value=\"on\" "
              "></td><td><input type=\"radio\" name=\"demo\" value=\"off\" checked></td></tr>");
}

// What the configuration file could not carry, or a NUL that would cut the
// value short when it is saved, is refused with a message.
TEST_F(FormsTest, ControlBytesAndTextThatIsNotUtf8AreRefused) {
    // Every case edits this one entry, so the comment still reading keep shows that each refusal
    // left it alone.
    ASSERT_TRUE(section->interface_action(entry_form("keep"), nullptr).empty());
    int id = id_of(0);
    struct Case {
        std::string comment, note, message;
    };
    // The std::string constructor with a length keeps the embedded NUL, which a plain literal
    // would end at.
    const std::vector<Case> cases = {
        {std::string("cut\0short", 9), "", "Comment cannot hold control characters"},
        {"bell\a", "", "Comment cannot hold control characters"},
        {"two\nlines", "", "Comment cannot hold control characters"},
        {"del\x7f", "", "Comment cannot hold control characters"},
        {"latin1 \xe9t\xe9", "", "Comment must be text in UTF-8"},
        {"overlong \xc0\xaf", "", "Comment must be text in UTF-8"},
        {"surrogate \xed\xa0\x80", "", "Comment must be text in UTF-8"},
        {"not a character \xef\xbf\xbe", "", "Comment must be text in UTF-8"},
        {"fine", "one\r\ntwo\x0c", "Note cannot hold control characters"},
    };
    for (const Case &bad : cases) {
        CGIMap form = entry_form(bad.comment);
        form["action"] = "edit";
        form["id"] = std::to_string(id);
        // F4 is the multi-line Note. In the last case it carries a form feed, which is refused
        // even though line breaks are accepted there.
        form["F4"] = bad.note;
        EXPECT_EQ(section->interface_action(form, nullptr), std::vector<std::string>{bad.message})
            << bad.comment;
        EXPECT_EQ(section->item_get(id).field_get(RULE_COMMENT).text, "keep");
    }
    // Tabs, line breaks in a multi-line field and any UTF-8 text are fine.
    CGIMap good = entry_form("tab\there, caf\xc3\xa9 \xf0\x9f\x99\x82");
    good["action"] = "edit";
    good["id"] = std::to_string(id);
    good["F4"] = "one\r\n\ttwo";
    // A tab in a single-line field, multi-byte UTF-8 and a tab after CRLF in Note are accepted;
    // the CRLF is again stored as LF.
    ASSERT_TRUE(section->interface_action(good, nullptr).empty());
    EXPECT_EQ(section->item_get(id).field_get(RULE_NOTE).text, "one\n\ttwo");
}

// A search never answers for a secret's value: it would give it away.
TEST_F(FormsTest, SearchNeverTestsSecretValues) {
    // A free-standing item built from the allow template, so match can be called directly: the
    // first argument tests field names and the second field values, and either may be null.
    Item item(*section->subsection_get("allow"));
    item.fields[RULE_COMMENT].text = "hunter2";
    auto value_is = [](const std::string &text) {
        return [text](const std::string &value) { return value == text; };
    };
    EXPECT_TRUE(item.match(nullptr, value_is("hunter2")));
    // Once the field is secret, value tests never match it, even alongside a matching name.
    item.fields[RULE_COMMENT].secret = true;
    EXPECT_FALSE(item.match(nullptr, value_is("hunter2")));
    EXPECT_FALSE(
        item.match([](const std::string &name) { return name == "comment"; }, value_is("hunter2")));
    // Its name alone may still be searched.
    EXPECT_TRUE(item.match([](const std::string &name) { return name == "comment"; }, nullptr));
}

// Saves what the forms entered, prints it and parses it again, then loads it into a fresh section
// and compares.
TEST_F(FormsTest, WhatTheFormsSaveLoadsAgain) {
    CGIMap globals;
    globals["action"] = "global";
    // Spellings such as TRUE and 10 kbit are accepted on input; the round trip checks that what
    // they store loads back the same.
    globals["F0"] = "TRUE";
    globals["F2"] = "10 kbit";
    globals["F3"] = "1";
    globals["F3_2"] = "2";
    globals["F4"] = "log";
    globals["F5_deny"] = "on";
    globals["F9"] = "allow";
    globals["F9_2"] = "log";
    globals["F11"] = "only";
    ASSERT_TRUE(section->interface_action(globals, nullptr).empty());
    CGIMap entry = entry_form("a & b < c", "1.2.3.4-1.2.3.9,10.0.0.1");
    entry["F4"] = "multi\r\nline";
    ASSERT_TRUE(section->interface_action(entry, nullptr).empty());
    CGIMap second = entry_form("second");
    second["subsection"] = "deny";
    ASSERT_TRUE(section->interface_action(second, nullptr).empty());

    tinyxml2::XMLDocument config;
    parse_into(config, "<quillvane/>");
    // save adds the section into an otherwise empty document.
    section->save(config);
    tinyxml2::XMLPrinter printer;
    config.Print(&printer);
    tinyxml2::XMLDocument reread;
    // Printing and parsing again checks that &, < and the line break survive as file text, not
    // just in the tree held in memory.
    parse_into(reread, printer.CStr());
    DemoSection copy;
    copy.load(reread, 1);
    // Compares each global by its stored text and names the field on failure.
    for (size_t i = 0; i < copy.global.size(); i++)
        EXPECT_EQ(copy.global[i].text, section->global[i].text) << copy.global[i].name;
    // Only deny was ticked, at position 1, so the mask is 1 << 1 = 2.
    EXPECT_EQ(copy.field_get(DEMO_LOGGING).value, 2);
    ASSERT_EQ(copy.subsection_get("allow")->items.size(), 1u);
    const Item &item = copy.subsection_get("allow")->items.front();
    EXPECT_EQ(item.field_get(RULE_COMMENT).text, "a & b < c");
    EXPECT_EQ(item.field_get(RULE_NOTE).text, "multi\nline");
    EXPECT_EQ(copy.subsection_get("deny")->items.size(), 1u);
}

TEST_F(FormsTest, ItemDisplayHidesSecretsAndSkipsSwitchedOffFields) {
    // A user template with a plain name, a secret password and an optional note whose default x is
    // not switched on; the section has no global fields.
    use_schema(R"(<section><acl><comment>c</comment><desc>d</desc><global/>
      <template><user>
        <name n="0"><comment>Name</comment><value/><type>STRING</type><desc/></name>
        <password n="1"><comment>Password</comment><value/><type>STRING</type><desc/><secret>true</secret></password>
        <note n="2"><comment>Note</comment><value>x</value><type>STRING</type><desc/><optional>true</optional></note>
      </user></template>
      <subsection><users><comment>Users</comment><template>user</template><desc>d</desc></users></subsection>
      </acl></section>)");
    DemoSection acl("acl");
    CGIMap form;
    form["subsection"] = "users";
    form["action"] = "add";
    form["F0"] = "bob";
    form["F1"] = "hunter2";
    // The form has no F2, so the optional note stays off.
    ASSERT_TRUE(acl.interface_action(form, nullptr).empty());
    Filebuf view;
    acl.subsection_get("users")->items.front().display(view, false);
    // A secret shows as [hidden] and a switched-off field has no row. This view has no up link,
    // though it does offer clone.
    EXPECT_TRUE(contains(view, "<td width=\"20%\">Password</td><td>[hidden]</td>"));
    EXPECT_FALSE(contains(view, "hunter2"));
    EXPECT_FALSE(contains(view, "Note"));
    EXPECT_FALSE(contains(view, "direction=up"));
    // Long words of the view are broken at the General line length.
    string_to_html_set_linelength(2);
    view.Resize(0);
    acl.subsection_get("users")->items.front().display(view, false);
    string_to_html_set_linelength(0);
    EXPECT_TRUE(contains(view, "<td>bo<br>b</td>"));
    EXPECT_TRUE(contains(view, "action=clone"));
    Filebuf page;
    acl.interface(page, CGIMap(), nullptr, {});
    EXPECT_FALSE(contains(page, "hunter2"));

    // A secret the program only verifies is stored as a crypt(3) hash.
    acl.subsection_get("users")->fields[1].hashed = true;
    form["F1"] = "correct horse";
    ASSERT_TRUE(acl.interface_action(form, nullptr).empty());
    const std::string &stored = acl.subsection_get("users")->items.back().field_get(1).text;
    ASSERT_EQ(stored[0], '$');
    struct crypt_data data = {};
    // crypt_r hashes the password again with the stored hash as its setting, and equal output
    // shows they match; crypt_data must be zeroed before its first use.
    EXPECT_STREQ(crypt_r("correct horse", stored.c_str(), &data), stored.c_str());
    EXPECT_EQ(stored.find("correct"), std::string::npos);
    // page was rendered earlier for this section, which has no global fields, so no global form
    // was written.
    EXPECT_FALSE(contains(page, "value=\"global\""));  // no global fields: no form
}

}  // namespace

namespace {

// Request threads walk the entries under the read lock while the interface
// edits them under the write lock; entry ids stay unique across threads.
TEST_F(FormsTest, ReadersAndEditorsShareTheSection) {
    std::atomic<bool> done{false};
    std::atomic<int> walks{0};
    // Each reader holds the read lock for a whole walk, and checks that every comment it meets is
    // whole, four letters long.
    auto reader = [&] {
        // Bounded by 100000 rounds or the done flag, whichever comes first.
        for (int round = 0; round < 100000 && !done; round++) {
            SectionReadLock lock(*section);
            size_t seen = 0;
            for (const Item &item : section->subsection_get("allow")->items)
                seen += item.field_get(RULE_COMMENT).text.size();
            EXPECT_EQ(seen % 4, 0u);  // every comment has four letters
            walks++;
        }
    };
    std::thread first(reader), second(reader);
    std::set<int> ids;
    // Each round adds an entry, clones the first entry and deletes the original, which now sits at
    // position 1, so the list grows by one per round and 50 rounds leave 50 entries.
    for (int round = 0; round < 50; round++) {
        ASSERT_TRUE(section->interface_action(entry_form("abcd"), nullptr).empty());
        // Adds go to the end of the list, so back() is the new entry.
        ids.insert(section->subsection_get("allow")->items.back().id_get());
        ASSERT_TRUE(act("clone", id_of(0)).empty());
        ids.insert(id_of(0));  // the clone, before its original
        ASSERT_TRUE(act("delete", id_of(1)).empty());
    }
    // On a loaded machine the readers may not have run yet: let them walk
    // at least once before they are stopped.
    for (int wait = 0; wait < 1000 && walks == 0; wait++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    done = true;
    first.join();
    second.join();
    // Each round makes two new ids, 100 in all, and the set reaches that size only if no id
    // repeats.
    EXPECT_EQ(ids.size(), 100u);
    EXPECT_EQ(comments().size(), 50u);
    EXPECT_GT(walks.load(), 0);
}

}  // namespace
