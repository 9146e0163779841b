// MIME filter decisions in both orders, and what a refusal sends and logs.
#include "policy/mimefilter.h"

#include <gtest/gtest.h>

#include "http/response_filters.h"
#include "policy/templates.h"
#include "support/policy_fixture.h"

namespace {

class MimeFilterTest : public PolicyFixture {
  protected:
    void SetUp() override {
        PolicyFixture::SetUp();
        templates = std::make_unique<TemplateSection>();
        mime = std::make_unique<MimeSection>();
        template_section = templates.get();
        mime_section = mime.get();
    }
    void TearDown() override {
        template_section = nullptr;
        mime_section = nullptr;
        PolicyFixture::TearDown();
    }
    std::string item(const std::string &list, const std::map<std::string, std::string> &values) {
        return entry(*mime, list, values);
    }
    void configure(bool allowfirst, const std::string &entries, const std::string &page = "",
                   bool enabled = true) {
        load(*mime, std::string("<mime-filtering><enabled>") + (enabled ? "true" : "false") +
                        "</enabled><allowfirst>" + (allowfirst ? "true" : "false") +
                        "</allowfirst><template>" + page + "</template>" + entries +
                        "</mime-filtering>");
    }
    // A connection for `url` whose response has `type` (none when empty).
    std::unique_ptr<CONNECTION_T> exchange(const std::string &url, const std::string &type,
                                           bool socket = false) {
        auto c = connection(get_request(url), socket);
        std::string header = "HTTP/1.1 200 OK\r\n";
        if (!type.empty()) header += "Content-Type: " + type + "\r\n";
        c->req.response = http_header_parse_response(header + "Content-Length: 5\r\n\r\n");
        EXPECT_NE(c->req.response, nullptr);
        return c;
    }
    // "pass", "global" or the comment of the deciding entry.
    std::string decide(const std::string &url, const std::string &type,
                       std::vector<std::string> profiles = {}, int bypass = 0) {
        auto c = exchange(url, type);
        c->req.profiles.items = std::move(profiles);
        c->req.bypass = bypass;
        std::string decision;
        mime->decide(c.get(), [&decision](const Mime *decided) {
            if (!decided)
                decision = "pass";
            else
                decision = decided->source ? decided->comment : "global";
        });
        return decision;
    }

    std::unique_ptr<TemplateSection> templates;
    std::unique_ptr<MimeSection> mime;
};

TEST_F(MimeFilterTest, AllowPolicyConsultsTheDenyListFirst) {
    configure(false, "");
    EXPECT_EQ(decide("http://a.example/", "video/mp4"), "pass");
    EXPECT_EQ(decide("http://a.example/", ""), "pass");

    configure(
        false,
        item("allow", {{"comment", "tube"}, {"host", "^tube\\.example$"}}) +
            item("deny", {{"comment", "video"}, {"mimetype", "^video/"}}) +
            item("deny", {{"comment", "exe"}, {"file", "\\.exe$"}}) +
            item("deny", {{"comment", "guests"}, {"profiles", "guest"}, {"mimetype", "pdf"}}) +
            item("deny", {{"comment", "off"}, {"enabled", "false"}, {"mimetype", "."}}));
    struct Case {
        const char *url, *type;
        std::vector<std::string> profiles;
        const char *decided;
    } cases[] = {
        {"http://a.example/v", "video/mp4", {}, "video"},
        {"http://a.example/v", "VIDEO/WebM", {}, "video"},   // case is ignored
        {"http://tube.example/v", "video/mp4", {}, "pass"},  // the allow entry wins
        {"http://a.example/page", "text/html; charset=utf-8", {}, "pass"},
        {"http://a.example/setup.exe", "application/octet-stream", {}, "exe"},
        {"http://a.example/setup.exe", "", {}, "exe"},  // no type, no type test
        {"http://a.example/v", "", {}, "pass"},         // no type never matches a type test
        {"http://a.example/d", "application/pdf", {}, "pass"},
        {"http://a.example/d", "application/pdf", {"guest"}, "guests"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(decide(c.url, c.type, c.profiles), c.decided) << c.url << " " << c.type;
    EXPECT_EQ(decide("http://a.example/v", "video/mp4", {}, BYPASS_MIMEFILTER), "pass");

    configure(false, item("deny", {{"comment", "all"}}), "", false);
    EXPECT_EQ(decide("http://a.example/v", "video/mp4"), "pass");  // the filter is off
}

TEST_F(MimeFilterTest, DenyPolicyConsultsTheAllowListFirst) {
    configure(true, "");
    EXPECT_EQ(decide("http://a.example/", "text/html"), "global");
    EXPECT_EQ(decide("http://a.example/", ""), "global");

    configure(true, item("allow", {{"comment", "text"}, {"mimetype", "^text/"}}) +
                        item("deny", {{"comment", "csv"}, {"mimetype", "^text/csv"}}));
    EXPECT_EQ(decide("http://a.example/", "text/html"), "pass");
    EXPECT_EQ(decide("http://a.example/", "text/plain"), "pass");
    EXPECT_EQ(decide("http://a.example/", "text/csv"), "csv");
    EXPECT_EQ(decide("http://a.example/", "image/png"), "global");
    EXPECT_EQ(decide("http://a.example/", ""), "global");
    EXPECT_EQ(decide("http://a.example/", "image/png", {}, BYPASS_MIMEFILTER), "pass");
}

TEST_F(MimeFilterTest, RefusalSendsThePageWith200AndLogs403) {
    configure(false, item("deny", {{"comment", "video"}, {"mimetype", "^video/"}}));
    auto c = exchange("http://a.example/clip", "video/mp4", true);
    c->req.variables["REASON"] = "stale";
    c->req.variables["MIME"] = "stale";
    EXPECT_EQ(mime->check_and_block(c.get()), Verdict::Answered);
    std::string out = written();
    EXPECT_EQ(out.rfind("HTTP/1.1 200 ", 0), 0u) << out;
    EXPECT_NE(out.find("X-Template: blocked\r\n"), std::string::npos) << out;
    EXPECT_EQ(c->req.variables["FILTER"], "MiMe Filter");
    EXPECT_EQ(c->req.variables["MIME"], "video/mp4");
    EXPECT_EQ(c->req.variables["REASON"], "video/mp4");
    EXPECT_EQ(c->log.status, 403);
    EXPECT_EQ(c->log.cache_code, CACHECODE_TCP_DENIED);
    EXPECT_EQ(c->log.peer_code, PEERCODE_DIRECT);
    EXPECT_EQ(c->log.peer, "quillvane");
    EXPECT_EQ(c->log.filter, "mime-filter");
    EXPECT_EQ(c->log.reason, "video/mp4");

    // A passing response sends nothing.
    c = exchange("http://a.example/", "text/html", true);
    EXPECT_EQ(mime->check_and_block(c.get()), Verdict::Continue);
    EXPECT_EQ(written(), "");
}

TEST_F(MimeFilterTest, PageOfTheEntryThenOfTheSectionThenBlocked) {
    struct Case {
        const char *entry_page, *section_page, *sent;
    } cases[] = {
        {"noaccess", "nofile", "noaccess"},
        {"", "nofile", "nofile"},
        {"", "", "blocked"},
    };
    for (const Case &item_case : cases) {
        configure(false, item("deny", {{"mimetype", "video"}, {"template", item_case.entry_page}}),
                  item_case.section_page);
        auto c = exchange("http://a.example/", "video/mp4", true);
        EXPECT_EQ(mime->check_and_block(c.get()), Verdict::Answered);
        EXPECT_NE(written().find(std::string("X-Template: ") + item_case.sent + "\r\n"),
                  std::string::npos)
            << item_case.sent;
    }
    // The global policy uses the section's page; a response without a type
    // is shown as unknown.
    configure(true, "", "nofile");
    auto c = exchange("http://a.example/", "", true);
    EXPECT_EQ(mime->check_and_block(c.get()), Verdict::Answered);
    EXPECT_NE(written().find("X-Template: nofile\r\n"), std::string::npos);
    EXPECT_EQ(c->req.variables["MIME"], "(UNKNOWN)");
    EXPECT_EQ(c->req.variables["REASON"], "(none)");
    EXPECT_EQ(c->log.reason, "(none)");
}

TEST_F(MimeFilterTest, MimeCommandShowsTheDecidingRule) {
    configure(true, item("allow", {{"comment", "text types"}, {"mimetype", "^text/"}}) +
                        item("deny", {{"comment", "csv files"}, {"mimetype", "csv"}}));
    struct Case {
        const char *type, *shown;
    } cases[] = {
        {"image/png", "Global Policy"},
        {"text/html", "None"},
        {"text/csv", "csv files"},
    };
    for (const Case &item_case : cases) {
        auto c = exchange("http://a.example/<x>", item_case.type, true);
        mime->check_show(c.get());
        std::string out = written();
        EXPECT_EQ(out.rfind("HTTP/1.1 200 ", 0), 0u) << out;
        EXPECT_NE(out.find("MIME filter match for a.example/&lt;x&gt;"), std::string::npos);
        EXPECT_NE(out.find(item_case.shown), std::string::npos) << item_case.type;
        EXPECT_EQ(c->log.status, 200);
    }
    // The exchange asks once: the command's page replaces even a response
    // that would pass.
    auto c = exchange("http://a.example/", "text/html", true);
    EXPECT_EQ(mime_filter_response(c.get()), Verdict::Continue);
    EXPECT_EQ(written(), "");
    c->req.url_commands.push_back(URL_COMMAND{"mime", ""});
    EXPECT_EQ(mime_filter_response(c.get()), Verdict::Answered);
    EXPECT_NE(written().find("<td>None</td>"), std::string::npos);
}

// The same entries with their patterns matched in one pass and one by one
// decide every response alike, in both orders.
TEST_F(MimeFilterTest, OnePassPicksTheEntryThePlainScanPicks) {
    struct Rule {
        const char *list, *comment, *host, *file, *mimetype, *profiles = "";
    };
    const Rule rules[] = {
        {"allow", "tube", "^tube\\.example$", "", ""},
        {"allow", "staff video", "", "", "^video/", "staff"},
        {"allow", "doubled", "(o)\\1", "", ""},  // a back-reference: PCRE2 only
        {"deny", "video", "", "", "^video/"},
        {"deny", "exe", "", "\\.(exe|msi)$", ""},
        {"deny", "scripts", "", "", "javascript(?!x)"},  // a look-ahead: PCRE2 only
        {"deny", "pdf from docs", "docs", "", "pdf"},
        {"deny", "any app", "", "", "^application/"},
    };
    struct Response {
        const char *url, *type;
        std::vector<std::string> profiles;
    };
    const Response responses[] = {
        {"http://tube.example/v", "video/mp4", {}},
        {"http://a.example/v", "VIDEO/MP4", {}},
        {"http://a.example/v", "video/mp4", {"staff"}},
        {"http://a.example/setup.exe", "", {}},
        {"http://a.example/x.js", "application/javascript", {}},
        {"http://docs.example/a.pdf", "application/pdf", {}},
        {"http://fine.example/a.pdf", "application/pdf", {}},
        {"http://a.example/", "text/html", {}},
        {"http://a.example/", "", {}},
    };
    auto entries = [&](bool plain) {
        std::string out;
        for (const Rule &rule : rules) {
            auto pattern = [plain](const char *text) { return plain ? one_by_one(text) : text; };
            out += item(rule.list, {{"comment", rule.comment},
                                    {"host", pattern(rule.host)},
                                    {"file", pattern(rule.file)},
                                    {"mimetype", pattern(rule.mimetype)},
                                    {"profiles", rule.profiles}});
        }
        return out;
    };
    for (bool allowfirst : {false, true}) {
        std::vector<std::string> one_pass, plain;
        configure(allowfirst, entries(false));
        for (const Response &r : responses) one_pass.push_back(decide(r.url, r.type, r.profiles));
        configure(allowfirst, entries(true));
        for (const Response &r : responses) plain.push_back(decide(r.url, r.type, r.profiles));
        for (size_t i = 0; i < std::size(responses); ++i)
            EXPECT_EQ(one_pass[i], plain[i]) << responses[i].url << " " << responses[i].type
                                             << (allowfirst ? " allow list first" : "");
        if (!allowfirst) {
            EXPECT_EQ(one_pass[0], "pass");
            EXPECT_EQ(one_pass[1], "video");
            EXPECT_EQ(one_pass[2], "pass");
            EXPECT_EQ(one_pass[3], "exe");
            EXPECT_EQ(one_pass[4], "scripts");
            EXPECT_EQ(one_pass[5], "pdf from docs");
            EXPECT_EQ(one_pass[6], "any app");
            EXPECT_EQ(one_pass[8], "pass");
        }
    }
}

}  // namespace
