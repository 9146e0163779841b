// Header filter decisions in both orders, inserted lines, and what the
// writer then sends.
#include "policy/header_filter.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/policy_fixture.h"

namespace {

// The request line uses an absolute URL, which the writer turns into "GET /a" plus a Host line.
// The Cookie and Authorization values must never show up in logs.
constexpr const char *REQUEST_TEXT =
    "GET http://www.example.com/a HTTP/1.1\r\n"
    "User-Agent: browser/1.0\r\n"
    "Accept: text/html\r\n"
    "Cookie: sid=secret-session\r\n"
    "Authorization: Basic dXNlcjpwYXNz\r\n"
    "X-Tracking-Id: 42\r\n"
    "Content-Length: 0\r\n\r\n";

// Installs a fresh HeaderSection as the global header_section and clears that global before
// destroying the section in TearDown.
class HeaderFilterTest : public PolicyFixture {
  protected:
    void SetUp() override {
        PolicyFixture::SetUp();
        section = std::make_unique<HeaderSection>();
        header_section = section.get();
    }
    void TearDown() override {
        header_section = nullptr;
        section.reset();
        PolicyFixture::TearDown();
    }
    std::string item(const std::string &list, const std::map<std::string, std::string> &values) {
        return entry(*section, list, values);
    }
    void configure(bool allowfirst, const std::string &entries, bool enabled = true) {
        load(*section, std::string("<header-filtering><enabled>") + (enabled ? "true" : "false") +
                           "</enabled><allowfirst>" + (allowfirst ? "true" : "false") +
                           "</allowfirst>" + entries + "</header-filtering>");
    }
    // The request as the writer sends it to the origin after the filter.
    std::string filtered_request(std::vector<std::string> profiles = {}, int bypass = 0) {
        auto c = connection(REQUEST_TEXT);
        c->req.profiles.items = std::move(profiles);
        c->req.bypass = bypass;
        header_filter(c.get(), Direction::REQUEST);
        HeaderWriteContext context;
        return header_build(*c->req.request, HEADER_TO_ORIGIN, context);
    }
    std::string filtered_response(const std::string &text) {
        auto c = connection(REQUEST_TEXT);
        c->req.response = http_header_parse_response(text);
        EXPECT_NE(c->req.response, nullptr);
        header_filter(c.get(), Direction::RESPONSE);
        HeaderWriteContext context;
        return header_build(*c->req.response, HEADER_TO_CLIENT, context);
    }
    // The CRLF on both sides makes the match a whole line, so "Accept: text/html" is not found
    // inside a longer line.
    static bool has(const std::string &text, const std::string &line) {
        return text.find("\r\n" + line + "\r\n") != std::string::npos;
    }

    std::unique_ptr<HeaderSection> section;
};

// Deny list first, in entry order. The disabled "accept" deny is skipped, and the Cookie deny
// applies only to responses.
TEST_F(HeaderFilterTest, DenyListFirst) {
    configure(false, item("deny", {{"name", "^x-tracking"}}) +
                         item("deny", {{"name", "^user-agent$"}, {"value", "browser"}}) +
                         item("allow", {{"name", "^user-agent$"}, {"profiles", "staff"}}) +
                         item("deny", {{"name", "^cookie$"}, {"applyto", "response"}}) +
                         item("deny", {{"name", "accept"}, {"enabled", "false"}}));
    std::string text = filtered_request();
    EXPECT_FALSE(has(text, "X-Tracking-Id: 42")) << text;
    // A line the writer sends from its own member goes as well.
    EXPECT_EQ(text.find("User-Agent"), std::string::npos) << text;
    EXPECT_TRUE(has(text, "Accept: text/html")) << text;
    EXPECT_TRUE(has(text, "Cookie: sid=secret-session")) << text;  // a response-only entry
    // An allow entry overrides a deny entry in this order.
    EXPECT_TRUE(has(filtered_request({"staff"}), "User-Agent: browser/1.0"));
    // Lines that frame the message are the proxy's own.
    EXPECT_TRUE(has(text, "Content-Length: 0")) << text;
    // Host is added by the writer from the URL, so it survives whatever the entries match.
    EXPECT_NE(text.find("Host: www.example.com"), std::string::npos) << text;

    // No deny entry applies to this request: it goes out as without the filter.
    configure(false, item("deny", {{"name", "^cookie$"}, {"applyto", "response"}}) +
                         item("deny", {{"name", "."}, {"profiles", "staff"}}) +
                         item("allow", {{"name", "^accept$"}}));
    auto plain = connection(REQUEST_TEXT);
    HeaderWriteContext context;
    EXPECT_EQ(filtered_request(), header_build(*plain->req.request, HEADER_TO_ORIGIN, context));
    EXPECT_FALSE(has(filtered_request({"staff"}), "X-Tracking-Id: 42"));
}

TEST_F(HeaderFilterTest, AllowListFirst) {
    // With the allow list first and only an insert entry, every client line is removed. The exact
    // text shows the order that remains: request line, inserted line, then Content-Length, Host
    // and Connection from the proxy.
    configure(true, item("insert", {{"name", "X-Added"}, {"value", "yes"}}));
    std::string text = filtered_request();
    // Only inserted lines and the proxy's own remain.
    EXPECT_EQ(text,
              "GET /a HTTP/1.1\r\nX-Added: yes\r\nContent-Length: 0\r\n"
              "Host: www.example.com\r\nConnection: keep-alive\r\n\r\n");

    // In allow-first order a matching deny overrides an allow. The Cookie line is allowed by name
    // but denied for "secret" in its value.
    configure(true, item("allow", {{"name", "^(accept|cookie)$"}}) +
                        item("deny", {{"name", "cookie"}, {"value", "secret"}}));
    text = filtered_request();
    EXPECT_TRUE(has(text, "Accept: text/html")) << text;
    EXPECT_EQ(text.find("Cookie"), std::string::npos) << text;
    EXPECT_EQ(text.find("X-Tracking-Id"), std::string::npos) << text;
}

TEST_F(HeaderFilterTest, InsertedLinesFollowTheKeptOnes) {
    // An insert is added after the kept lines and never replaces one, so both Accept lines appear.
    // Inserts with an empty value, a framing name such as Transfer-Encoding, or a name containing
    // a space are not added.
    configure(
        false,
        item("insert", {{"name", "Accept"}, {"value", "*/*"}, {"applyto", "request"}}) +
            item("insert", {{"name", "X-Both"}, {"value", "1"}, {"applyto", "request,response"}}) +
            item("insert", {{"name", "X-Staff"}, {"value", "1"}, {"profiles", "staff"}}) +
            item("insert", {{"name", "X-Empty"}, {"value", ""}}) +
            item("insert", {{"name", "Transfer-Encoding"}, {"value", "chunked"}}) +
            item("insert", {{"name", "Bad Name"}, {"value", "x"}}));
    std::string text = filtered_request();
    size_t kept = text.find("Accept: text/html"), added = text.find("Accept: */*");
    ASSERT_NE(kept, std::string::npos) << text;
    ASSERT_NE(added, std::string::npos) << text;
    EXPECT_LT(kept, added);
    EXPECT_LT(added, text.find("X-Both: 1"));
    EXPECT_EQ(text.find("X-Staff"), std::string::npos);
    EXPECT_NE(filtered_request({"staff"}).find("X-Staff: 1"), std::string::npos);
    EXPECT_EQ(text.find("X-Empty"), std::string::npos);
    EXPECT_EQ(text.find("Transfer-Encoding"), std::string::npos);
    EXPECT_EQ(text.find("Bad Name"), std::string::npos);

    // Of the inserts, only the one whose applyto lists the response reaches a response; the
    // request-only Accept does not.
    std::string response = filtered_response("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n");
    EXPECT_TRUE(has(response, "X-Both: 1")) << response;
    EXPECT_EQ(response.find("Accept: */*"), std::string::npos) << response;
}

TEST_F(HeaderFilterTest, ResponseSide) {
    // The request-only X-Powered-By entry leaves the response's line alone, while the response
    // entry removes all three named headers.
    configure(false, item("deny", {{"name", "^(server|set-cookie|cache-control)$"},
                                   {"applyto", "response"}}) +
                         item("deny", {{"name", "^x-powered"}, {"applyto", "request"}}));
    std::string text = filtered_response(
        "HTTP/1.1 200 OK\r\nServer: nginx\r\nSet-Cookie: a=1\r\nCache-Control: no-cache\r\n"
        "X-Powered-By: php\r\nContent-Length: 2\r\n\r\n");
    EXPECT_EQ(text.find("Server"), std::string::npos) << text;
    EXPECT_EQ(text.find("Set-Cookie"), std::string::npos) << text;
    EXPECT_EQ(text.find("Cache-Control"), std::string::npos) << text;
    EXPECT_TRUE(has(text, "X-Powered-By: php")) << text;
    EXPECT_TRUE(has(text, "Content-Length: 2")) << text;
}

TEST_F(HeaderFilterTest, OffOrBypassedLeavesTheHeaderAlone) {
    // A deny entry with no fields matches every line, so any sign of filtering would change the
    // text.
    const std::string entries =
        item("deny", {}) + item("insert", {{"name", "X-A"}, {"value", "1"}});
    configure(false, entries);
    auto unfiltered = connection(REQUEST_TEXT);
    HeaderWriteContext context;
    std::string original = header_build(*unfiltered->req.request, HEADER_TO_ORIGIN, context);
    // The log capture starts after configure, so an empty newest line at the end shows that
    // bypassing or disabling logged nothing.
    LogCapture log;
    EXPECT_EQ(filtered_request({}, BYPASS_HEADERFILTER), original);
    configure(false, entries, false);
    EXPECT_EQ(filtered_request(), original);
    EXPECT_EQ(log.newest(), "");
}

TEST_F(HeaderFilterTest, LogLinesHideCredentials) {
    configure(true,
              item("insert", {{"name", "Authorization"}, {"value", "Bearer inserted-token"}}));
    // Removed and added lines are logged with Cookie and Authorization values replaced by
    // [hidden], including a value the filter inserted itself.
    LogCapture log(64);
    filtered_request();
    EXPECT_TRUE(log.contains("removed: from client: X-Tracking-Id: 42"));
    EXPECT_TRUE(log.contains("removed: from client: Cookie: [hidden]"));
    EXPECT_TRUE(log.contains("removed: from client: Authorization: [hidden]"));
    EXPECT_TRUE(log.contains("added: to client: Authorization: [hidden]"));
    EXPECT_FALSE(log.contains("secret-session"));
    EXPECT_FALSE(log.contains("dXNlcjpwYXNz"));
    EXPECT_FALSE(log.contains("inserted-token"));
}

// The same entries with their patterns matched in one pass and one by one
// keep and remove the same lines, in both orders and for each profile.
TEST_F(HeaderFilterTest, OnePassKeepsWhatThePlainScanKeeps) {
    struct Rule {
        const char *list, *name, *value, *profiles = "", *applyto = "request,response";
    };
    const Rule rules[] = {
        {"deny", "^x-tracking", ""},
        {"deny", "^user-agent$", "browser"},
        {"allow", "^user-agent$", "", "staff"},
        {"deny", "", "(s)\\1"},  // a back-reference: PCRE2 only
        {"deny", "^cookie$", "", "", "response"},
        {"allow", "", "^text/(?=html)"},  // a look-ahead: PCRE2 only
        {"deny", "accept|authorization", ""},
        {"allow", "^(accept|cookie)$", ""},
    };
    // Builds the entry list twice from the same rules; in the plain variant every name and value
    // pattern goes through one_by_one first.
    auto entries = [&](bool plain) {
        std::string out;
        for (const Rule &rule : rules) {
            auto pattern = [plain](const char *text) { return plain ? one_by_one(text) : text; };
            out += item(rule.list, {{"name", pattern(rule.name)},
                                    {"value", pattern(rule.value)},
                                    {"profiles", rule.profiles},
                                    {"applyto", rule.applyto}});
        }
        return out;
    };
    for (bool allowfirst : {false, true}) {
        for (const std::vector<std::string> &profiles :
             {std::vector<std::string>{}, std::vector<std::string>{"staff"}}) {
            // Each order and profile pair is configured twice, once per variant, and the two
            // requests must be sent identically.
            configure(allowfirst, entries(false));
            std::string one_pass = filtered_request(profiles);
            configure(allowfirst, entries(true));
            std::string plain = filtered_request(profiles);
            EXPECT_EQ(one_pass, plain) << (allowfirst ? "allow list first" : "deny list first");
            if (!allowfirst && profiles.empty()) {
                EXPECT_FALSE(has(one_pass, "X-Tracking-Id: 42")) << one_pass;
                EXPECT_TRUE(has(one_pass, "Accept: text/html")) << one_pass;
                // Denied for its "ss", allowed by its name.
                EXPECT_TRUE(has(one_pass, "Cookie: sid=secret-session")) << one_pass;
                EXPECT_EQ(one_pass.find("Authorization"), std::string::npos) << one_pass;
            }
        }
    }
}

}  // namespace
