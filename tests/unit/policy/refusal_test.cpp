#include "http/refusal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "log/logentry.h"
#include "policy/templates.h"
#include "support/policy_fixture.h"

namespace {

bool builtin_page(const char *name) {
    for (const TemplatePage *page = PAGES; page->name; page++)
        if (strcmp(page->name, name) == 0) return true;
    return false;
}

TEST(RefusalTable, EveryRefusalHasItsRowAPageAndStatuses) {
    for (int i = 0; i < REFUSAL_COUNT; i++) {
        const RefusalEntry &entry = refusal_entry(static_cast<Refusal>(i));
        SCOPED_TRACE(entry.name ? entry.name : "(no name)");
        EXPECT_EQ(static_cast<int>(entry.refusal), i);
        ASSERT_NE(entry.name, nullptr);
        EXPECT_NE(entry.name[0], '\0');
        // Logged as refused, failed or not at all (0: the request ended unread).
        EXPECT_TRUE(entry.log_status == 0 || (entry.log_status >= 400 && entry.log_status <= 599))
            << entry.log_status;
        if (entry.page) {
            EXPECT_GE(entry.page_status, 200);
            EXPECT_LE(entry.page_status, 599);
            // A named page is one of the built-in pages, so it always exists.
            if (entry.page != REFUSAL_DETAIL) {
                EXPECT_TRUE(builtin_page(entry.page)) << entry.page;
            }
        }
        EXPECT_TRUE(entry.cache_code == -1 || entry.cache_code == CACHECODE_TCP_DENIED ||
                    entry.cache_code == CACHECODE_TCP_CONNECTION_FAILED);
    }
    // A refusal page goes out with 200 while the log says 403.
    const RefusalEntry &connect = refusal_entry(Refusal::ConnectMethod);
    EXPECT_STREQ(connect.page, "noaccess");
    EXPECT_EQ(connect.page_status, 200);
    EXPECT_EQ(connect.log_status, 403);
}

class RefusalTest : public PolicyFixture {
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

TEST_F(RefusalTest, ARefusalSendsItsPageAndFillsTheRecordAsTheTableSays) {
    auto c = connection(get_request("http://h:8443/x"), true);
    c->keepalive_client = 1;
    c->log.Reset();
    refuse(c.get(), Refusal::ConnectPort, "CONNECT:8443");
    const RefusalEntry &entry = refusal_entry(Refusal::ConnectPort);
    std::string out = written();
    EXPECT_EQ(out.rfind("HTTP/1.1 " + std::to_string(entry.page_status) + " ", 0), 0u) << out;
    EXPECT_NE(out.find("X-Template: noaccess\r\n"), std::string::npos);
    EXPECT_NE(out.find("onnection: close\r\n"), std::string::npos) << out;
    EXPECT_EQ(c->keepalive_client, 0);
    EXPECT_EQ(c->req.variables["FILTER"], "security-restrictions");
    EXPECT_EQ(c->req.variables["REASON"], "CONNECT:8443");
    EXPECT_EQ(c->log.status, 403);
    EXPECT_EQ(c->log.cache_code, CACHECODE_TCP_DENIED);
    EXPECT_EQ(c->log.peer_code, PEERCODE_DIRECT);
    EXPECT_EQ(c->log.peer, LOG_PEER_SELF);
    EXPECT_EQ(c->log.filter, "security-restrictions");
    EXPECT_EQ(c->log.reason, "CONNECT:8443");
    size_t body = out.find("\r\n\r\n") + 4;
    EXPECT_EQ(c->log.size, out.size() - body);  // the page as sent
}

// An origin that could not be reached or gave no usable answer is a failure
// the client must see as one: a download tool or a proxy in front would
// otherwise take the page for the object.
TEST_F(RefusalTest, UpstreamFailuresGoOutWithTheStatusTheyAreLoggedWith) {
    for (Refusal refusal : {Refusal::ConnectFailed, Refusal::NoAnswer, Refusal::RetryFailed,
                            Refusal::BadResponse, Refusal::IncompleteResponse}) {
        const RefusalEntry &entry = refusal_entry(refusal);
        SCOPED_TRACE(entry.name);
        EXPECT_GE(entry.page_status, 500);
        EXPECT_EQ(entry.page_status, entry.log_status);
    }
    auto c = connection(get_request("http://h/x"), true);
    c->log.Reset();
    refuse(c.get(), Refusal::NoAnswer);
    std::string out = written();
    EXPECT_EQ(out.rfind("HTTP/1.1 503 ", 0), 0u) << out;
}

TEST_F(RefusalTest, ARefusalWithoutAPageOnlyFillsTheRecord) {
    auto c = connection(get_request("http://h/x"), true);
    c->keepalive_client = 1;
    c->log.Reset();
    c->log.size = 99;
    refuse(c.get(), Refusal::ProxyAuthRequired);
    EXPECT_EQ(written(), "");
    EXPECT_EQ(c->keepalive_client, 1);
    EXPECT_EQ(c->req.variables["FILTER"], "access-restrictions");
    EXPECT_EQ(c->req.variables["REASON"], "Proxy Authentication Required");
    EXPECT_EQ(c->log.status, 407);
    EXPECT_EQ(c->log.size, 0u);
    EXPECT_EQ(c->log.cache_code, CACHECODE_TCP_DENIED);
    EXPECT_EQ(c->log.filter, "access-restrictions");
    EXPECT_EQ(c->log.reason, "Proxy Authentication Required");

    // Columns left "as they are" stay so.
    c->log.filter = "earlier";
    refuse(c.get(), Refusal::NoAnswer);
    EXPECT_EQ(c->log.status, 503);
    EXPECT_EQ(c->log.cache_code, CACHECODE_TCP_CONNECTION_FAILED);
    EXPECT_EQ(c->log.filter, "earlier");
    EXPECT_NE(written().find("X-Template: noconnect\r\n"), std::string::npos);
}

}  // namespace
