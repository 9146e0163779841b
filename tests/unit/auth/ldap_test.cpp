/*
 * Unit tests for the LDAP authentication helpers: filter escaping, DN splitting, login and domain
 * parsing, the DN cache, group profiles, sealed secrets and the connection pool. Most cases call
 * pure functions with fixed inputs and compare exact results. The secret test writes key files
 * under a per-process temporary directory and removes it at the end. The pool test calls
 * settings_reset before and after, because it changes the global MAXTHREADS. It also opens real
 * TCP handles to a loopback listener that accepts connections but never replies.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "auth/dn_cache.h"
#include "auth/ldap_names.h"
#include "auth/ldap_profile.h"
#include "auth/ldap_secret.h"
#include "util/settings.h"

namespace {

TEST(LdapNames, FilterValuesAreEscaped) {
    // Each filter-special byte becomes a backslash and two hex digits, so "al*" gives "al\2a". The
    // injection-shaped value turns into one literal value, not extra filter terms. The length-8
    // constructor keeps the embedded NUL that a C string literal would cut short.
    const std::pair<std::string, std::string> cases[] = {
        {"alice", "alice"},
        {"al*", "al\\2a"},
        {"alice)(uid=*", "alice\\29\\28uid=\\2a"},
        {"we(ird)*\\x", "we\\28ird\\29\\2a\\5cx"},
        {std::string("nul\0byte", 8), "nul\\00byte"},
        {"", ""},
    };
    for (const auto &[value, escaped] : cases) EXPECT_EQ(ldap_filter_escape(value), escaped);
}

TEST(LdapNames, DnComponentsFollowTheDnRules) {
    using List = std::vector<std::string>;
    EXPECT_EQ(ldap_dn_components("uid=alice,ou=people,dc=test,dc=local"),
              (List{"uid=alice", "ou=people", "dc=test", "dc=local"}));
    // An escaped comma stays inside its relative name; repeats come once.
    EXPECT_EQ(ldap_dn_components("cn=Smith\\, John,ou=a,dc=x,dc=x"),
              (List{"cn=Smith\\, John", "ou=a", "dc=x"}));
    // A multi-valued name joined by '+' stays a single component.
    EXPECT_EQ(ldap_dn_components("cn=a+sn=b,dc=x"), (List{"cn=a+sn=b", "dc=x"}));
    // A comma inside a quoted value does not split the name.
    EXPECT_EQ(ldap_dn_components("cn=\"a,b\",dc=x"), (List{"cn=\"a,b\"", "dc=x"}));
    // Spaces around a separator are dropped, but the case of types and values is kept as written.
    EXPECT_EQ(ldap_dn_components("UID=Alice , dc=x"), (List{"UID=Alice", "dc=x"}));
    // An escaped trailing space belongs to the value and survives trimming.
    EXPECT_EQ(ldap_dn_components("cn=trail\\ ,dc=x"), (List{"cn=trail\\ ", "dc=x"}));
    // An empty DN is valid and yields an empty list, not a failure.
    EXPECT_EQ(ldap_dn_components(""), List{});
    // Malformed names give nullopt rather than a partial list: text with no '=', an empty
    // component, an empty attribute type and a last component without a value.
    for (const char *bad : {"not a dn", "uid=alice,,dc=x", "=x", "cn=a,dc"})
        EXPECT_FALSE(ldap_dn_components(bad).has_value()) << bad;
    // An embedded NUL makes the whole DN invalid.
    EXPECT_FALSE(ldap_dn_components(std::string("cn=a\0b", 6)).has_value());
}

TEST(LdapNames, NamesAndDomains) {
    EXPECT_EQ(ldap_name_split("alice@test.local").user, "alice");
    EXPECT_EQ(ldap_name_split("alice@test.local").domain, "test.local");
    EXPECT_EQ(ldap_name_split("TEST\\alice").user, "alice");
    EXPECT_EQ(ldap_name_split("TEST\\alice").domain, "TEST");
    EXPECT_EQ(ldap_name_split("alice").domain, "");
    EXPECT_EQ(get_user_domain("alice@test.local"), "test.local");
    EXPECT_EQ(get_user_domain("TEST\\alice"), "TEST");
    // For a DN the domain runs from the first DC component to the end, matched ignoring case and
    // returned in its original spelling.
    EXPECT_EQ(get_user_domain("uid=alice,ou=people,DC=test,dc=local"), "DC=test,dc=local");
    EXPECT_EQ(get_user_domain("alice"), "");
    EXPECT_EQ(dn_cache_key("Alice"), dn_cache_key("aLICE"));
    // The key is computed on the upper-cased letter: 65*20 + (65>>2) + (65>>4) + 8111 = 1300 + 16
    // + 4 + 8111 = 9431.
    EXPECT_EQ(dn_cache_key("a"), uint32_t{'A' * 20 + ('A' >> 2) + ('A' >> 4) + 8111});
}

// Fills a DnRecord in aggregate order, with a default store time of 100 and a single profile "p".
DnRecord record(const std::string &login, const std::string &dn, const std::string &domain,
                time_t stored = 100) {
    return {stored, login, dn, domain, {"p"}};
}

TEST(DnCache, StoreReplaceFindAndPurge) {
    DnCache cache;
    cache.store(record("alice", "uid=alice,dc=one", "one"));
    cache.store(record("Alice", "uid=alice,dc=two", "two", 200));
    // The same login compared ignoring case, with the same domain, overwrites the earlier entry,
    // so only two records remain.
    cache.store(record("ALICE", "uid=alice,dc=one", "one", 300));  // replaces the first
    EXPECT_EQ(cache.size(), 2u);
    std::string two = "TWO";
    // The domain given is compared ignoring case, so "TWO" finds the record stored under "two".
    ASSERT_TRUE(cache.find("alice", &two));
    EXPECT_EQ(cache.find("alice", &two)->dn, "uid=alice,dc=two");
    // A plain name: the first record of that login in chain order.
    EXPECT_EQ(cache.find("alice", nullptr)->dn, "uid=alice,dc=two");
    std::string none = "three";
    EXPECT_FALSE(cache.find("alice", &none));
    // Only the record stored at 200 is older than 250, so one entry is dropped and the one stored
    // at 300 remains.
    EXPECT_EQ(cache.purge_older(250), 1u);
    EXPECT_EQ(cache.find("alice", nullptr)->stored, 300);
    // Removal ignores case, just as storing and finding do.
    cache.remove("aLiCe");
    EXPECT_EQ(cache.size(), 0u);
}

TEST(LdapGroupPool, UsersAndGroupsMakeProfiles) {
    LdapGroupPool pool;
    pool.user_insert("alice", "uid=alice,ou=people,dc=t", "t");
    pool.user_insert("ALICE", "UID=alice,ou=people,dc=t", "T");  // the same user
    pool.user_insert("bob", "uid=bob,ou=people,dc=t", "t");
    // A DN that does not parse is not added, and a case-only duplicate DN is merged, leaving alice
    // and bob.
    pool.user_insert("eve", "not a dn", "t");
    ASSERT_EQ(pool.users.size(), 2u);
    pool.group_insert("uid=alice,ou=people,dc=t", "cn=staff,ou=groups,dc=t", "t");
    // A group attaches to a user named by DN or by login. An empty domain is accepted, but
    // "elsewhere" is not, so cn=other never appears.
    pool.group_insert("bob", "cn=admins,ou=groups,dc=t", "");
    pool.group_insert("bob", "cn=other,ou=groups,dc=t", "elsewhere");
    // Profiles are the user's DN components followed by the group's components that are not
    // already there, so the second dc=t is left out.
    EXPECT_EQ(pool.users[0].profiles, (std::vector<std::string>{"uid=alice", "ou=people", "dc=t",
                                                                "cn=staff", "ou=groups"}));
    EXPECT_EQ(pool.users[1].profiles,
              (std::vector<std::string>{"uid=bob", "ou=people", "dc=t", "cn=admins", "ou=groups"}));
}

TEST(LdapSecret, StoredFormRoundTripsOnlyWithItsKey) {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("qv-ldap-secret-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string key = (dir / "a.key").string(), other = (dir / "b.key").string();
    std::string why;
    std::optional<std::string> sealed = ldap_secret_encrypt_with(key, "s3cret:pass", why);
    ASSERT_TRUE(sealed) << why;
    // rfind at position 0 checks that the sealed text starts with the prefix.
    EXPECT_EQ(sealed->rfind(LDAP_SECRET_PREFIX, 0), 0u);
    EXPECT_EQ(sealed->find("s3cret"), std::string::npos);
    // A newly created key file is readable and writable only by its owner.
    EXPECT_EQ(std::filesystem::status(key).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(ldap_secret_decrypt_with(key, *sealed, why), "s3cret:pass");
    // The same key again; another key, a damaged text and no key fail.
    EXPECT_EQ(ldap_secret_decrypt_with(key, *ldap_secret_encrypt_with(key, "x", why), why), "x");
    ASSERT_TRUE(ldap_secret_encrypt_with(other, "y", why));
    EXPECT_FALSE(ldap_secret_decrypt_with(other, *sealed, why));
    std::string damaged = *sealed;
    // Changing one character near the end must make decryption fail rather than return altered
    // text.
    damaged[damaged.size() - 3] = damaged[damaged.size() - 3] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(ldap_secret_decrypt_with(key, damaged, why));
    EXPECT_FALSE(ldap_secret_decrypt_with((dir / "none").string(), *sealed, why));
    // A value without the prefix is the password as written.
    EXPECT_EQ(ldap_secret_decrypt_with("", "plain-pass", why), "plain-pass");
    std::filesystem::remove_all(dir);
}

// A port that takes connections (into its backlog) and never answers: a
// handle connects to it without saying anything.
struct QuietPort {
    // A zeroed address binds port 0, so the system picks a free port, which getsockname then reads
    // back. The backlog of 64 lets connects finish without any accept call.
    QuietPort() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
        listen(fd, 64);
        socklen_t length = sizeof(address);
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~QuietPort() { close(fd); }
    int fd;
    int port;
};

TEST(LdapPool, LevelsDomainsAndTheCap) {
    settings_reset();
    MAXTHREADS = 40;  // at most 2 connections kept
    QuietPort quiet;
    LdapAuth entry;
    entry.domain = "test.local";
    entry.address.uri = "ldap://127.0.0.1:" + std::to_string(quiet.port);
    entry.address.shown = "127.0.0.1:" + std::to_string(quiet.port);
    auto open = [&] {
        int limit = 10;
        std::unique_ptr<LdapHandle> handle = LdapHandle::open(entry.address, limit);
        EXPECT_TRUE(handle);
        return handle;
    };
    LdapPool pool;
    // Five service connections are offered, but only two are kept under the cap, and the rest are
    // dropped.
    for (int i = 0; i < 5; i++) pool.Add(open(), entry, LDAP_LEVEL_SERVICE);
    EXPECT_EQ(pool.size(), 2u);

    // A connection last bound as a user never serves as the service's.
    pool.Clean(true);
    pool.Add(open(), entry, LDAP_LEVEL_USER);
    EXPECT_FALSE(pool.Find(entry, LDAP_LEVEL_SERVICE));
    // Find moves the handle out of the pool, which is why the pool is empty again by the final
    // size check.
    std::unique_ptr<LdapHandle> user = pool.Find(entry, LDAP_LEVEL_USER);
    EXPECT_TRUE(user);

    // Domains match ignoring case; another server's connections never.
    pool.Add(open(), entry, LDAP_LEVEL_SERVICE);
    LdapAuth other = entry;
    other.domain = "elsewhere";
    EXPECT_FALSE(pool.Find(other, LDAP_LEVEL_USER));
    other.domain = "TEST.local";
    other.address.uri = "ldap://127.0.0.2:" + std::to_string(quiet.port);
    EXPECT_FALSE(pool.Find(other, LDAP_LEVEL_USER));
    other.address.uri = entry.address.uri;
    // The same URI and domain in another case finds the service connection added above.
    EXPECT_TRUE(pool.Find(other, LDAP_LEVEL_SERVICE));

    // A broken connection is closed, not kept.
    user->broken = true;
    // A handle marked broken is discarded by Add, so nothing is stored.
    pool.Add(std::move(user), entry, LDAP_LEVEL_USER);
    EXPECT_EQ(pool.size(), 0u);
    // Restores the defaults so later tests do not see MAXTHREADS = 40.
    settings_reset();
}

}  // namespace
