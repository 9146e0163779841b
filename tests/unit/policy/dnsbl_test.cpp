// DNS blacklist: the name looked up, when a check runs at all, and what a
// listing sends and logs. Answers come from the DNS cache, filled by the
// test; the resolver itself is exercised end to end against dnsmasq.
#include "policy/dnsbl.h"

#include <gtest/gtest.h>

#include "http/processors.h"
#include "log/logentry.h"
#include "net/network.h"
#include "policy/templates.h"
#include "support/policy_fixture.h"
#include "util/clock.h"
#include "util/held_lock.h"

namespace {

// The query name is the host in lower case without a trailing dot, cut to its last two labels and
// followed by the zone. A one-label host is used whole. IPv4, IPv6 and bracketed literals, and a
// lone ".", give an empty name, meaning no lookup.
TEST(DnsblQueryName, LastTwoLabelsUnderTheZone) {
    struct Case {
        const char *host, *name;
    } cases[] = {
        {"www.listed.test", "listed.test.bl.zone"},
        {"a.b.listed.test", "listed.test.bl.zone"},
        {"listed.test", "listed.test.bl.zone"},
        {"WWW.Listed.Test.", "listed.test.bl.zone"},
        {"intranet", "intranet.bl.zone"},
        {"192.0.2.7", ""},
        {"::1", ""},
        {"[2001:db8::1]", ""},
        {".", ""},
    };
    for (const Case &c : cases) EXPECT_EQ(dnsbl_query_name(c.host, "bl.zone"), c.name) << c.host;
}

// Installs template and DNSBL sections as globals and seeds the DNS cache with two answers. The
// checks then read those answers from the cache.
class DnsblTest : public PolicyFixture {
  protected:
    void SetUp() override {
        PolicyFixture::SetUp();
        templates = std::make_unique<TemplateSection>();
        dnsbl = std::make_unique<DnsblSection>();
        template_section = templates.get();
        dnsbl_section = dnsbl.get();
        cache("listed.test.bl.zone", "127.0.0.2");
        cache("odd.test.bl.zone", "10.1.2.3");
    }
    void TearDown() override {
        // Removes the DNSBL request-check stage function, which the listed-domain test reaches
        // through processors.Execute, so it does not run in later tests.
        processors.Remove(stage_function<dnsbl_reqcheck>);
        template_section = nullptr;
        dnsbl_section = nullptr;
        for (const char *name : {"listed.test.bl.zone", "odd.test.bl.zone"}) net_dns_purge(name);
        PolicyFixture::TearDown();
    }
    // Replaces the cached answer under the cache lock and stamps it with the current clock time.
    static void cache(const std::string &name, const std::string &address) {
        DNS_CACHE *dns = dns_cache();
        HeldLock guard(dns->lock);
        hash_replace(dns->table.get(), name, std::make_unique<std::string>(address))->time =
            clock_now();
    }
    // The default zone ends in a dot, while the query names above come out without one.
    void configure(const std::string &enabled, const std::string &answers = "127.0.0.2-127.0.0.255",
                   const std::string &page = "", const std::string &zone = "bl.zone.") {
        load(*dnsbl, "<dnsbl><enabled>" + enabled + "</enabled><template>" + page +
                         "</template><zone>" + zone + "</zone><answers>" + answers +
                         "</answers></dnsbl>");
    }
    bool blocked(const std::string &url, int bypass = 0) {
        auto c = connection(get_request(url), true);
        c->req.bypass = bypass;
        return dnsbl->check_and_block(c.get()) == Verdict::Answered;
    }

    std::unique_ptr<TemplateSection> templates;
    std::unique_ptr<DnsblSection> dnsbl;
};

// Only "1" turns checks on. An empty answer list or an empty zone also leaves every host
// unchecked.
TEST_F(DnsblTest, ChecksOnlyWhenEnabledIsOneWithZoneAndAnswers) {
    for (const char *enabled : {"0", "2", "-1"}) {
        configure(enabled);
        EXPECT_FALSE(blocked("http://www.listed.test/")) << enabled;
    }
    configure("1", "");
    EXPECT_FALSE(blocked("http://www.listed.test/"));
    configure("1", "127.0.0.2", "", "");
    EXPECT_FALSE(blocked("http://www.listed.test/"));

    configure("1");
    EXPECT_TRUE(blocked("http://www.listed.test/"));
    EXPECT_FALSE(blocked("http://www.listed.test/", BYPASS_DNSBL));
    // An answer outside the ranges does not list the domain.
    EXPECT_FALSE(blocked("http://odd.test/"));
    configure("1", "10.0.0.0-10.255.255.255");
    EXPECT_TRUE(blocked("http://a.b.odd.test/"));
    EXPECT_FALSE(blocked("http://listed.test/"));
}

TEST_F(DnsblTest, ListedDomainGetsThePageAndTheRecord) {
    configure("1");
    auto c = connection(get_request("http://www.listed.test/a"), true);
    c->req.variables["URL"] = "http://www.listed.test/a";
    c->req.variables["REASON"] = "stale";
    EXPECT_EQ(processors.Execute(STAGE_REQCHECK, c.get(), nullptr), 1);
    std::string out = written();
    EXPECT_EQ(out.rfind("HTTP/1.1 200 ", 0), 0u) << out;
    EXPECT_NE(out.find("X-Template: blocked\r\n"), std::string::npos);
    EXPECT_EQ(c->req.variables["FILTER"], "DNS BlackList");
    EXPECT_EQ(c->req.variables["DNSBL_IP"], "127.0.0.2");
    // A listing sets FILTER and DNSBL_IP to the answer and erases any REASON left from before.
    EXPECT_EQ(c->req.variables.count("REASON"), 0u);
    EXPECT_EQ(c->log.status, 403);
    EXPECT_EQ(c->log.cache_code, CACHECODE_TCP_DENIED);
    EXPECT_EQ(c->log.peer_code, PEERCODE_DIRECT);
    EXPECT_EQ(c->log.peer, "quillvane");
    EXPECT_EQ(c->log.filter, "DNSBL");
    EXPECT_EQ(c->log.reason, "127.0.0.2");

    configure("1", "127.0.0.2", "noaccess");
    c = connection(get_request("http://listed.test/"), true);
    EXPECT_EQ(dnsbl->check_and_block(c.get()), Verdict::Answered);
    EXPECT_NE(written().find("X-Template: noaccess\r\n"), std::string::npos);

    // The web interface is never checked.
    c = connection(get_request("http://quillvane.invalid/"), true);
    // The proxy's own interface host is skipped: the stage returns Continue and writes nothing.
    EXPECT_EQ(dnsbl_reqcheck(c.get(), nullptr), Verdict::Continue);
    EXPECT_EQ(written(), "");
}

}  // namespace
