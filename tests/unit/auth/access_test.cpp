/*
 * Tests of the access section's authentication stage. Each test writes access entries as XML with
 * entry(), loads them with configure(), opens a connection with connect() and runs access_auth
 * through request(), then checks the answer, the identity, the permission flags and the log
 * record. SetUp installs fresh general, template and access sections and a fresh password cache
 * behind the global pointers, and TearDown clears them. The section definition file is parsed once
 * per suite. The PAM tests run only where a throw-away system user can be created, and are skipped
 * otherwise.
 */
#include "auth/access.h"

#include <crypt.h>
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth/password_cache.h"
#include "http/connection_t.h"
#include "http/http_header.h"
#include "http/processors.h"
#include "policy/general.h"
#include "policy/templates.h"
#include "support/pam_fixture.h"
#include "util/base64.h"
#include "util/cgimap.h"
#include "util/filebuf.h"
#include "util/settings.h"

namespace {

// One access entry with every field written; `fields` overrides defaults.
std::string entry(const std::string &list, std::map<std::string, std::string> fields) {
    // Every field starts at a default so that tests name only what matters: enabled, no user name
    // or range, authmode 0 and permissions 127.
    std::map<std::string, std::string> all = {
        {"enabled", "true"},       {"comment", ""},     {"logprofiles", "false"},
        {"ldapprofiles", ""},      {"interfaces", ""},  {"iprange", ""},
        {"authmode", "0"},         {"username", ""},    {"password", ""},
        {"permissions", "127"},    {"bypass", "0"},     {"interfaceuser", ""},
        {"interfacepassword", ""}, {"addprofiles", ""},
    };
    // Given fields replace defaults; a name not in the order list below would be stored but never
    // written.
    for (auto &[name, value] : fields) all[name] = value;
    // The fixed order makes field positions stable, and tests read stored values by position: 7 is
    // the user name, 8 its password, 11 the interface user and 12 its password.
    static const char *const order[] = {
        "enabled", "comment",       "logprofiles",       "ldapprofiles", "interfaces",
        "iprange", "authmode",      "username",          "password",     "permissions",
        "bypass",  "interfaceuser", "interfacepassword", "addprofiles"};
    // Produces for example <allow><enabled>true</enabled>...</allow>; values are inserted as they
    // are, without XML escaping.
    std::string text = "<" + list + ">";
    for (const char *name : order)
        text += std::string("<") + name + ">" + all[name] + "</" + name + ">";
    return text + "</" + list + ">";
}

// Builds the Basic credential: user "a" with password "b" encodes "a:b" in Base64.
std::string basic(const std::string &user, const std::string &password) {
    return "Basic " + to64frombits(user + ":" + password);
}

// Hashes with crypt under a fresh salt, so two hashes of one password differ.
std::string crypt_hash(const std::string &password) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // A null prefix with count 0 lets the library choose its default method; the call fails only
    // if no salt could be made.
    EXPECT_TRUE(crypt_gensalt_rn(nullptr, 0, nullptr, 0, salt, sizeof(salt)));
    // crypt_r requires its work area to be zeroed before its first use.
    struct crypt_data data = {};
    return crypt_r(password.c_str(), salt, &data);
}

class AccessTest : public ::testing::Test {
  protected:
    // The section definitions are parsed once into the global sectionxml for every test in the
    // suite.
    static void SetUpTestSuite() {
        sectionxml = new tinyxml2::XMLDocument;
        // The file is read from the build's configured etc directory; if it does not load, the
        // suite's setup stops.
        ASSERT_EQ(sectionxml->LoadFile(QV_ETC_DIR "section.xml"), tinyxml2::XML_SUCCESS);
    }
    static void TearDownTestSuite() {
        delete sectionxml;
        sectionxml = nullptr;
    }
    // Each test starts from reset settings, with new sections published through general_section,
    // template_section and access_section, so no configuration carries over between tests.
    void SetUp() override {
        settings_reset();
        proxyhost = "proxy.test";
        // A fresh cache per test keeps one test's cached password verdicts from deciding another
        // test's checks.
        password_cache_set(password_cache_create(101));
        general = std::make_unique<GeneralSection>();
        general_section = general.get();
        templates = std::make_unique<TemplateSection>();
        template_section = templates.get();
        section = std::make_unique<AccessSection>();
        access_section = section.get();
    }
    // The global pointers are cleared before the objects they point at are freed, in the reverse
    // order of SetUp.
    void TearDown() override {
        access_section = nullptr;
        section.reset();
        template_section = nullptr;
        templates.reset();
        general_section = nullptr;
        general.reset();
        password_cache_set(nullptr);
        settings_reset();
    }

    // Loads the access section's values: the global fields and the entries.
    void configure(bool allowfirst, const std::string &entries, int defaultpermissions = 30,
                   bool ntlm = false) {
        // allowfirst chooses which list is consulted first, defaultpermissions gives the flags a
        // client gets when no entry decides (30 unless given), and ntlm adds the Negotiate and
        // NTLM challenges.
        std::string text = "<quillvane><access><allowfirst>" +
                           std::string(allowfirst ? "true" : "false") + "</allowfirst><ntlm>" +
                           (ntlm ? "true" : "false") + "</ntlm><defaultpermissions>" +
                           std::to_string(defaultpermissions) +
                           "</defaultpermissions><ntlmhost></ntlmhost><ntlmport>8080</ntlmport>" +
                           entries + "</access></quillvane>";
        tinyxml2::XMLDocument document;
        // The document text is streamed into the failure message, so a malformed entry can be
        // seen.
        ASSERT_EQ(document.Parse(text.c_str()), tinyxml2::XML_SUCCESS) << text;
        // A later call loads over the earlier one; several tests depend on this to change rules in
        // the middle of a test, including while other threads check requests.
        section->load(document, 1);
    }
    // Loads the general section with only the given trusted proxy ranges.
    void trust(const std::string &ranges) {
        std::string text = "<quillvane><general><trustedproxies>" + ranges +
                           "</trustedproxies></general></quillvane>";
        tinyxml2::XMLDocument document;
        ASSERT_EQ(document.Parse(text.c_str()), tinyxml2::XML_SUCCESS);
        // Nothing else in the general section is set, so every other general setting stays at its
        // default.
        general->load(document, 0);
    }

    // A fresh connection from `ip` to the listener 127.0.0.1:8080.
    std::unique_ptr<CONNECTION_T> connect(const std::string &ip = "10.0.0.5") {
        auto connection = std::make_unique<CONNECTION_T>();
        connection->ip = ip;
        connection->port = 8080;
        connection->interface = "127.0.0.1";
        return connection;
    }
    // Puts a request on the connection (absolute form unless `origin`) with
    // extra header lines, and runs the authentication stage on it.
    int request(CONNECTION_T *connection, const std::string &lines = "", bool origin = false) {
        // Clears the answer, the flags and the log record left by an earlier run, so one
        // connection can carry several requests; the username and the auth state are not reset
        // here.
        connection->req.response.reset();
        connection->req.access_flags = 0;
        connection->log = LogEntry{};
        // The absolute form is a request through the proxy and is challenged with 407 and
        // Proxy-Authorization; the origin form is a request to the proxy itself and is challenged
        // with 401 and Authorization.
        std::string text = origin ? "GET /page HTTP/1.1\r\nHost: proxy.test\r\n"
                                  : "GET http://example.com/page HTTP/1.1\r\nHost: example.com\r\n";
        // Each extra line brings its own CRLF; the CRLF added here closes the header.
        text += lines + "\r\n";
        connection->req.request = http_header_parse_request(text);
        EXPECT_TRUE(connection->req.request) << text;
        // A header that does not parse gives -1, so it cannot be taken for the stage's 0 or 1.
        if (!connection->req.request) return -1;
        // The tests read 0 as admitted to go on, with no answer set, and 1 as answered by the
        // proxy with a challenge or a refusal page.
        return stage_result(access_auth(connection, nullptr));
    }
    int with_credentials(CONNECTION_T *connection, const std::string &user,
                         const std::string &password) {
        return request(connection, "Proxy-Authorization: " + basic(user, password) + "\r\n");
    }

    std::unique_ptr<GeneralSection> general;
    std::unique_ptr<TemplateSection> templates;
    std::unique_ptr<AccessSection> section;
};

// Writes the answer's header lines in order as "name: value" lines, so one string comparison
// checks which challenges were offered and in what order.
std::string challenge_lines(const HEADER &response) {
    std::string text;
    for (const HTTP_HEADER &line : response.lines) text += line.name + ": " + line.value + "\n";
    return text;
}

// Each case loads its own entries and checks either a refusal, which is a 200 page with its text
// and a 403 denied log record, or admission with the entry's flags and an anonymous identity.
TEST_F(AccessTest, ListOrdersDecideAsAllowAndDenyLists) {
    const std::string office = "10.0.0.0-10.0.0.255";
    struct Case {
        bool allowfirst;
        std::string entries;
        std::string ip;
        int permissions;  // expected access_flags; -1: refused
    } cases[] = {
        {false, "", "10.0.0.5", 30},  // no entries: default record, proxying only
        {true, "", "10.0.0.5", -1},   // allow list first and empty: nobody
        {true, entry("allow", {{"iprange", office}}) + entry("deny", {{"iprange", "10.0.0.5"}}),
         "10.0.0.5", -1},
        {true, entry("allow", {{"iprange", office}}) + entry("deny", {{"iprange", "10.0.0.5"}}),
         "10.0.0.6", 127},
        {true, entry("allow", {{"iprange", office}}), "192.168.1.1", -1},
        {false,
         entry("deny", {{"iprange", office}}) +
             entry("allow", {{"iprange", "10.0.0.5"}, {"permissions", "7"}}),
         "10.0.0.5", 7},
        {false, entry("deny", {{"iprange", office}}) + entry("allow", {{"iprange", "10.0.0.5"}}),
         "10.0.0.6", -1},
        {false, entry("deny", {{"iprange", office}}), "192.168.1.1", 30},
        // The first matching allow entry decides.
        {true,
         entry("allow", {{"iprange", "10.0.0.5"}, {"permissions", "3"}}) +
             entry("allow", {{"iprange", office}, {"permissions", "5"}}),
         "10.0.0.5", 3},
        // Disabled entries never match.
        {true, entry("allow", {{"enabled", "false"}}), "10.0.0.5", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.allowfirst ? "allow first " : "deny first ") + c.ip + " " +
                     c.entries);
        // Each case reloads the section over the previous case's entries.
        configure(c.allowfirst, c.entries);
        auto connection = connect(c.ip);
        int answered = request(connection.get());
        // A refusal page goes out with status 200 while the log records 403; only CONNECT gets an
        // error status, as a later test shows.
        if (c.permissions == -1) {
            EXPECT_EQ(answered, 1);
            ASSERT_TRUE(connection->req.response);
            EXPECT_EQ(connection->req.response->code, 200) << "the page says why";
            ASSERT_TRUE(connection->req.postbody);
            EXPECT_NE(connection->req.postbody->view().find("Access denied"), std::string::npos);
            EXPECT_EQ(connection->log.status, 403);
            EXPECT_EQ(connection->log.cache_code, CACHECODE_TCP_DENIED);
            EXPECT_EQ(connection->log.filter, "access-section");
            EXPECT_EQ(connection->log.reason, "access policy restrictions");
        } else {
            EXPECT_EQ(answered, 0);
            EXPECT_FALSE(connection->req.response);
            EXPECT_EQ(connection->req.access_flags, c.permissions);
            // With no credentials the identity is "anonymous@" followed by the client address.
            EXPECT_EQ(connection->username, "anonymous@" + c.ip);
        }
    }
}

// The same entries with their user-name patterns matched in one pass and
// one by one (each wrapped in a look-ahead the multi-matcher refuses) pick
// the same entry for every name, address and list order.
TEST_F(AccessTest, OnePassPicksTheEntryThePlainScanPicks) {
    struct Rule {
        const char *list, *comment, *username, *iprange = "";
        const char *authmode = "1";
    };
    const Rule rules[] = {
        {"allow", "ann", "^ann$"},
        {"allow", "doubled", "(b)\\1ob"},  // a back-reference: PCRE2 only
        {"allow", "office staff", "^staff-", "10.0.0.0-10.0.0.255"},
        {"allow", "x before y", "x(?=y)"},  // a look-ahead: PCRE2 only
        {"allow", "carl by name", "carl", "", "0"},
        {"allow", "anyone named", ""},
        {"deny", "blocked", "^blocked"},
        {"deny", "guests outside", "guest", "192.168.0.0-192.168.255.255"},
    };
    // An empty look-ahead always succeeds, so a wrapped pattern matches exactly the names the bare
    // one does; empty patterns stay empty, so "anyone named" keeps matching every name.
    auto wrapped = [](const std::string &pattern) {
        return pattern.empty() ? pattern : "(?:" + pattern + ")(?=)";
    };
    // Only entries with authmode "1" are wrapped in the plain variant, so the carl entry, with
    // authmode "0", keeps the same pattern in both.
    auto entries = [&](bool plain) {
        std::string out;
        for (const Rule &rule : rules)
            out += entry(rule.list, {{"comment", rule.comment},
                                     {"authmode", rule.authmode},
                                     {"username", plain && std::string(rule.authmode) == "1"
                                                      ? wrapped(rule.username)
                                                      : rule.username},
                                     {"iprange", rule.iprange}});
        return out;
    };
    const char *const users[] = {"ann",  "ANN",     "bbob",  "staff-1", "xy",
                                 "carl", "blocked", "guest", "nobody"};
    const char *const ips[] = {"10.0.0.5", "192.168.1.1", "not-an-address"};
    auto decisions = [&](bool allowfirst, bool plain) {
        configure(allowfirst, entries(plain));
        std::vector<std::string> out;
        for (const char *ip : ips)
            for (const char *user : users) {
                auto connection = connect(ip);
                std::string name = user;
                // Entries are read under the section's read lock while check runs; check may
                // change name through its pointer.
                SectionReadLock lock(*section);
                const Access *access = section->check(connection.get(), &name, nullptr);
                // A null result means refused; an entry with an empty comment is the default
                // record.
                out.push_back(!access                   ? "refused"
                              : access->comment.empty() ? "default"
                                                        : access->comment);
            }
        return out;
    };
    // Both list orders are compared, since the first matching entry depends on which list is
    // consulted first.
    for (bool allowfirst : {false, true}) {
        std::vector<std::string> one_pass = decisions(allowfirst, false);
        EXPECT_EQ(one_pass, decisions(allowfirst, true))
            << (allowfirst ? "allow list first" : "deny list first");
        if (allowfirst) {  // a few by hand, so that both cannot agree on nonsense
            // "ANN" at index 1 picks the ^ann$ entry, so user name patterns ignore letter case.
            EXPECT_EQ(one_pass[0], "ann");
            EXPECT_EQ(one_pass[1], "ann");
            EXPECT_EQ(one_pass[2], "doubled");
            EXPECT_EQ(one_pass[3], "office staff");
            EXPECT_EQ(one_pass[4], "x before y");
            EXPECT_EQ(one_pass[6], "refused");
            EXPECT_EQ(one_pass[9 + 3], "anyone named");  // staff outside the office
            EXPECT_EQ(one_pass[9 + 7], "refused");       // a guest outside
            EXPECT_EQ(one_pass[18], "refused");          // the address is unusable
        }
    }
}

TEST_F(AccessTest, InterfacePatternsSelectListeners) {
    struct Case {
        std::string pattern;
        bool matches;
    } cases[] = {
        {"*:*", true},
        {"127.0.0.1:*", true},
        {"*:8080", true},
        {"127.0.0.1:8080", true},
        {"127.0.0.1:9090", false},
        {"*:9090", false},
        {"127.0.0.1", false},
        {"10.1.1.1:*", false},
        {"127.0.0.1:80x", false},
        {"10.1.1.1:*,*:8080", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pattern);
        // With the allow list first, a pattern that misses leaves no entry, so the request is
        // refused (1). Patterns without a port, with a non-numeric port, or with another address
        // or port miss, and a comma separates alternatives, any one of which may match.
        configure(true, entry("allow", {{"interfaces", c.pattern}}));
        auto connection = connect();
        EXPECT_EQ(request(connection.get()), c.matches ? 0 : 1);
    }
}

TEST_F(AccessTest, ForwardedForCountsOnlyFromTrustedProxies) {
    configure(true, entry("allow", {{"iprange", "10.9.9.9"}, {"permissions", "6"}}));
    const std::string forged = "X-Forwarded-For: 10.9.9.9\r\n";

    auto connection = connect("127.0.0.1");
    EXPECT_EQ(request(connection.get(), forged), 1) << "nobody is trusted by default";

    trust("192.168.0.1");
    EXPECT_EQ(request(connection.get(), forged), 1) << "127.0.0.1 is not a trusted proxy";

    // This call replaces the trusted ranges, and now the connection's own address is trusted.
    trust("127.0.0.1");
    EXPECT_EQ(request(connection.get(), forged), 0);
    EXPECT_EQ(connection->username, "anonymous@10.9.9.9");
    EXPECT_EQ(connection->log.client_address, "10.9.9.9");
    EXPECT_EQ(request(connection.get(), "X-Forwarded-For: 1.2.3.4, 10.9.9.9\r\n"), 0);
    EXPECT_EQ(request(connection.get(), "X-Forwarded-For: 10.9.9.9, 1.2.3.4\r\n"), 1);
    // An unreadable value is ignored: the proxy's own address is the client.
    EXPECT_EQ(request(connection.get(), "X-Forwarded-For: bogus\r\n"), 1);
    // The refusal is still logged as 403 with the connection's own address.
    EXPECT_EQ(connection->log.status, 403);
    EXPECT_EQ(connection->log.client_address, "127.0.0.1");
}

TEST_F(AccessTest, RulesThatNeedCredentialsChallenge) {
    configure(true, entry("allow", {{"authmode", "1"}, {"username", "^alice$"}}));
    auto connection = connect();
    // A body is put on the request first so that the test can see it dropped by the challenge.
    connection->req.postbody = std::make_unique<Filebuf>();
    connection->req.postbody->Add("client body with a secret");
    // The entry needs credentials and none are sent, so a 407 comes back asking for Basic, with
    // the proxy host as the realm.
    EXPECT_EQ(request(connection.get()), 1);
    ASSERT_TRUE(connection->req.response);
    EXPECT_EQ(connection->req.response->code, 407);
    EXPECT_EQ(challenge_lines(*connection->req.response),
              "Proxy-Authenticate: Basic realm=\"proxy.test\"\n");
    EXPECT_TRUE(!connection->req.postbody || connection->req.postbody->size == 0)
        << "a challenge never carries the client's body";
    EXPECT_EQ(connection->log.status, 407);
    EXPECT_EQ(connection->log.reason, "Proxy Authentication Required");
    EXPECT_EQ(connection->req.variables["REASON"], "Proxy Authentication Required");
    // The client connection is not kept open after a challenge.
    EXPECT_EQ(connection->keepalive_client, 0);

    // The origin form addresses the proxy's own page, so the challenge becomes 401 with
    // WWW-Authenticate and a different log reason.
    auto direct = connect();
    EXPECT_EQ(request(direct.get(), "", true), 1);
    EXPECT_EQ(direct->req.response->code, 401);
    EXPECT_EQ(challenge_lines(*direct->req.response),
              "WWW-Authenticate: Basic realm=\"proxy.test\"\n");
    EXPECT_EQ(direct->log.reason, "WWW Authentication Required");

    // With ntlm on, Negotiate and NTLM are offered before Basic, in that order.
    configure(true, entry("allow", {{"authmode", "1"}}), 30, true);
    auto offered = connect();
    EXPECT_EQ(request(offered.get()), 1);
    EXPECT_EQ(challenge_lines(*offered->req.response),
              "Proxy-Authenticate: Negotiate\nProxy-Authenticate: NTLM\n"
              "Proxy-Authenticate: Basic realm=\"proxy.test\"\n");
    // NTLM cannot prove anybody yet: its credentials end in the challenge.
    EXPECT_EQ(request(offered.get(), "Proxy-Authorization: NTLM TlRMTVNTUAABAAAA\r\n"), 1);
    EXPECT_EQ(offered->req.response->code, 407);
    // This NTLM answer is logged with its own reason, unlike the plain challenge.
    EXPECT_EQ(offered->log.reason, "Invalid SSO Auth");
}

TEST_F(AccessTest, RequestsToTheProxyItselfAuthenticateWithAuthorization) {
    // No authmode is given, so the entry has authmode 0 with a name and a plain-text password.
    configure(true, entry("allow", {{"username", "bob"}, {"password", "b"}}));
    const std::string www = "Authorization: " + basic("bob", "b") + "\r\n";
    auto connection = connect();
    EXPECT_EQ(request(connection.get(), www, true), 0);
    EXPECT_EQ(connection->username, "bob@10.0.0.5");
    // Proxy credentials are not the proxy's own pages' credentials.
    auto proxy_form = connect();
    EXPECT_EQ(request(proxy_form.get(), "Proxy-Authorization: " + basic("bob", "b") + "\r\n", true),
              1);
    EXPECT_EQ(proxy_form->req.response->code, 401);
    // Authorization meant for an origin is never taken as the proxy's.
    auto origin = connect();
    EXPECT_EQ(request(origin.get(), www), 1);
    EXPECT_EQ(origin->req.response->code, 407);
}

TEST_F(AccessTest, RuleCredentialsPlainAndHashed) {
    // Three allow entries: a plain password, a crypt hash and a name with no password; the entry
    // that verifies sets the flags.
    configure(
        true,
        entry("allow", {{"username", "bob"}, {"password", "b0b-pass"}, {"permissions", "6"}}) +
            entry("allow", {{"username", "carol"}, {"password", crypt_hash("c-pass")}}) +
            entry("allow", {{"username", "dave"}, {"permissions", "2"}}));
    auto connection = connect();
    EXPECT_EQ(with_credentials(connection.get(), "bob", "b0b-pass"), 0);
    EXPECT_EQ(connection->username, "bob@10.0.0.5");
    EXPECT_EQ(connection->req.access_flags, 6);
    EXPECT_FALSE(connection->req.request->proxy_authorization.size()) << "never forwarded upstream";

    auto hashed = connect();
    EXPECT_EQ(with_credentials(hashed.get(), "carol", "c-pass"), 0);
    EXPECT_EQ(hashed->username, "carol@10.0.0.5");
    auto wrong = connect();
    // One changed letter is refused, so passwords are compared case-sensitively, hashed ones as
    // well.
    EXPECT_EQ(with_credentials(wrong.get(), "carol", "c-pasS"), 1);
    EXPECT_EQ(wrong->req.response->code, 407);
    EXPECT_EQ(with_credentials(wrong.get(), "bob", ""), 1) << "an empty password is verified too";

    // A name without a password admits clients that give no credentials, as
    // anonymous; without credentials bob's entry asks for them.
    auto anonymous = connect();
    // This reload leaves only the name-only entry, so a request without credentials is admitted
    // with its permissions.
    configure(true, entry("allow", {{"username", "dave"}, {"permissions", "2"}}));
    EXPECT_EQ(request(anonymous.get()), 0);
    EXPECT_EQ(anonymous->username, "anonymous@10.0.0.5");
    EXPECT_EQ(anonymous->req.access_flags, 2);
}

TEST_F(AccessTest, CredentialsThatMatchNoRuleFallBackToAnonymous) {
    // The only entry has no user name: it never matches a request that
    // carries credentials, but admits the client as anonymous.
    configure(true, entry("allow", {{"permissions", "6"}}));
    auto connection = connect();
    // The stage returns 0 and the identity stays anonymous: the name sent is neither verified nor
    // kept.
    EXPECT_EQ(with_credentials(connection.get(), "mallory", "x"), 0);
    EXPECT_EQ(connection->username, "anonymous@10.0.0.5") << "the claimed name is not kept";
    EXPECT_EQ(connection->req.access_flags, 6);
}

TEST_F(AccessTest, UnusableCredentialsAreRefusedCleanly) {
    // Authmode 1 with the pattern "." admits nearly any name through PAM, and pamfile is set to a
    // name used only here; each case below must be refused before it gets that far.
    configure(true, entry("allow", {{"authmode", "1"}, {"username", "."}}));
    pamfile = "quillvane-test-never-reached";
    const std::string long_name(600, 'u');
    // Cases: a 600-byte name, a 600-byte password, an empty password, text that is not Base64, no
    // colon, an empty user, no value, another scheme, a newline in the name, and a 16000-byte
    // value.
    const std::string cases[] = {
        "Proxy-Authorization: " + basic(long_name, "pw") + "\r\n",
        "Proxy-Authorization: " + basic("user", std::string(600, 'p')) + "\r\n",
        "Proxy-Authorization: " + basic("user", "") + "\r\n",
        "Proxy-Authorization: Basic !!!not-base64!!!\r\n",
        "Proxy-Authorization: Basic " + to64frombits("nocolon") + "\r\n",
        "Proxy-Authorization: Basic " + to64frombits("a:") + "\r\n",
        "Proxy-Authorization: Basic\r\n",
        "Proxy-Authorization: Bearer abc\r\n",
        "Proxy-Authorization: " + basic("us\ner", "pw") + "\r\n",
        "Proxy-Authorization: Basic " + std::string(16000, 'A') + "\r\n",
    };
    for (const std::string &lines : cases) {
        SCOPED_TRACE(lines.substr(0, 80));
        auto connection = connect();
        EXPECT_EQ(request(connection.get(), lines), 1);
        ASSERT_TRUE(connection->req.response);
        EXPECT_EQ(connection->req.response->code, 407);
        // A refusal sets no identity at all, not even an anonymous one.
        EXPECT_EQ(connection->username, "");
    }
    // Every cache bucket must still be empty, so no case was looked up or recorded.
    for (const auto &bucket : password_cache_get()->buckets)
        EXPECT_TRUE(bucket.empty()) << "nothing reached PAM or the cache";
}

// A child proxy pools one connection for many users and a browser may
// switch accounts: each Basic request is verified on its own. Only NTLM or
// Negotiate pin the connection to the user they proved.
TEST_F(AccessTest, EachBasicRequestIsVerifiedOnItsOwn) {
    configure(true, entry("allow", {{"username", "bob"}, {"password", "b"}}) +
                        entry("allow", {{"username", "eve"}, {"password", "e"}}));
    auto connection = connect();
    EXPECT_EQ(with_credentials(connection.get(), "bob", "b"), 0);
    EXPECT_EQ(connection->username, "bob@10.0.0.5");
    EXPECT_EQ(with_credentials(connection.get(), "eve", "e"), 0);
    EXPECT_EQ(connection->username, "eve@10.0.0.5");
    // Eve, with bob's password, is refused even right after eve was admitted on this same
    // connection.
    EXPECT_EQ(with_credentials(connection.get(), "eve", "b"), 1) << "still verified";
    EXPECT_EQ(connection->req.response->code, 407);
    EXPECT_EQ(with_credentials(connection.get(), "bob", "b"), 0);
    EXPECT_EQ(connection->username, "bob@10.0.0.5");

    auto proven = connect();
    // With the state set to proven for bob, Basic credentials naming eve do not match the pinned
    // user.
    proven->auth_state = AUTH_STATE_PROVEN;
    proven->auth_user = "bob";
    EXPECT_EQ(with_credentials(proven.get(), "eve", "e"), 1) << "pinned by NTLM to bob";
    EXPECT_EQ(proven->req.response->code, 407);
    EXPECT_EQ(proven->username, "");
}

// With the deny list first, a name sent with the request never escapes a
// denied range, and a name no rule verified never becomes the identity.
TEST_F(AccessTest, ClaimedNamesNeitherEscapeDenyEntriesNorBecomeIdentities) {
    const std::string office = "10.0.0.0-10.0.0.255";
    // With the deny list consulted first, this entry refuses the whole office range.
    const std::string deny_office = entry("deny", {{"iprange", office}});
    const std::string allow_bob =
        entry("allow", {{"iprange", "10.0.0.5"}, {"username", "bob"}, {"password", "b"}});
    struct Case {
        const char *name;
        std::string entries;
        std::string ip;
        std::string user, password;
        bool admitted;
        std::string identity;  // when admitted
    } cases[] = {
        {"denied range, any name", deny_office, "10.0.0.5", "mallory", "x", false, ""},
        {"denied range, empty name", deny_office, "10.0.0.5", "", "", false, ""},
        {"denied range, another rule's name", deny_office + allow_bob, "10.0.0.5", "mallory", "x",
         false, ""},
        {"denied range, wrong password", deny_office + allow_bob, "10.0.0.5", "bob", "x", false,
         ""},
        {"denied range, verified user", deny_office + allow_bob, "10.0.0.5", "bob", "b", true,
         "bob@10.0.0.5"},
        {"outside the range: default record", deny_office, "192.168.1.1", "mallory", "x", true,
         "anonymous@192.168.1.1"},
        {"no entries: default record", "", "10.0.0.5", "mallory", "x", true, "anonymous@10.0.0.5"},
    };
    // Only an allow entry that verifies its own user lets a client out of a denied range; where no
    // entry matches, the default record admits the client as anonymous.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        configure(false, c.entries);
        auto connection = connect(c.ip);
        int answered = with_credentials(connection.get(), c.user, c.password);
        EXPECT_EQ(answered, c.admitted ? 0 : 1);
        if (c.admitted) {
            EXPECT_FALSE(connection->req.response);
            EXPECT_EQ(connection->username, c.identity);
        } else {
            EXPECT_TRUE(connection->req.response) << "a challenge or the refusal page";
            // On refusal, the name that was sent never shows up as the identity; for the empty
            // name this looks for "@", which an empty username does not contain.
            EXPECT_EQ(connection->username.find(c.user + "@"), std::string::npos);
        }
    }
}

// A success answer to CONNECT reads as an open tunnel to the client: the
// refusal page goes with an error status, and the connection ends after it.
TEST_F(AccessTest, RefusedConnectGetsAnErrorStatusAndCloses) {
    configure(true, "");
    auto connection = connect();
    // The request is built here rather than by request(), because the request line is a CONNECT.
    connection->req.request = http_header_parse_request("CONNECT example.com:443 HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(connection->req.request);
    // access_auth is called directly so that the verdict itself is checked.
    EXPECT_EQ(access_auth(connection.get(), nullptr), Verdict::Answered);
    ASSERT_TRUE(connection->req.response);
    // Unlike the 200 page of other refusals, a refused CONNECT carries status 403 and does not
    // keep the client connection.
    EXPECT_EQ(connection->req.response->code, 403);
    EXPECT_EQ(connection->keepalive_client, 0);
    ASSERT_TRUE(connection->req.postbody);
    EXPECT_NE(connection->req.postbody->view().find("Access denied"), std::string::npos);
}

// Proxy-Authorization is taken away only when this proxy asked for it or
// verified it: otherwise it is for a parent proxy, which may be the one
// asking for it.
TEST_F(AccessTest, ProxyAuthorizationGoesOnUnlessThisProxyUsedIt) {
    struct Case {
        const char *name;
        bool allowfirst;
        std::string entries;
        std::string user, password;
        bool kept;
    } cases[] = {
        {"no rule asks for credentials", false, "", "parent-user", "pw", true},
        {"rule without a user name", true, entry("allow", {}), "parent-user", "pw", true},
        {"verified by a rule", true, entry("allow", {{"username", "bob"}, {"password", "b"}}),
         "bob", "b", false},
        {"refused by a rule", true, entry("allow", {{"username", "bob"}, {"password", "b"}}), "bob",
         "x", false},
    };
    // When kept, the header goes on unchanged for a parent proxy; otherwise it is emptied, both
    // when a rule verified the credentials and when a rule refused them.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.allowfirst, c.entries);
        auto connection = connect();
        // The result is not checked here: only what remains of the header matters.
        with_credentials(connection.get(), c.user, c.password);
        EXPECT_EQ(connection->req.request->proxy_authorization,
                  c.kept ? basic(c.user, c.password) : "");
    }
}

TEST_F(AccessTest, ProfilesBypassAndInterfaceLoginComeFromTheRule) {
    // "staff" is listed twice but comes out once, in first-seen order, and it replaces the profile
    // already on the request.
    configure(true, entry("allow", {{"addprofiles", "staff,web,staff"},
                                    {"bypass", "5"},
                                    {"interfaceuser", "admin"},
                                    {"interfacepassword", "x"},
                                    {"logprofiles", "true"}}));
    auto connection = connect();
    // A profile set before the stage runs shows that the entry's profiles replace the request's
    // list rather than being added to it.
    connection->req.profiles.push_back("old");
    EXPECT_EQ(request(connection.get()), 0);
    EXPECT_EQ(connection->req.profiles.items, (std::vector<std::string>{"staff", "web"}));
    EXPECT_EQ(connection->req.bypass, 5);
    EXPECT_EQ(connection->interface_username, "admin");
    EXPECT_EQ(connection->interface_password, "x");
}

TEST_F(AccessTest, VerifiedUsersMayBypassFiltersWhenTheRuleAllowsIt) {
    // 38 differs from 6 only in the bit worth 32. Bob's entry has that bit, and his "bypass=f"
    // command sets BYPASS_URLFILTER; eve's entry lacks it, and her bypass command leaves bypass at
    // 0.
    configure(true,
              entry("allow", {{"username", "bob"}, {"password", "b"}, {"permissions", "38"}}) +
                  entry("allow", {{"username", "eve"}, {"password", "e"}, {"permissions", "6"}}));
    auto allowed = connect();
    allowed->req.url_commands.push_back({"bypass", "f"});
    EXPECT_EQ(with_credentials(allowed.get(), "bob", "b"), 0);
    EXPECT_EQ(allowed->req.bypass, BYPASS_URLFILTER);
    auto denied = connect();
    denied->req.url_commands.push_back({"bypass", ""});
    EXPECT_EQ(with_credentials(denied.get(), "eve", "e"), 0);
    EXPECT_EQ(denied->req.bypass, 0);
}

TEST_F(AccessTest, ErrorCodesFillVariablesAndTheLogRecord) {
    struct Case {
        int code;
        const char *reason;
        int status;
        const char *log_reason;
    } cases[] = {
        {1, "Access Policy Denied", 403, "Access Policy Denied"},
        {2, "Proxy Authentication Required", 407, "Proxy Authentication Required"},
        {3, "WWW Authentication Required", 401, "WWW Authentication Required"},
        {4, "unacceptable credential length", 401, "unacceptable credential length"},
        {5, "negative in password cache", 403, "negative in password cache"},
        {8, "Invalid SSO Auth", 403, "Invalid SSO Auth"},
        {42, "Access Policy Denied", 403, "Unspecified"},
    };
    // An unknown code, 42, shows the policy reason on the page but logs "Unspecified"; codes 4 and
    // 5 log 401 and 403 under their own reasons.
    for (const Case &c : cases) {
        auto connection = connect();
        set_access_error_code(connection.get(), c.code);
        EXPECT_EQ(connection->req.variables["FILTER"], "access-restrictions");
        EXPECT_EQ(connection->req.variables["REASON"], c.reason);
        EXPECT_EQ(connection->log.status, c.status);
        EXPECT_EQ(connection->log.reason, c.log_reason);
        EXPECT_EQ(connection->log.peer, "quillvane");
        EXPECT_EQ(connection->log.cache_code, CACHECODE_TCP_DENIED);
        // Unsetting removes REASON and returns the log record to status 200 with filter "-".
        unset_access_error_code(connection.get());
        EXPECT_EQ(connection->req.variables.count("REASON"), 0u);
        EXPECT_EQ(connection->log.status, 200);
        EXPECT_EQ(connection->log.filter, "-");
    }
}

TEST_F(AccessTest, ChecksRunWhileTheRulesAreEdited) {
    const std::string rules = entry("allow", {{"permissions", "6"}}) +
                              entry("allow", {{"username", "bob"}, {"password", "b"}});
    configure(true, rules);
    std::vector<std::thread> workers;
    std::vector<int> admitted(4, 0);
    // Four threads each run 200 checks from their own address, alternating between no credentials
    // and bob's. Every check must be admitted whichever list order happens to be loaded at the
    // time.
    for (int t = 0; t < 4; t++)
        workers.emplace_back([&, t] {
            for (int i = 0; i < 200; i++) {
                auto connection = connect("10.0.0." + std::to_string(t + 1));
                int result = i % 2 ? with_credentials(connection.get(), "bob", "b")
                                   : request(connection.get());
                // Each thread writes only its own slot, so the counters need no lock.
                admitted[t] += result == 0;
            }
        });
    // The main thread reloads the same rules 50 times, flipping the list order each time, while
    // the workers run.
    for (int i = 0; i < 50; i++) configure(i % 2 == 0, rules);
    for (auto &worker : workers) worker.join();
    for (int count : admitted) EXPECT_EQ(count, 200);
}

// A crypt hash verifies its password, and a plain value must be equal to it; in both forms a
// prefix or an empty password is refused.
TEST(AccessPassword, HashesAndPlainTextCompare) {
    std::string hash = crypt_hash("s3cret");
    EXPECT_TRUE(access_password_match(hash, "s3cret"));
    EXPECT_FALSE(access_password_match(hash, "s3cre"));
    EXPECT_FALSE(access_password_match(hash, ""));
    EXPECT_TRUE(access_password_match("plain", "plain"));
    EXPECT_FALSE(access_password_match("plain", "plain2"));
    EXPECT_FALSE(access_password_match("plain", ""));
}

TEST_F(AccessTest, MissingInterfacePasswordsAreGeneratedOnceAndStoredHashed) {
    configure(true, entry("allow", {{"interfaceuser", "admin"}}) +
                        entry("allow", {{"interfaceuser", "ops"}, {"interfacepassword", "kept"}}));
    // Only admin lacks an interface password, so exactly one is generated; it is returned in clear
    // text once and stored hashed at position 12.
    auto generated = section->interface_passwords_generate();
    ASSERT_EQ(generated.size(), 1u);
    EXPECT_EQ(generated[0].first, "admin");
    EXPECT_GE(generated[0].second.size(), 16u);
    // The first allow item is admin's entry and the last is ops's, in the order they were loaded.
    const Item &admin = section->subsection_get("allow")->items.front();
    const std::string &stored = admin.field_get(12).text;
    EXPECT_EQ(stored[0], '$');
    EXPECT_TRUE(access_password_match(stored, generated[0].second));
    EXPECT_EQ(section->subsection_get("allow")->items.back().field_get(12).text, "kept");
    // A second call finds every interface password set and generates nothing.
    EXPECT_TRUE(section->interface_passwords_generate().empty());

    auto connection = connect();
    EXPECT_EQ(request(connection.get()), 0);
    // The admitted connection carries the stored hash as its interface password, not the clear
    // text.
    EXPECT_EQ(connection->interface_password, stored);
}

TEST_F(AccessTest, PasswordsEnteredInTheFormsAreStoredHashedAndStillVerify) {
    configure(true, "");
    CGIMap form;
    form["section"] = "access";
    form["subsection"] = "allow";
    form["action"] = "add";
    const char *values[] = {"true", "",         "false", "",  "",      "",           "0",
                            "bob",  "b0b-pass", "6",     "0", "admin", "adm1n-pass", ""};
    // F0 to F13 follow the field order of entry(): the user name is F7, its password F8, the
    // interface user F11 and its password F12.
    for (int i = 0; i < 14; i++) form["F" + std::to_string(i)] = values[i];
    // An empty result means the action was accepted.
    ASSERT_TRUE(section->interface_action(form, nullptr).empty());
    const Item &added = section->subsection_get("allow")->items.back();
    for (int position : {8, 12}) {
        // Both password fields are stored hashed: they start with '$' and no longer hold the clear
        // text, yet bob still verifies with the clear text below.
        const std::string &stored = added.field_get(position).text;
        EXPECT_EQ(stored[0], '$') << position;
        EXPECT_EQ(stored.find("pass"), std::string::npos) << position;
    }
    EXPECT_TRUE(access_password_match(added.field_get(12).text, "adm1n-pass"));
    auto connection = connect();
    EXPECT_EQ(with_credentials(connection.get(), "bob", "b0b-pass"), 0);
    EXPECT_EQ(connection->username, "bob@10.0.0.5");
}

// PAM through pam_unix with a throw-away system user.
class AccessPamTest : public AccessTest {
  protected:
    void SetUp() override {
        AccessTest::SetUp();
        // The account is created for this test only; where that cannot be done, the test is
        // skipped instead of failed.
        account = std::make_unique<PamUser>("ac", "first-pass");
        if (!account->available()) GTEST_SKIP() << "needs root, useradd and chpasswd";
        // Password checks go through the PAM service that belongs to the account.
        pamfile = account->service;
        configure(
            true,
            entry("allow", {{"iprange", "10.0.0.99"}, {"permissions", "1"}}) +
                entry("allow", {{"authmode", "1"}, {"username", "^qvac"}, {"permissions", "6"}}));
    }
    void TearDown() override {
        account.reset();
        AccessTest::TearDown();
    }
    std::unique_ptr<PamUser> account;
};

TEST_F(AccessPamTest, VerifiesWithPamAndRemembersResults) {
    const std::string &user = account->user;
    auto connection = connect();
    EXPECT_EQ(with_credentials(connection.get(), user, "first-pass"), 0);
    EXPECT_EQ(connection->username, user + "@10.0.0.5");
    EXPECT_EQ(connection->req.access_flags, 6);
    // A verified password is recorded in the cache as accepted.
    EXPECT_EQ(check_password_cache(user, "first-pass"), PASSWORD_ACCEPTED);

    auto other = connect();
    EXPECT_EQ(with_credentials(other.get(), user, "guess"), 1);
    EXPECT_EQ(other->req.response->code, 407);
    // A wrong password is recorded in the cache as refused.
    EXPECT_EQ(check_password_cache(user, "guess"), PASSWORD_REFUSED);

    // The refusal comes from the cache: PAM would accept "guess" now.
    ASSERT_TRUE(account->set_password("guess"));
    auto again = connect();
    EXPECT_EQ(with_credentials(again.get(), user, "guess"), 1);
    // And the old password stays accepted until the cache forgets it.
    EXPECT_EQ(with_credentials(connect().get(), user, "first-pass"), 0);

    // The user flushes the cache (own name), as the "password" command does.
    auto flusher = connect();
    // Flushing removes both cache entries recorded above, so PASSCOUNT is 2, and the request is
    // answered with a 200 page instead of going on.
    flusher->req.url_commands.push_back({"password", user});
    EXPECT_EQ(with_credentials(flusher.get(), user, "first-pass"), 1);
    EXPECT_EQ(flusher->req.response->code, 200);
    EXPECT_EQ(flusher->req.variables["PASSCOUNT"], "2");
    EXPECT_EQ(flusher->req.variables["USERNAME"], user);

    // After the flush PAM is asked again, and it now accepts only the new password.
    EXPECT_EQ(with_credentials(connect().get(), user, "first-pass"), 1);
    EXPECT_EQ(with_credentials(connect().get(), user, "guess"), 0);

    // Names the pattern does not admit get no PAM call and no admission.
    auto stranger = connect();
    EXPECT_EQ(with_credentials(stranger.get(), "root", "x"), 1);
    // "root" does not match ^qvac, so no cache entry is made for it.
    EXPECT_EQ(check_password_cache("root", "x"), 0);
}

TEST_F(AccessPamTest, PasswordCommandActsOnlyForTheUserOrAnAdministrator) {
    const std::string &user = account->user;
    // The cache entry lets this user's password count as accepted from the start.
    update_password_cache(user, "first-pass", PASSWORD_ACCEPTED);
    auto connection = connect("10.0.0.7");
    // The command names another user, and this address's entry gives no interface permission, so
    // the command is ignored.
    connection->req.url_commands.push_back({"password", "somebody-else"});
    EXPECT_EQ(with_credentials(connection.get(), user, "first-pass"), 0) << "request goes on";
    EXPECT_FALSE(connection->req.response);

    // An address whose rule grants the interface permission is an administrator.
    update_password_cache("somebody-else", "x", PASSWORD_ACCEPTED);
    auto admin = connect("10.0.0.99");
    admin->req.url_commands.push_back({"password", "somebody-else"});
    EXPECT_EQ(request(admin.get()), 1);
    // PASSCOUNT 1 counts the single entry seeded for somebody-else, which is gone afterwards.
    EXPECT_EQ(admin->req.variables["PASSCOUNT"], "1");
    EXPECT_EQ(check_password_cache("somebody-else", "x"), 0);
}

TEST_F(AccessPamTest, WithTheCacheSwitchedOffEveryRequestAsksPam) {
    authflag = 1;  // -P 0:0
    const std::string &user = account->user;
    // The refusal is still written to the cache, but the cache is not read back: after the
    // password change, PAM admits the same credentials.
    EXPECT_EQ(with_credentials(connect().get(), user, "later-pass"), 1);
    EXPECT_EQ(check_password_cache(user, "later-pass"), PASSWORD_REFUSED) << "still filled";
    ASSERT_TRUE(account->set_password("later-pass"));
    EXPECT_EQ(with_credentials(connect().get(), user, "later-pass"), 0) << "not consulted";
}

TEST(AccessHeader, ChallengeLinesAndStatus) {
    // With both flags off, the header is a 407 carrying one Basic challenge for the given realm.
    auto header = auth_header(false, false, "r");
    EXPECT_EQ(header->code, 407);
    EXPECT_EQ(header->content_length, 0u);
    EXPECT_TRUE(header->header_flags & HEADER_CONTENT_LENGTH);
    HeaderWriteContext context;
    // The challenge has no body: the Content-Length flag is set and "Content-Length: 0" is
    // written.
    std::string text = header_build(*header, HEADER_TO_CLIENT, context);
    EXPECT_NE(text.find("HTTP/1.1 407 "), std::string::npos) << text;
    EXPECT_NE(text.find("Proxy-Authenticate: Basic realm=\"r\"\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Content-Length: 0\r\n"), std::string::npos) << text;
    // With both flags on, the header is a 401 whose three lines begin with Negotiate and then
    // NTLM.
    auto www = auth_header(true, true, "r");
    EXPECT_EQ(www->code, 401);
    ASSERT_EQ(www->lines.size(), 3u);
    EXPECT_EQ(www->lines[0].name, "WWW-Authenticate");
    EXPECT_EQ(www->lines[0].value, "Negotiate");
    EXPECT_EQ(www->lines[1].value, "NTLM");
}

}  // namespace
