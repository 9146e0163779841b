// The "network" section over the shipped schema: listeners from the listen
// entries, local addresses from the interface entries, and the profile test.
#include "net/network_section.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <memory>
#include <string>

#include "net/network.h"
#include "policy/profiles.h"
#include "support/net_fixtures.h"

using namespace net_fixtures;

namespace {

// Loads the shipped section.xml schema into the sectionxml global before creating a
// NetworkSection. ring and ring_clear give each test an empty log ring, which ring_contains
// searches.
class NetworkSectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ring();
        ring_clear();
        net_init();
        schema = std::make_unique<tinyxml2::XMLDocument>();
        ASSERT_EQ(schema->LoadFile(QV_ETC_DIR "section.xml"), tinyxml2::XML_SUCCESS);
        sectionxml = schema.get();
        section = std::make_unique<NetworkSection>();
    }
    // Clears sectionxml because the schema document it points to is freed with the fixture.
    void TearDown() override {
        net_listen_closeall();
        section.reset();
        sectionxml = nullptr;
    }
    // Wraps the entries in the quillvane and network elements, parses them, and hands the document
    // to the section.
    void load(const std::string &entries) {
        tinyxml2::XMLDocument config;
        std::string text = "<quillvane><network>" + entries + "</network></quillvane>";
        ASSERT_EQ(config.Parse(text.c_str()), tinyxml2::XML_SUCCESS);
        section->load(config, 1);
    }
    // Builds one listen entry in the schema's layout, with an empty comment.
    static std::string listen(bool enabled, int port, const std::string &address) {
        return "<listen><enabled>" + std::string(enabled ? "true" : "false") +
               "</enabled><comment/><port>" + std::to_string(port) + "</port><address>" + address +
               "</address></listen>";
    }
    // Builds an enabled interface entry with a profile test and an empty ldapprofiles list.
    static std::string interface(const std::string &profiles, const std::string &address) {
        return "<interface><enabled>true</enabled><comment/><ldapprofiles/><profiles>" + profiles +
               "</profiles><address>" + address + "</address></interface>";
    }
    std::unique_ptr<tinyxml2::XMLDocument> schema;
    std::unique_ptr<NetworkSection> section;
};

TEST_F(NetworkSectionTest, OpensExactlyTheEnabledEntriesWithAPort) {
    int first = free_port(), second = free_port(), disabled = free_port();
    // Four entries are enabled, disabled, enabled without a valid port (-1), and enabled with an
    // empty address. Only the first and last should open, so check returns 2.
    load(listen(true, first, "127.0.0.1") + listen(false, disabled, "127.0.0.1") +
         listen(true, -1, "127.0.0.1") + listen(true, second, ""));
    EXPECT_EQ(section->check(), 2);
    EXPECT_EQ(net_listen_count(), 2);
    for (int port : {first, second}) {
        int fd = connect_to(port);
        EXPECT_NE(fd, -1) << port;
        close(fd);
    }
    EXPECT_EQ(connect_to(disabled), -1);
    // An empty address listens on all local addresses.
    EXPECT_TRUE(ring_contains("listening on 0.0.0.0:" + std::to_string(second)));
}

TEST_F(NetworkSectionTest, ATwentyFirstListenerFails) {
    std::string entries;
    // One more entry than MAX_LISTENERS. check reports only the ones opened, and the extra one
    // logs a bind failure.
    for (int i = 0; i < MAX_LISTENERS + 1; i++) entries += listen(true, free_port(), "127.0.0.1");
    load(entries);
    EXPECT_EQ(section->check(), MAX_LISTENERS);
    EXPECT_TRUE(ring_contains("failed to bind to 127.0.0.1:"));
}

TEST_F(NetworkSectionTest, InterfaceIsChosenByTheFirstMatchingEntry) {
    load(interface("staff", "127.0.0.2") + interface("", "127.0.0.3"));
    StringList profiles;
    // With no profiles, the staff entry fails its test and the entry with an empty test matches,
    // giving 127.0.0.3.
    in_addr_t address = section->interface_select({}, profiles);
    EXPECT_EQ(address, inet_addr("127.0.0.3")) << "no profiles: only the entry without a test";
    profiles.push_back("staff");
    // With staff held, the first entry decides even though the second would also match.
    EXPECT_EQ(section->interface_select({}, profiles), inet_addr("127.0.0.2"));
    EXPECT_TRUE(ring_contains("binding outgoing connection to 127.0.0.2"));

    // Reloading with no entries makes the result 0, meaning no local address is chosen.
    load("");
    EXPECT_EQ(section->interface_select({}, profiles), 0u) << "no entries: any local address";
}

// For have a,b and want !a,b, the first entry !a names a held profile and gives 0. For want b,!a,
// the first entry b is held and gives 1. An empty want gives 1, and an empty have with a non-empty
// want gives 0.
TEST(ProfileFindTest, FirstNamedProfileDecides) {
    struct Case {
        const char *have, *want;
        int result;
    } cases[] = {
        {"", "", 1},        {"a", "", 1},       {"", "a", 0},      {"", "!a", 0},
        {"a", "a", 1},      {"a", "b", 0},      {"a", "!a", 0},    {"a", "!b", 1},
        {"a,b", "!a,b", 0}, {"a,b", "b,!a", 1}, {"a", "!b,!c", 1}, {"a", "b,!c", 1},
    };
    for (const Case &c : cases) {
        StringList have, want;
        // Empty strings are not parsed, so those lists stay empty.
        if (*c.have) have.parse(c.have);
        if (*c.want) want.parse(c.want);
        EXPECT_EQ(profile_find(have, want), c.result) << "have " << c.have << " want " << c.want;
    }
}

}  // namespace
