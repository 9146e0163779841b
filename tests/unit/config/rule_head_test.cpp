// The rule head: binding from the positions an entry gives, and the
// enabled-plus-profiles test every rule starts with.
#include "config/rule_head.h"

#include <gtest/gtest.h>

#include "support/section_schema.h"

namespace {

class RuleHeadTest : public SchemaFixture {
  protected:
    // An entry of the demo "allow" list; its "names" list stands in for
    // whichever profile list a test binds it to.
    Item entry(bool enabled, const std::string &comment, const std::string &names) {
        DemoSection section;
        Item item(*section.subsection_get("allow"));
        item.fields[RULE_ENABLED].value = enabled ? 1 : 0;
        item.fields[RULE_COMMENT].text = comment;
        item.fields[RULE_NAMES].list.parse(names);
        return item;
    }
};

TEST_F(RuleHeadTest, BindsTheGivenPositionsAndLeavesAbsentFieldsEmpty) {
    Item item = entry(true, "office hours", "staff,!guest");
    RuleHead head(item, {.enabled = RULE_ENABLED, .comment = RULE_COMMENT, .profiles = RULE_NAMES});
    EXPECT_TRUE(head.enabled);
    EXPECT_EQ(head.comment, "office hours");
    EXPECT_EQ(head.profiles.join(), "staff,!guest");
    EXPECT_TRUE(head.ldapprofiles.empty());

    RuleHead bare(item, {.enabled = RULE_ENABLED});
    EXPECT_TRUE(bare.comment.empty());
    EXPECT_TRUE(bare.profiles.empty());
}

TEST_F(RuleHeadTest, AppliesWhenEnabledAndBothListsFit) {
    const StringList none, staff("staff"), guest("guest");
    struct {
        bool enabled;
        const char *names;
        bool names_are_ldap;  // bind "names" as ldapprofiles instead of profiles
        const StringList &have_ldap;
        const StringList &have;
        bool applies;
    } cases[] = {
        {true, "", false, none, none, true},  // no list: every request
        {false, "", false, none, none, false},
        {true, "staff", false, none, staff, true},
        {true, "staff", false, none, guest, false},
        {true, "staff", false, none, none, false},  // a request without profiles
        {true, "!guest", false, none, staff, true},
        {true, "!guest", false, none, guest, false},
        {true, "staff", false, staff, none, false},  // the lists are not mixed up
        {true, "staff", true, staff, none, true},    // no "profiles" list: fits
        {true, "staff", true, none, staff, false},
        {false, "staff", true, staff, none, false},
    };
    for (const auto &c : cases) {
        Item item = entry(c.enabled, "", c.names);
        RuleHead::Positions at{.enabled = RULE_ENABLED};
        (c.names_are_ldap ? at.ldapprofiles : at.profiles) = RULE_NAMES;
        RuleHead head(item, at);
        EXPECT_EQ(head.applies_to(c.have_ldap, c.have), c.applies)
            << c.names << (c.names_are_ldap ? " (ldap)" : "") << " enabled=" << c.enabled;
    }
}

}  // namespace
