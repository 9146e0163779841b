// The "forward" section over the shipped schema: which rule chooses the
// upstream of a request, and what it leaves in the connection record.
#include "http/forward.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <memory>
#include <string>

#include "http/connection_t.h"
#include "http/http_header.h"

namespace {

std::string rule(bool enabled, const std::string &proxy, int type, int port = 3128,
                 const std::string &profiles = "", int protocols = 7, int peertype = 0,
                 const std::string &user = "", const std::string &password = "") {
    return "<rule><enabled>" + std::string(enabled ? "true" : "false") +
           "</enabled><comment/><ldapprofiles/><profiles>" + profiles + "</profiles><proxy>" +
           proxy + "</proxy><username>" + user + "</username><password>" + password +
           "</password><domain/><port>" + std::to_string(port) + "</port><peertype>" +
           std::to_string(peertype) + "</peertype><peerport>3130</peerport><type>" +
           std::to_string(type) + "</type><protocols>" + std::to_string(protocols) +
           "</protocols></rule>";
}

class ForwardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        schema = std::make_unique<tinyxml2::XMLDocument>();
        ASSERT_EQ(schema->LoadFile(QV_ETC_DIR "section.xml"), tinyxml2::XML_SUCCESS);
        sectionxml = schema.get();
        section = std::make_unique<ForwardSection>();
    }
    void TearDown() override {
        section.reset();
        sectionxml = nullptr;
    }
    void load(const std::string &rules, bool enabled = true) {
        tinyxml2::XMLDocument config;
        std::string text = "<quillvane><forward><enabled>" +
                           std::string(enabled ? "true" : "false") +
                           "</enabled><carp>false</carp><carpmodulus>0</carpmodulus><icpallow/>" +
                           rules + "</forward></quillvane>";
        ASSERT_EQ(config.Parse(text.c_str()), tinyxml2::XML_SUCCESS);
        section->load(config, 1);
    }
    CONNECTION_T &choose(const std::string &request_text) {
        connection = std::make_unique<CONNECTION_T>();
        connection->req.request = http_header_parse_request(request_text);
        EXPECT_NE(connection->req.request, nullptr);
        connection->req.proxy_type = PROXY_DIRECT;
        section->forward_do(connection.get());
        return *connection;
    }
    std::unique_ptr<tinyxml2::XMLDocument> schema;
    std::unique_ptr<ForwardSection> section;
    std::unique_ptr<CONNECTION_T> connection;
};

TEST_F(ForwardTest, FirstFittingRuleSetsTypeHostPortAndCredentials) {
    load(rule(false, "disabled.test", 0) + rule(true, "profiled.test", 0, 3128, "staff") +
         rule(true, "socks.test", 2, 1080, "", 7, 0, "user", "secret"));
    CONNECTION_T &chosen = choose("GET http://origin.test/ HTTP/1.1\r\n\r\n");
    EXPECT_EQ(chosen.req.proxy_type, PROXY_SOCKS5);
    EXPECT_EQ(chosen.req.proxy_host, "socks.test");
    EXPECT_EQ(chosen.req.proxy_port, 1080);
    EXPECT_EQ(chosen.req.proxy_user, "user");
    EXPECT_EQ(chosen.req.proxy_password, "secret");
}

TEST_F(ForwardTest, DirectWhenNothingFits) {
    struct Case {
        const char *name;
        std::string rules;
        bool enabled;
    } cases[] = {
        {"section disabled", rule(true, "parent.test", 0), false},
        {"empty proxy ends the walk", rule(true, "", 0) + rule(true, "parent.test", 0), true},
        {"http not among the protocols", rule(true, "parent.test", 0, 3128, "", 0x4), true},
        {"ICP peer", rule(true, "parent.test", 0, 3128, "", 7, 1), true},
    };
    for (const Case &c : cases) {
        load(c.rules, c.enabled);
        CONNECTION_T &chosen = choose("GET http://origin.test/ HTTP/1.1\r\n\r\n");
        EXPECT_EQ(chosen.req.proxy_type, PROXY_DIRECT) << c.name;
        EXPECT_TRUE(chosen.req.proxy_host.empty()) << c.name;
    }
}

// A request whose first parent could not be reached chooses again: what was
// chosen for that parent (its credentials, the Proxy-Authorization made from
// them) must not go to the parent chosen next or to the origin.
TEST_F(ForwardTest, EachChoiceForgetsTheParentTriedBefore) {
    struct Case {
        const char *name;
        std::string rules;
        bool enabled;
        int type;
    } cases[] = {
        {"parent without credentials", rule(true, "plain.test", 0), true, PROXY_HTTP},
        {"socks parent without credentials", rule(true, "socks.test", 2, 1080), true, PROXY_SOCKS5},
        {"direct: forwarding off", rule(true, "plain.test", 0), false, PROXY_DIRECT},
        {"direct: no rule fits", rule(true, "plain.test", 0, 3128, "staff"), true, PROXY_DIRECT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        load(rule(true, "first.test", 0, 3128, "", 7, 0, "alice", "secret"));
        CONNECTION_T &first = choose("GET http://origin.test/ HTTP/1.1\r\n\r\n");
        ASSERT_EQ(first.req.proxy_user, "alice");
        first.req.proxy_domain = "CORP";
        first.req.proxy_authorization = "Basic YWxpY2U6c2VjcmV0";

        load(c.rules, c.enabled);
        first.req.proxy_type = PROXY_DIRECT;
        section->forward_do(&first);
        EXPECT_EQ(first.req.proxy_type, c.type);
        EXPECT_EQ(first.req.proxy_user, "");
        EXPECT_EQ(first.req.proxy_password, "");
        EXPECT_EQ(first.req.proxy_domain, "");
        EXPECT_EQ(first.req.proxy_authorization, "");
        if (c.type == PROXY_DIRECT) {
            EXPECT_EQ(first.req.proxy_host, "");
        }
    }
}

TEST_F(ForwardTest, DefaultPortsByType) {
    load(rule(true, "parent.test", 3, -1));
    EXPECT_EQ(choose("GET http://origin.test/ HTTP/1.1\r\n\r\n").req.proxy_port, 443);
    load(rule(true, "parent.test", 0, -1));
    EXPECT_EQ(choose("GET http://origin.test/ HTTP/1.1\r\n\r\n").req.proxy_port, 3128);
}

}  // namespace
