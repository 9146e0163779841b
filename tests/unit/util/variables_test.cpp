// TemplateVariables: groups recorded with their source are filled only when
// a page takes every variable or a name of the group is looked up, and then
// hold what filling at once would have given.
#include "util/variables.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

// Filler over name/value pairs that counts its runs.
int fills = 0;
void fill_lines(VARIABLES &map, std::string_view prefix, const void *source) {
    fills++;
    for (const auto &[name, value] : *static_cast<const Lines *>(source))
        map.insert_or_assign(std::string(prefix) + "[" + name + "]", value);
}

class TemplateVariablesTest : public ::testing::Test {
  protected:
    void SetUp() override { fills = 0; }
    TemplateVariables variables;
    Lines client{{"host", "h"}, {"accept", "*/*"}};
};

TEST_F(TemplateVariablesTest, OtherNamesLeaveTheGroupUnfilled) {
    variables.defer("CLIENT", fill_lines, &client);
    variables["IP"] = "10.0.0.1";
    variables.erase("FILTER");
    EXPECT_EQ(variables.count("REASON"), 0u);
    // Names that only start like the group are not in it.
    EXPECT_EQ(variables.count("CLIENTID"), 0u);
    EXPECT_EQ(variables["CLIENT"], "");
    EXPECT_EQ(fills, 0);
    EXPECT_EQ(variables.pending(), 1u);
    EXPECT_EQ(variables.made().count("CLIENT[host]"), 0u);
}

TEST_F(TemplateVariablesTest, EveryAccessToAGroupNameFillsItOnce) {
    struct Case {
        const char *what;
        std::function<void(TemplateVariables &)> access;
    };
    const Case cases[] = {
        {"lookup", [](TemplateVariables &v) { EXPECT_EQ(v["CLIENT[host]"], "h"); }},
        {"missing name", [](TemplateVariables &v) { EXPECT_EQ(v["CLIENT[via]"], ""); }},
        {"count", [](TemplateVariables &v) { EXPECT_EQ(v.count("CLIENT[accept]"), 1u); }},
        {"erase", [](TemplateVariables &v) { v.erase("CLIENT[host]"); }},
        {"all", [](TemplateVariables &v) { EXPECT_EQ(v.all().at("CLIENT[host]"), "h"); }},
        {"empty", [](TemplateVariables &v) { EXPECT_FALSE(v.empty()); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TemplateVariables v;
        fills = 0;
        v.defer("CLIENT", fill_lines, &client);
        c.access(v);
        EXPECT_EQ(fills, 1);
        EXPECT_EQ(v.pending(), 0u);
        EXPECT_EQ(v.made().at("CLIENT[accept]"), "*/*");
        v.all();
        EXPECT_EQ(fills, 1);
    }
}

TEST_F(TemplateVariablesTest, ValuesAreThoseOfFillingAtOnce) {
    // An interim answer and then the final one: the later lines overwrite,
    // lines only the first had stay.
    Lines interim{{"link", "</a>"}, {"x-early", "1"}};
    Lines final_answer{{"link", "</b>"}};
    variables.defer("SERVER", fill_lines, &interim);
    variables.defer("CLIENT", fill_lines, &client);
    variables.defer("SERVER", fill_lines, &final_answer);
    // Recording the group again filled its earlier source alone, which may
    // change from then on.
    EXPECT_EQ(fills, 1);
    EXPECT_EQ(variables.pending(), 2u);
    EXPECT_EQ(variables.made().count("CLIENT[host]"), 0u);
    interim.clear();

    // A value set after the group was recorded wins over the group's line.
    variables["SERVER[link]"] = "set later";
    VARIABLES &all = variables.all();
    EXPECT_EQ(all.at("SERVER[link]"), "set later");
    EXPECT_EQ(all.at("SERVER[x-early]"), "1");
    EXPECT_EQ(all.at("CLIENT[host]"), "h");
    EXPECT_EQ(all.size(), 4u);
}

// The names every request sets behave as map entries: the same answers
// before and after a page took every variable, and nothing of one request
// after clear().
TEST_F(TemplateVariablesTest, EveryNameActsAsAMapEntryUntilCleared) {
    for (bool taken_all : {false, true}) {
        SCOPED_TRACE(taken_all ? "after all()" : "before all()");
        TemplateVariables v;
        v["IP"] = "10.0.0.1";
        v["URL"] = "http://example.org/";
        v["FILTER"] = "f";
        v["TIME"];  // made, empty
        v["USERNAME"] = "alice";
        if (taken_all) EXPECT_EQ(v.all().size(), 5u);
        v.erase("URL");
        v["IP"] += "0";
        EXPECT_EQ(v.count("IP"), 1u);
        EXPECT_EQ(v.count("TIME"), 1u);
        EXPECT_EQ(v.count("URL"), 0u);
        EXPECT_EQ(v["URL"], "");
        EXPECT_EQ(v.all(), (VARIABLES{{"FILTER", "f"},
                                      {"IP", "10.0.0.10"},
                                      {"TIME", ""},
                                      {"URL", ""},
                                      {"USERNAME", "alice"}}));
        // A page's changes to the map are what later lookups see.
        v.all()["HTTP_HOST"] = "h";
        EXPECT_EQ(v["HTTP_HOST"], "h");

        v.defer("CLIENT", fill_lines, &client);
        v.clear();
        EXPECT_TRUE(v.empty());
        EXPECT_EQ(v.pending(), 0u);
        EXPECT_EQ(v.count("IP"), 0u);
        EXPECT_EQ(v["IP"], "");
        v["PORT"] = "3128";
        EXPECT_EQ(v.all(), (VARIABLES{{"IP", ""}, {"PORT", "3128"}}));
    }
}

}  // namespace
