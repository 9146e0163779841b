// URL blacklist decisions in both orders, loading, and what a refusal sends
// and logs.
#include "policy/urlblacklist.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "http/processors.h"
#include "log/logentry.h"
#include "policy/templates.h"
#include "support/log_capture.h"
#include "support/policy_fixture.h"

namespace {

// Fixture that writes three category directories (alpha, beta, gamma) under a fresh temporary root
// and points the global template_section and urlbl_section at sections it owns. TearDown nulls
// both globals before the unique_ptr members are destroyed, so neither global is left pointing at
// a freed section.
class UrlBlacklistTest : public PolicyFixture {
  protected:
    void SetUp() override {
        PolicyFixture::SetUp();
        // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array rather
        // than a literal, and it returns null on failure, which stops the test before root is
        // used.
        char pattern[] = "/tmp/qv-urlbl-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        // bad.x is listed in both alpha and beta, so which category a refusal reports shows the
        // order in which categories are tried; path.y/Ads/ is listed with a capital letter so that
        // the request for /ads/x checks matching that ignores case.
        write("alpha/domains", "bad.x\nboth.x\n");
        write("alpha/urls", "both.x/only/\npath.y/Ads/\n");
        write("beta/domains", "bad.x\nbeta.x\n");
        write("gamma/domains", "gamma.x\n");
        templates = std::make_unique<TemplateSection>();
        urlbl = std::make_unique<URLBLSection>();
        template_section = templates.get();
        urlbl_section = urlbl.get();
    }
    void TearDown() override {
        // Takes the blacklist's request-check stage out of the global processors list, so a stage
        // registered by this test does not run in the next one.
        processors.Remove(stage_function<urlbl_reqcheck>);
        template_section = nullptr;
        urlbl_section = nullptr;
        std::filesystem::remove_all(root);
        PolicyFixture::TearDown();
    }
    // Creates any missing parent directories first; binary mode writes each "\n" exactly as given.
    void write(const std::string &relative, const std::string &text) {
        std::filesystem::path path = root / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    // Returns the text of one entry of the named list, which configure splices into the section's
    // XML.
    std::string item(const std::string &list, const std::map<std::string, std::string> &values) {
        return entry(*urlbl, list, values);
    }
    // Replaces the section's entries and settings but does not read the category files; until
    // urlbl->load() runs, a category entry matches nothing.
    void configure(bool allowfirst, const std::string &entries, const std::string &page = "",
                   bool enabled = true) {
        load(*urlbl, std::string("<urlblacklist><enabled>") + (enabled ? "true" : "false") +
                         "</enabled><allowfirst>" + (allowfirst ? "true" : "false") +
                         "</allowfirst><directory>" + root.string() + "</directory><template>" +
                         page + "</template>" + entries + "</urlblacklist>");
    }
    // "pass", "default" or "<comment>/<category>" of the deciding entry.
    std::string decide(const std::string &url, std::vector<std::string> profiles = {},
                       int bypass = 0) {
        auto c = connection(get_request(url));
        c->req.profiles.items = std::move(profiles);
        c->req.bypass = bypass;
        // The rule snapshot is taken once, so the comparison with default_record below uses the
        // same snapshot that check decided with.
        auto rules = urlbl->rules_get();
        const URLBL *decided = urlbl->check(c.get(), *rules);
        if (!decided) return "pass";
        // The snapshot's own default_record, not an entry, is returned when the allow list comes
        // first and no entry matched.
        if (decided == &rules->default_record) return "default";
        return decided->comment + "/" + c->req.variables["CATEGORY"];
    }

    std::filesystem::path root;
    std::unique_ptr<TemplateSection> templates;
    std::unique_ptr<URLBLSection> urlbl;
};

// Deny list first: a matching allow entry overrides a deny, and a request that no entry matches
// passes. The category name nosuch has no directory and is passed over silently.
TEST_F(UrlBlacklistTest, DenyListFirst) {
    configure(
        false,
        item("allow", {{"comment", "staff"}, {"profiles", "staff"}, {"categories", "beta"}}) +
            item("deny", {{"comment", "off"}, {"enabled", "false"}, {"categories", "gamma"}}) +
            item("deny", {{"comment", "ab"}, {"categories", "beta,alpha,nosuch"}}));
    urlbl->load();
    EXPECT_EQ(decide("http://www.bad.x/"), "ab/alpha");  // categories in name order
    EXPECT_EQ(decide("http://beta.x/"), "ab/beta");
    EXPECT_EQ(decide("http://notbad.x/"), "pass");
    EXPECT_EQ(decide("http://gamma.x/"), "pass");  // a disabled entry
    EXPECT_EQ(decide("http://both.x/only/a"), "ab/alpha");
    EXPECT_EQ(decide("http://both.x/other"), "pass");
    EXPECT_EQ(decide("http://path.y/ads/x"), "ab/alpha");
    // An allow entry that matches lets the request pass.
    EXPECT_EQ(decide("http://beta.x/", {"staff"}), "pass");
    // bad.x is also in beta, so the staff allow entry covers it.
    EXPECT_EQ(decide("http://www.bad.x/", {"staff"}), "pass");
    // The bypass bit skips the check, whatever the entries say.
    EXPECT_EQ(decide("http://www.bad.x/", {}, BYPASS_URLBLACKLIST), "pass");

    configure(false, item("deny", {{"categories", "alpha"}}), "", false);
    EXPECT_EQ(decide("http://bad.x/"), "pass");  // the section is off
}

// Allow list first: a request that no entry matches gets the default record, and a request that
// matches an allow entry is still refused if a deny entry also matches.
TEST_F(UrlBlacklistTest, AllowListFirst) {
    configure(true, item("allow", {{"comment", "beta ok"}, {"categories", "beta"}}) +
                        item("deny", {{"comment", "no alpha"}, {"categories", "alpha"}}));
    urlbl->load();
    EXPECT_EQ(decide("http://unlisted.x/"), "default");
    EXPECT_EQ(decide("http://beta.x/"), "pass");
    // Listed in both: the allow entry matched, then the deny entry refuses.
    EXPECT_EQ(decide("http://bad.x/"), "no alpha/alpha");
    // With no entries at all, even a listed domain falls to the default record.
    configure(true, "");
    EXPECT_EQ(decide("http://beta.x/"), "default");
}

TEST_F(UrlBlacklistTest, RulesChangedBeforeTheLoadSeeTheLists) {
    // The entries come first (configuration), the lists later (start-up).
    configure(false, item("deny", {{"categories", "gamma"}}));
    // The lists are not loaded yet, so the gamma entry has nothing to match.
    EXPECT_EQ(decide("http://gamma.x/"), "pass");
    LogCapture log;
    urlbl->load();
    // Three categories: alpha, beta and gamma.
    EXPECT_TRUE(log.contains("loaded 3 categories"));
    EXPECT_NE(decide("http://gamma.x/"), "pass");

    // A directory that cannot be opened keeps what was loaded.
    std::filesystem::rename(root, root.string() + ".gone");
    urlbl->load();
    EXPECT_TRUE(log.contains("failed to load URL blacklist from " + root.string()));
    EXPECT_NE(decide("http://gamma.x/"), "pass");
    std::filesystem::rename(root.string() + ".gone", root);
}

// The first load runs in the test's own thread so that gamma is in force. The second runs in
// another thread, and every check made meanwhile must still refuse gamma.x, so the old lists stay
// in force until the new ones replace them.
TEST_F(UrlBlacklistTest, ChecksGoOnWhileAListLoads) {
    // A large list, so that loading takes a while.
    {
        std::ofstream big(root / "alpha" / "domains", std::ios::app);
        // 200000 extra lines make the reload long enough for many checks to run during it.
        for (int i = 0; i < 200000; i++) big << "filler" << i << ".example\n";
    }
    configure(false, item("deny", {{"categories", "gamma"}}));
    urlbl->load();
    // Atomic, because the loader thread writes it and the loop below reads it.
    std::atomic<bool> loading{true};
    std::thread loader([&] {
        urlbl->load();
        loading = false;
    });
    int checks = 0;
    while (loading) {
        EXPECT_NE(decide("http://gamma.x/"), "pass");
        checks++;
    }
    loader.join();
    // Had a check waited for the load, it would have run about once.
    EXPECT_GT(checks, 10);
}

// Running the request-check stage refuses bad.x through the first deny entry (alpha). The page
// goes out with status 200 while the log records 403 and TCP_DENIED, the URL is HTML-escaped in
// the page, FILTER is set and a stale REASON is removed. With no template named by the entry or
// the section, the page is "blacklisted".
TEST_F(UrlBlacklistTest, RefusalSendsThePageAndFillsTheRecord) {
    configure(false, item("deny", {{"categories", "alpha"}}) +
                         item("deny", {{"categories", "beta"}, {"template", "noaccess"}}));
    urlbl->load();
    auto c = connection(get_request("http://bad.x/<b>x</b>"), true);
    c->req.variables["URL"] = "http://bad.x/<b>x</b>";
    c->req.variables["REASON"] = "stale";
    EXPECT_EQ(processors.Execute(STAGE_REQCHECK, c.get(), nullptr), 1);
    std::string out = written();
    EXPECT_EQ(out.rfind("HTTP/1.1 200 ", 0), 0u) << out;
    EXPECT_NE(out.find("X-Template: blacklisted\r\n"), std::string::npos);
    EXPECT_NE(out.find("http://bad.x/&lt;b&gt;x&lt;/b&gt; is in the blacklisted alpha category"),
              std::string::npos)
        << out;
    EXPECT_EQ(c->req.variables["FILTER"], "URL BlackList");
    EXPECT_EQ(c->req.variables.count("REASON"), 0u);
    EXPECT_EQ(c->log.status, 403);
    EXPECT_EQ(c->log.cache_code, CACHECODE_TCP_DENIED);
    EXPECT_EQ(c->log.peer, "quillvane");
    EXPECT_EQ(c->log.filter, "urlbl");
    EXPECT_EQ(c->log.reason, "alpha");

    // The entry's template, then the section's.
    c = connection(get_request("http://beta.x/"), true);
    EXPECT_EQ(urlbl->check_and_block(c.get()), Verdict::Answered);
    EXPECT_NE(written().find("X-Template: noaccess\r\n"), std::string::npos);
    // With the allow list first and no entries, the default record decides, and it uses the
    // section's template, nofile.
    configure(true, "", "nofile");
    c = connection(get_request("http://beta.x/"), true);
    EXPECT_EQ(urlbl->check_and_block(c.get()), Verdict::Answered);
    EXPECT_NE(written().find("X-Template: nofile\r\n"), std::string::npos);

    // The web interface is never checked.
    c = connection(get_request("http://quillvane.invalid/"), true);
    // The stage returns Continue and writes nothing.
    EXPECT_EQ(urlbl_reqcheck(c.get(), nullptr), Verdict::Continue);
    EXPECT_EQ(written(), "");
}

}  // namespace
