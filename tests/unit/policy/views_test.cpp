// Diagnostic views: what each page shows, escaped, with secrets hidden.
#include "policy/views.h"

#include <gtest/gtest.h>

#include "http/connection_t.h"
#include "http/dirlist.h"
#include "policy/templates.h"
#include "support/policy_fixture.h"
#include "util/filebuf.h"

namespace {

// Fixture that owns a template section and points the global template_section at it, nulling the
// global before the section is freed.
class ViewsTest : public PolicyFixture {
  protected:
    void SetUp() override {
        PolicyFixture::SetUp();
        templates = std::make_unique<TemplateSection>();
        template_section = templates.get();
    }
    void TearDown() override {
        template_section = nullptr;
        PolicyFixture::TearDown();
    }
    std::unique_ptr<TemplateSection> templates;
};

TEST_F(ViewsTest, TheDirectoryListingEscapesNamesAndOffersTheGatewaysActions) {
    auto c = connection(get_request("ftp://ftp.example/pub/"), true);
    DirList entries;
    // struct tm counts years from 1900, so tm_year 120 is the year 2020.
    struct tm when {};
    when.tm_year = 120;
    when.tm_mday = 1;
    dir_list_add(entries, 0, 0644, "u", "g", 2048, when, "<script>x</script>.txt");
    dir_list_add(entries, 1, 0755, "u", "g", 0, when, "sub dir");
    show_dirlist(c.get(), entries);
    std::string page = written();
    // The heading shows port 21 even though the request URL has no port.
    EXPECT_NE(page.find("Directory listing for ftp://ftp.example:21/pub/"), std::string::npos);
    EXPECT_EQ(page.find("<script>x"), std::string::npos) << page;
    EXPECT_NE(page.find("&lt;script&gt;x&lt;/script&gt;.txt"), std::string::npos);
    EXPECT_NE(page.find(">DIR<"), std::string::npos);
    EXPECT_NE(page.find("name=\"filename\""), std::string::npos);
    // Each action the listing offers is expected as a value="..." attribute.
    for (const char *action : {"delete", "rename", "mkdir", "rmdir", "rematch", "raw"})
        EXPECT_NE(page.find(std::string("value=\"") + action + "\""), std::string::npos) << action;
    // The sort link's ampersand is HTML-escaped as &amp;.
    EXPECT_NE(page.find("?order=ascending&amp;field=size"), std::string::npos);
}

TEST_F(ViewsTest, TheHtmlTreeIndentsChildrenAndQuotesText) {
    auto c = connection(get_request("http://h.example/"), true);
    Filebuf body;
    body.Add(std::string("<html><body><p class=\"a\">one <b>two</b></p><br><i>&lt;x</i></body>"));
    show_htmltree(c.get(), body);
    std::string page = written();
    struct Case {
        const char *cell;
        int depth;
    };
    // The loose tree of the HTML stream: a closing tag makes its element and
    // what follows it children of the node before it.
    const Case cases[] = {{"html ", 0}, {"body ", 1}, {"p class=&quot;a&quot; ", 2},
                          {"\"one", 2}, {"b ", 3},    {"\"two\"", 3},
                          {"br ", 1},   {"i ", 2},    {"\"&amp;lt;x\"", 2}};
    // Each cell's indent is 36 times its depth, e.g. depth 3 gives width="144".
    for (const Case &item : cases) {
        std::string cell =
            "<td width=\"" + std::to_string(36 * item.depth) + "\"></td><td>" + item.cell;
        EXPECT_NE(page.find(cell), std::string::npos) << cell;
    }
}

TEST_F(ViewsTest, VariablesHideCredentialsAndCookies) {
    auto c = connection(get_request("http://h.example/"), true);
    c->req.variables["CLIENT[cookie]"] = "session=s3cr3t";
    c->req.variables["CLIENT[authorization]"] = "Basic dXNlcg==";
    c->req.variables["CLIENT[user-agent]"] = "<b>agent</b>";
    show_variables(c.get());
    std::string page = written();
    // The cookie and the credentials must not appear in the page, while the user agent appears
    // escaped and a [hidden] marker appears.
    EXPECT_EQ(page.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(page.find("dXNlcg"), std::string::npos);
    EXPECT_NE(page.find("&lt;b&gt;agent&lt;/b&gt;"), std::string::npos);
    EXPECT_NE(page.find("[hidden]"), std::string::npos);
}

TEST_F(ViewsTest, LimitsWithoutALimitShowTheWholeRange) {
    auto c = connection(get_request("http://h.example/"), true);
    limits_show(c.get());
    std::string page = written();
    // With no limit configured, the page still names the host and path, and it shows a download
    // limit whose range reaches gigabytes.
    EXPECT_NE(page.find("Transfer limits for h.example/"), std::string::npos);
    EXPECT_NE(page.find("Download limit"), std::string::npos);
    EXPECT_NE(page.find("GB"), std::string::npos) << page.substr(page.size() - 600);
}

}  // namespace
