// URL filter decisions in both orders, and what a block sends and logs.
#include "policy/urlfilter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "config/fields/url_filtering.h"
#include "http/processors.h"
#include "policy/templates.h"
#include "support/policy_fixture.h"
#include "util/cgimap.h"
#include "util/multimatch.h"

namespace {

// Fixture that points the global template_section and filter_section at sections it owns and, in
// TearDown, removes the filter's stage and nulls both globals before the sections are freed.
class UrlFilterTest : public PolicyFixture {
  protected:
    void SetUp() override {
        PolicyFixture::SetUp();
        templates = std::make_unique<TemplateSection>();
        filter = std::make_unique<FilterSection>();
        template_section = templates.get();
        filter_section = filter.get();
    }
    void TearDown() override {
        processors.Remove(stage_function<filter_reqcheck>);
        template_section = nullptr;
        filter_section = nullptr;
        PolicyFixture::TearDown();
    }
    std::string item(const std::string &list, const std::map<std::string, std::string> &values) {
        return entry(*filter, list, values);
    }
    // Unlike the blacklist, the filter needs no separate load: the entries' patterns decide as
    // soon as this returns.
    void configure(bool allowfirst, const std::string &entries, const std::string &page = "",
                   bool enabled = true) {
        load(*filter, std::string("<url-filtering><enabled>") + (enabled ? "true" : "false") +
                          "</enabled><allowfirst>" + (allowfirst ? "true" : "false") +
                          "</allowfirst><template>" + page + "</template>" + entries +
                          "</url-filtering>");
    }
    // "pass", "global" or the comment of the deciding entry.
    std::string decide(const std::string &url, std::vector<std::string> profiles = {},
                       int bypass = 0) {
        auto c = connection(get_request(url));
        c->req.profiles.items = std::move(profiles);
        c->req.bypass = bypass;
        std::string decision;
        // decide reports its result through the callback. Null means pass, and a decided record
        // without a source is the global policy rather than an entry.
        filter->decide(c.get(), [&decision](const Filter *decided) {
            if (!decided)
                decision = "pass";
            else
                decision = decided->source ? decided->comment : "global";
        });
        return decision;
    }

    std::unique_ptr<TemplateSection> templates;
    std::unique_ptr<FilterSection> filter;
};

// Deny list first: a matching allow entry overrides a matching deny entry, and a request that
// matches neither passes. Host and file patterns are regular expressions.
TEST_F(UrlFilterTest, DenyListFirst) {
    configure(
        false,
        item("allow", {{"comment", "docs"}, {"host", "example\\.com$"}, {"file", "^/docs/"}}) +
            item("deny", {{"comment", "example"}, {"host", "example\\.com$"}}) +
            item("deny", {{"comment", "staff only"}, {"profiles", "guest"}, {"host", "intranet"}}) +
            item("deny", {{"comment", "off"}, {"enabled", "false"}, {"host", "."}}));
    // Both the host and the file of the docs allow entry match, so it overrides the "example"
    // deny.
    EXPECT_EQ(decide("http://www.example.com/docs/a.html"), "pass");
    EXPECT_EQ(decide("http://www.example.com/"), "example");
    // An upper-case host still matches, so host matching ignores case.
    EXPECT_EQ(decide("http://WWW.EXAMPLE.COM/other"), "example");
    // The docs allow entry also needs its host pattern, but no deny entry matches other.org
    // either, so the request passes.
    EXPECT_EQ(decide("http://other.org/docs/"), "pass");
    EXPECT_EQ(decide("http://intranet/"), "pass");  // the entry wants a profile
    EXPECT_EQ(decide("http://intranet/", {"guest"}), "staff only");
    // The bypass bit skips the filter entirely.
    EXPECT_EQ(decide("http://www.example.com/", {}, BYPASS_URLFILTER), "pass");

    configure(false, item("deny", {{"comment", "all"}}), "", false);
    EXPECT_EQ(decide("http://www.example.com/"), "pass");  // the filter is off
}

// Allow list first: a request that matches no entry gets the global policy, and an allow match
// passes unless a deny entry also matches.
TEST_F(UrlFilterTest, AllowListFirst) {
    configure(true, "");
    EXPECT_EQ(decide("http://anything/"), "global");

    configure(true, item("allow", {{"comment", "org"}, {"host", "\\.org$"}}) +
                        item("deny", {{"comment", "bad path"}, {"file", "bad"}}));
    EXPECT_EQ(decide("http://good.org/fine"), "pass");
    // good.org matches the allow entry, but /bad matches the file pattern of a deny entry, and the
    // deny wins in this order.
    EXPECT_EQ(decide("http://good.org/bad"), "bad path");
    EXPECT_EQ(decide("http://good.com/fine"), "global");
}

// The addresses field is a range; its ends are written out in full.
TEST_F(UrlFilterTest, AddressRanges) {
    configure(false,
              item("deny", {{"comment", "loopback"}, {"addresses", "127.0.0.0-127.255.255.255"}}));
    EXPECT_EQ(decide("http://127.0.0.1/"), "loopback");
    EXPECT_EQ(decide("http://10.1.2.3/"), "pass");
    // A host that does not resolve counts as matching the entry.
    EXPECT_EQ(decide("http://no-such-host.invalid/"), "loopback");
    // Offline requests skip the address test.
    auto c = connection(get_request("http://10.1.2.3/"));
    c->req.flags |= FLAG_OFFLINE;
    filter->decide(c.get(), [](const Filter *decided) { EXPECT_NE(decided, nullptr); });
}

TEST_F(UrlFilterTest, BlockSendsThePageWith200AndLogs403) {
    configure(false,
              item("deny", {{"comment", "own"}, {"host", "own"}, {"template", "noaccess"}}) +
                  item("deny", {{"comment", "any"}, {"host", "."}}),
              "");
    auto c = connection(get_request("http://www.example.com/<b>x</b>"), true);
    c->req.variables["URL"] = "http://www.example.com/<b>x</b>";
    c->req.variables["REASON"] = "stale";
    EXPECT_EQ(processors.Execute(STAGE_REQCHECK, c.get(), nullptr), 1);
    std::string out = written();
    EXPECT_EQ(out.rfind("HTTP/1.1 200 ", 0), 0u) << out;
    EXPECT_NE(out.find("X-Template: blocked\r\n"), std::string::npos);
    EXPECT_NE(out.find("http://www.example.com/&lt;b&gt;x&lt;/b&gt; is blocked"),
              std::string::npos);
    EXPECT_EQ(c->req.variables["FILTER"], "URL Filter");
    EXPECT_EQ(c->req.variables.count("REASON"), 0u);
    EXPECT_EQ(c->log.status, 403);
    EXPECT_EQ(c->log.cache_code, CACHECODE_TCP_DENIED);
    EXPECT_EQ(c->log.peer_code, PEERCODE_DIRECT);
    EXPECT_EQ(c->log.peer, "quillvane");
    EXPECT_EQ(c->log.filter, "url-filter");

    // The entry's template, then the section's.
    c = connection(get_request("http://own.example/"), true);
    EXPECT_EQ(filter->check_and_block(c.get()), Verdict::Answered);
    EXPECT_NE(written().find("X-Template: noaccess\r\n"), std::string::npos);
    // With the allow list first and no entries, the global policy blocks using the section's
    // template.
    configure(true, "", "nofile");
    c = connection(get_request("http://x/"), true);
    EXPECT_EQ(filter->check_and_block(c.get()), Verdict::Answered);
    EXPECT_NE(written().find("X-Template: nofile\r\n"), std::string::npos);

    // The web interface is never filtered.
    c = connection(get_request("http://quillvane.invalid/"), true);
    EXPECT_EQ(filter_reqcheck(c.get(), nullptr), Verdict::Continue);
    EXPECT_EQ(written(), "");
}

// check_show writes a page naming what decided. "Global Policy" means no entry matched in
// allow-first order, "None" means an allow entry matched and no deny followed, and otherwise the
// deciding entry's comment is shown.
TEST_F(UrlFilterTest, FilterCommandShowsTheDecidingEntry) {
    configure(true, item("allow", {{"comment", "org sites"}, {"host", "\\.org$"}}) +
                        item("deny", {{"comment", "bad path"}, {"file", "bad"}}));
    struct Case {
        const char *url;
        const char *shown;
    } cases[] = {
        {"http://x.com/", "Global Policy"},
        {"http://x.org/fine", "None"},
        {"http://x.org/bad", "bad path"},
    };
    for (const Case &item : cases) {
        auto c = connection(get_request(item.url), true);
        filter->check_show(c.get());
        std::string out = written();
        EXPECT_EQ(out.rfind("HTTP/1.1 200 ", 0), 0u) << out;
        EXPECT_NE(out.find("URL filter match for "), std::string::npos);
        EXPECT_NE(out.find(item.shown), std::string::npos) << item.url;
    }
}

// The same entries with their patterns matched in one pass and one by one
// decide every request alike, in both orders.
TEST_F(UrlFilterTest, OnePassPicksTheEntryThePlainScanPicks) {
    struct Rule {
        // profiles and addresses default to empty strings and enabled to true, so the table only
        // spells out what differs.
        const char *list, *comment, *host, *file, *profiles = "", *addresses = "";
        bool enabled = true;
    };
    // The table mixes disabled and profile-limited entries, an address range and two patterns that
    // only PCRE2 can compile, and it keeps deny entries in an order where several can match one
    // request.
    const Rule rules[] = {
        {"allow", "docs", "example\\.com$", "^/docs/"},
        {"allow", "guest pages", "", "\\.html$", "guest"},
        {"allow", "off", ".", "", "", "", false},
        {"allow", "doubled", "(w)\\1", ""},  // a back-reference: PCRE2 only
        {"deny", "exe", "", "\\.(exe|msi)$"},
        {"deny", "staff", "intranet", "", "staff"},
        {"deny", "example", "(^|\\.)example\\.com$", ""},
        {"deny", "ads", "^ads\\.", "/banner"},
        {"deny", "loopback", "^127\\.", "", "", "127.0.0.0-127.255.255.255"},
        {"deny", "x before y", "", "/x(?=y)"},  // a look-ahead: PCRE2 only
        {"deny", "any ads", "ads", ""},
        {"deny", "images", "", "\\.gif$"},
        {"deny", "everything staff", "", "", "staff"},
    };
    struct Request {
        const char *url;
        std::vector<std::string> profiles;
    };
    const Request requests[] = {
        {"http://www.example.com/docs/a.html", {}},
        {"http://example.com/setup.exe", {}},
        {"http://EXAMPLE.COM/DOCS/", {}},
        {"http://example.com.evil.org/", {}},
        {"http://intranet/", {}},
        {"http://intranet/", {"staff"}},
        {"http://ads.example.org/banner.gif", {}},
        {"http://ads.example.org/other", {}},
        {"http://badsite.org/p.gif", {}},
        {"http://127.0.0.1/", {}},
        {"http://other.org/xy", {}},
        {"http://other.org/page.html", {"guest"}},
        {"http://other.org/page.html", {"staff"}},
        {"http://wwwx.org/setup.msi", {}},
        {"http://plain.org/", {}},
    };
    // plain=true passes every host and file pattern through the fixture's one_by_one before it
    // becomes an entry, and plain=false uses the patterns unchanged.
    auto entries = [&](bool plain) {
        std::string out;
        for (const Rule &rule : rules) {
            out += item(rule.list, {{"comment", rule.comment},
                                    {"enabled", rule.enabled ? "true" : "false"},
                                    {"host", plain ? one_by_one(rule.host) : rule.host},
                                    {"file", plain ? one_by_one(rule.file) : rule.file},
                                    {"profiles", rule.profiles},
                                    {"addresses", rule.addresses}});
        }
        return out;
    };
    for (bool allowfirst : {false, true}) {
        // Both configurations are decided over the same requests, in the same order, so the index
        // i refers to one request in both vectors.
        std::vector<std::string> one_pass, plain;
        configure(allowfirst, entries(false));
        for (const Request &request : requests)
            one_pass.push_back(decide(request.url, request.profiles));
        configure(allowfirst, entries(true));
        for (const Request &request : requests)
            plain.push_back(decide(request.url, request.profiles));
        for (size_t i = 0; i < std::size(requests); ++i)
            EXPECT_EQ(one_pass[i], plain[i])
                << requests[i].url << (allowfirst ? " allow list first" : " deny list first");
        if (!allowfirst) {
            // A few by hand, so that the table cannot agree on nonsense.
            EXPECT_EQ(one_pass[0], "pass");
            // example.com/setup.exe also matches the "example" host, but "exe" comes earlier in
            // the deny list, so the first matching deny entry decides.
            EXPECT_EQ(one_pass[1], "exe");
            EXPECT_EQ(one_pass[5], "staff");
            // ads.example.org/banner.gif matches "ads", "any ads" and "images"; the earliest,
            // "ads", decides.
            EXPECT_EQ(one_pass[6], "ads");
            EXPECT_EQ(one_pass[9], "loopback");
            EXPECT_EQ(one_pass[10], "x before y");
            EXPECT_EQ(one_pass[14], "pass");
        }
    }
}

// A load that replaces the entries, one that appends, and an edit through
// the forms: each builds its pattern databases while the rules in force
// still decide.
TEST_F(UrlFilterTest, RequestsMeetTheRulesInForceWhileAChangeCompilesItsPatterns) {
    const std::string new_host = "^new\\.while-compiling\\.example$";
    const std::string new_entry = item("deny", {{"comment", "new"}, {"host", new_host}});
    // clear is passed to FilterSection::load: 1 replaces the existing entries, 0 appends to them.
    auto load_entries = [this](const std::string &entries, int clear) {
        tinyxml2::XMLDocument document;
        std::string text = "<quillvane><url-filtering><enabled>true</enabled>" + entries +
                           "</url-filtering></quillvane>";
        ASSERT_EQ(document.Parse(text.c_str()), tinyxml2::XML_SUCCESS);
        filter->load(document, clear);
    };
    // Copies every field of the first deny entry into the form as F0, F1 and so on, then
    // overwrites only the comment and host before submitting the edit; an empty reply is expected.
    auto edit_old_entry = [this, &new_host] {
        const Item &old = filter->subsection_get("deny")->items.front();
        CGIMap form;
        form["section"] = "url-filtering";
        form["subsection"] = "deny";
        form["action"] = "edit";
        form["id"] = std::to_string(old.id_get());
        for (size_t i = 0; i < old.fields.size(); ++i)
            form["F" + std::to_string(i)] = old.fields[i].text;
        form["F" + std::to_string(URLFILTER_ENTRY_COMMENT)] = "new";
        form["F" + std::to_string(URLFILTER_ENTRY_HOST)] = new_host;
        EXPECT_TRUE(filter->interface_action(form, nullptr).empty());
    };
    struct Case {
        const char *change;
        std::function<void()> make;
        const char *old_after;  // what decides the old host once the change is in force
    };
    const Case cases[] = {
        {"load replacing the entries", [&] { load_entries(new_entry, 1); }, "pass"},
        {"load appending an entry", [&] { load_entries(new_entry, 0); }, "old"},
        {"edit through the forms", edit_old_entry, "pass"},
    };
    for (const Case &change : cases) {
        SCOPED_TRACE(change.change);
        // The configuration is rebuilt in every case, so an entry added by the previous case is
        // gone.
        configure(false, item("deny", {{"comment", "old"}, {"host", "^old\\.example$"}}));
        // The change's compiling is held until the requests below have been
        // decided; bounded, so that a change that held the section lock
        // meanwhile fails the expectations instead of hanging.
        std::mutex mutex;
        std::condition_variable changed;
        bool compiling = false, go_on = false;
        // The hook runs when pattern compiling starts. It marks compiling and then blocks the
        // changing thread until go_on is set, for at most 30 seconds.
        multimatch_compile_hook_set([&] {
            std::unique_lock<std::mutex> lock(mutex);
            compiling = true;
            changed.notify_all();
            changed.wait_for(lock, std::chrono::seconds(30), [&] { return go_on; });
        });
        std::thread changer(change.make);
        {
            // Waits until the change has reached its compile step, so the two decisions below fall
            // inside it.
            std::unique_lock<std::mutex> lock(mutex);
            EXPECT_TRUE(
                changed.wait_for(lock, std::chrono::seconds(30), [&] { return compiling; }));
        }
        // While the change is held mid-compile, the old rules still decide both hosts.
        EXPECT_EQ(decide("http://old.example/"), "old");
        EXPECT_EQ(decide("http://new.while-compiling.example/"), "pass");
        {
            // Releases the held compile so the change can finish.
            std::lock_guard<std::mutex> lock(mutex);
            go_on = true;
            changed.notify_all();
        }
        changer.join();
        // Clears the hook so that later compiles, including configure in the next case, are not
        // held.
        multimatch_compile_hook_set(nullptr);
        // Replacing and editing remove the old entry, so the old host passes; appending keeps it,
        // so "old" still decides it.
        EXPECT_EQ(decide("http://old.example/"), change.old_after);
        EXPECT_EQ(decide("http://new.while-compiling.example/"), "new");
    }
}

}  // namespace
