// A small schema with one field of every type, shared by the section and
// forms tests, and a section class over it that counts its updates.
#pragma once

#include <gtest/gtest.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <string>

#include "config/section.h"
#include "util/settings.h"

// One section "demo" with twelve global fields numbered 0 to 11, a seven-field "rule" template and
// three subsections built on it. The value of action, logging and span is the name "actions" and
// that of only is "single", matching the two select lists. Flags are spelled in mixed case
// ("TRUE", "True", "no", "false"). secret is marked secret, hidden and the "off" subsection are
// switched off, and limit and ports are optional.
inline const char *const demo_schema = R"(<?xml version="1.0"?>
<section>
 <demo>
  <comment>Demo filter</comment>
  <desc>Blocks demo things</desc>
  <select>
   <actions>
    <allow><comment>Allow it</comment><desc>lets it pass</desc></allow>
    <deny><value>TRUE</value></deny>
    <log/>
   </actions>
   <single><only/></single>
  </select>
  <global>
   <enabled n="0"><comment>Enabled</comment><value>true</value><type>BOOL</type><desc>Switches the filter</desc></enabled>
   <retries n="1"><comment>Retries</comment><value>3</value><type>INT</type><desc/></retries>
   <maxsize n="2"><comment>Max size</comment><value>1M</value><type>FILE_SIZE</type><desc/></maxsize>
   <hours n="3"><comment>Hours</comment><value>0,23</value><type>INT_RANGE</type><desc/></hours>
   <action n="4"><comment>Action</comment><value>actions</value><type>STRING_SELECT_ONE</type><desc/></action>
   <logging n="5"><comment>Logging</comment><value>actions</value><type>STRING_SELECT_MANY</type><desc/></logging>
   <secret n="6"><comment>Secret</comment><value>s3cret</value><type>STRING</type><desc/><secret>true</secret></secret>
   <hidden n="7"><comment>Hidden</comment><value>keep</value><type>STRING</type><desc/><enabled>no</enabled></hidden>
   <ratio n="8"><comment>Ratio</comment><value>0.5</value><type>DOUBLE</type><desc/></ratio>
   <span n="9"><comment>Span</comment><value>actions</value><type>STRING_RANGE</type><desc/></span>
   <limit n="10"><comment>Limit</comment><value>100</value><type>UINT</type><desc/><optional>True</optional></limit>
   <only n="11"><comment>Only</comment><value>single</value><type>STRING_SELECT_ONE</type><desc/></only>
  </global>
  <template>
   <rule>
    <enabled n="0"><comment>Enabled</comment><value>true</value><type>BOOL</type><desc/></enabled>
    <comment n="1"><comment>Comment</comment><value/><type>STRING</type><desc/></comment>
    <hosts n="2"><comment>Hosts</comment><value/><type>IP_RANGE_LIST</type><desc/></hosts>
    <ports n="3"><comment>Ports</comment><value/><type>PORT_RANGE_LIST</type><desc/><optional>true</optional></ports>
    <note n="4"><comment>Note</comment><value/><type>MULTILINE_STRING</type><desc/></note>
    <big n="5"><comment>Big</comment><value>2g</value><type>LONG_FILE_SIZE</type><desc/></big>
    <names n="6"><comment>Names</comment><value/><type>STRING_LIST</type><desc/></names>
   </rule>
  </template>
  <subsection>
   <allow><comment>Allow list</comment><template>rule</template><desc>Entries that allow</desc></allow>
   <deny><comment>Deny list</comment><template>rule</template><desc>Entries that deny</desc></deny>
   <off><comment>Off list</comment><template>rule</template><desc>Not shown</desc><enabled>false</enabled></off>
  </subsection>
 </demo>
</section>
)";

// Pattern fields: a rule pattern, one that is a pattern only in mode 1,
// and a substitution pattern (extended: "#" starts a comment).
inline const char *const pattern_schema = R"(<section><pat><comment>c</comment><desc>d</desc>
  <global><on n="0"><comment>On</comment><value>true</value><type>BOOL</type><desc/></on></global>
  <template><rule>
   <mode n="0"><comment>Mode</comment><value>0</value><type>INT</type><desc/></mode>
   <host n="1"><comment>Host</comment><value/><type>STRING</type><desc/><pattern>rule</pattern></host>
   <user n="2"><comment>User</comment><value/><type>STRING</type><desc/><pattern when="mode=1">rule</pattern></user>
   <change n="3"><comment>Change</comment><value/><type>STRING</type><desc/><pattern>substitution</pattern></change>
  </rule></template>
  <subsection><deny><comment>Deny</comment><template>rule</template><desc>d</desc></deny></subsection>
  </pat></section>)";

// Field positions of the demo section.
enum DemoField {
    // The enumerators follow the n attributes of the global fields in order, so DEMO_RATIO is 8,
    // the field with n="8". A field added to the schema needs an enumerator at the same position.
    DEMO_ENABLED,
    DEMO_RETRIES,
    DEMO_MAXSIZE,
    DEMO_HOURS,
    DEMO_ACTION,
    DEMO_LOGGING,
    DEMO_SECRET,
    DEMO_HIDDEN,
    DEMO_RATIO,
    DEMO_SPAN,
    DEMO_LIMIT,
    DEMO_ONLY
};
enum RuleField {
    // Positions of the rule template's fields, n="0" to n="6", in the same order as the schema.
    RULE_ENABLED,
    RULE_COMMENT,
    RULE_HOSTS,
    RULE_PORTS,
    RULE_NOTE,
    RULE_BIG,
    RULE_NAMES
};

class DemoSection : public Section {
  public:
    // The name defaults to "demo", the schema element this section reads.
    explicit DemoSection(const std::string &name = "demo") : Section(name) {}
    // Only counts calls, so a test can check how often loading or changing the section led to an
    // update.
    void update() override { updates++; }
    int updates = 0;
};

// Parses `text` into `document`, failing the test when it is not XML.
inline void parse_into(tinyxml2::XMLDocument &document, const std::string &text) {
    // A failed ASSERT returns only from this helper, so the calling test goes on unless it checks
    // HasFatalFailure.
    ASSERT_EQ(document.Parse(text.c_str()), tinyxml2::XML_SUCCESS) << document.ErrorStr();
}

// Installs `text` as the schema document for sections built afterwards.
class SchemaFixture : public ::testing::Test {
  protected:
    // Every test starts with the demo schema, and use_schema can swap in another, such as
    // pattern_schema.
    void SetUp() override { use_schema(demo_schema); }
    // Clears the global pointer before the document it points at is freed with the fixture.
    void TearDown() override { sectionxml = nullptr; }
    void use_schema(const std::string &text) {
        // Assigning frees the previous document, and sectionxml is then pointed at the new one
        // before any section is built from it.
        schema = std::make_unique<tinyxml2::XMLDocument>();
        parse_into(*schema, text);
        sectionxml = schema.get();
    }
    std::unique_ptr<tinyxml2::XMLDocument> schema;
};

// Inside a death test: log lines go to standard error, where the test reads them.
inline void log_to_stderr() {
    // Runs in the foreground at the default level. dup2 makes standard output the same file as
    // standard error, so anything written to standard output reaches the stream the death test
    // reads.
    daemonize = 0;
    loglevel = DEFAULT_LOGLEVEL;
    dup2(STDERR_FILENO, STDOUT_FILENO);
}
