// The URL blacklist's list files: the line reader, the category tables and
// the reading of a blacklist directory.
#include "policy/blacklist_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/log_capture.h"

namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

// The lines a reader accepts from `text` fed in pieces of `piece` bytes, and
// how many it skipped.
std::pair<Lines, size_t> read_all(ListKind kind, const std::string &text, size_t piece = 0) {
    // Collects each accepted (domain, path) pair in order, through the reader's callback.
    Lines lines;
    ListLineReader reader(kind, [&lines](std::string_view domain, std::string_view path) {
        lines.emplace_back(std::string(domain), std::string(path));
    });
    // A piece of 0 means one piece longer than the text, so the whole text goes in a single feed.
    if (piece == 0) piece = text.size() + 1;
    for (size_t at = 0; at < text.size(); at += piece) reader.feed(text.substr(at, piece));
    // finish hands over a last line that has no newline, such as "c.x" below.
    reader.finish();
    return {lines, reader.skipped()};
}

TEST(ListLineReader, AcceptsAndSkipsLines) {
    // A domain of exactly BLACKLIST_DOMAIN_MAX bytes is accepted and one byte more is skipped. The
    // path, a slash plus MAX - 1 bytes, is exactly BLACKLIST_PATH_MAX long.
    const std::string long_domain(BLACKLIST_DOMAIN_MAX, 'a');
    const std::string long_path = "/" + std::string(BLACKLIST_PATH_MAX - 1, 'p');
    struct Case {
        ListKind kind;
        std::string text;
        Lines lines;
        size_t skipped;
    } cases[] = {
        {ListKind::Domains, "bad.x\nWWW.Other.Y\r\n", {{"bad.x", ""}, {"www.other.y", ""}}, 0},
        // Cut at the first CR; blanks around a line dropped; blank lines ignored.
        {ListKind::Domains,
         "a.x\rgarbage here\n  b.x\t\n\n   \n\r\nc.x",
         {{"a.x", ""}, {"b.x", ""}, {"c.x", ""}},
         0},
        // One trailing dot dropped; a lone dot or two trailing ones make no domain.
        {ListKind::Domains, "dot.x.\n.\ntwo.x..\n", {{"dot.x", ""}}, 2},
        // Inner blanks and control bytes.
        {ListKind::Domains, "a b.x\nc\x01.x\nd\x7f.x\nok.x\n", {{"ok.x", ""}}, 3},
        // The longest domain, and one byte more.
        {ListKind::Domains, long_domain + "\n" + long_domain + "b\n", {{long_domain, ""}}, 1},
        {ListKind::Urls,
         "bad.x/ads/\nBad.X/Pics\nplain.x\n/nodomain\n",
         {{"bad.x", "/ads/"}, {"bad.x", "/Pics"}, {"plain.x", ""}},
         1},
        {ListKind::Urls, "p.x" + long_path + "\np.x" + long_path + "q\n", {{"p.x", long_path}}, 1},
        {ListKind::Urls, long_domain + "/a\n" + long_domain + "b/a\n", {{long_domain, "/a"}}, 1},
    };
    for (const Case &c : cases) {
        // Every case is fed whole, one byte at a time and in 3-byte pieces, so the results must
        // not depend on where feeds cut a line.
        for (size_t piece : {size_t(0), size_t(1), size_t(3)}) {
            auto [lines, skipped] = read_all(c.kind, c.text, piece);
            EXPECT_EQ(lines, c.lines) << c.text << " in pieces of " << piece;
            EXPECT_EQ(skipped, c.skipped) << c.text << " in pieces of " << piece;
        }
    }
}

TEST(ListLineReader, HostileInputLosesNothingValid) {
    // A 10 MB line between two good ones, fed in file-sized pieces.
    std::string text = "before.x\n" + std::string(10 << 20, 'z') + "\nafter.x\n";
    // The 10 MB line counts as one skipped line, and the lines on either side of it still come
    // through.
    auto [lines, skipped] = read_all(ListKind::Domains, text, 1 << 16);
    EXPECT_EQ(lines, (Lines{{"before.x", ""}, {"after.x", ""}}));
    EXPECT_EQ(skipped, 1u);

    // Binary bytes: every line with a control byte is skipped, the good
    // ones stay.
    std::mt19937 random(7);
    std::string binary;
    for (int i = 0; i < 100000; i++) binary += static_cast<char>(random());
    binary += "\ngood.x\n";
    auto [found, dropped] = read_all(ListKind::Urls, binary, 4096);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.back(), (std::pair<std::string, std::string>{"good.x", ""}));
    EXPECT_GT(dropped, 0u);
    // No accepted domain or path may contain a control byte or a space.
    for (const auto &[domain, path] : found)
        for (char c : domain + path) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == ' ');
}

TEST(BlacklistQuery, NamesAtLabelBoundariesShortestFirst) {
    // The host is given in mixed case with a trailing dot, both of which names() must undo.
    BlacklistQuery query("WWW.Bad.X.", "/p");
    std::vector<std::string> names;
    for (const auto &name : query.names()) names.emplace_back(query.text(name));
    // Names are the host's suffixes at label boundaries, lowercased, without the trailing dot,
    // shortest first.
    EXPECT_EQ(names, (std::vector<std::string>{"x", "bad.x", "www.bad.x"}));
    EXPECT_EQ(query.path(), "/p");
    // An empty host yields no names at all.
    EXPECT_TRUE(BlacklistQuery("", "/").names().empty());
}

bool listed(const BlacklistCategory &category, const std::string &host,
            const std::string &path = "/") {
    return category.matches(BlacklistQuery(host, path));
}

// A domains-only line lists a domain and its subdomains. Lines with paths list only paths that
// start with one of them, compared without regard to case, and domain_count counts each distinct
// domain once.
TEST(BlacklistCategory, DomainsPathsAndBoth) {
    BlacklistCategory category("alpha");
    category.add("bad.x", "");
    category.add("paths.y", "/Ads/");
    category.add("paths.y", "/track");
    category.add("both.z", "");
    category.add("both.z", "/only/");
    category.add("both.z", "");  // a repeated domains line changes nothing
    category.seal();
    EXPECT_EQ(category.domain_count(), 3u);

    struct Case {
        const char *host, *path;
        bool listed;
    } cases[] = {
        {"bad.x", "/", true},           {"www.bad.x", "/a", true},
        {"a.b.bad.x", "/", true},       {"BAD.X.", "/", true},
        {"notbad.x", "/", false},       {"x", "/", false},
        {"bad.x.y", "/", false},        {"paths.y", "/ads/1", true},
        {"paths.y", "/ADS/", true},     {"www.paths.y", "/trackme", true},
        {"paths.y", "/ads", false},     {"paths.y", "/", false},
        {"both.z", "/only/here", true}, {"both.z", "/elsewhere", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(listed(category, c.host, c.path), c.listed) << c.host << c.path;

    std::vector<std::string> rows;
    category.each([&rows](std::string_view domain, const std::vector<std::string_view> &paths) {
        std::string row(domain);
        for (std::string_view path : paths) row += " " + std::string(path);
        rows.push_back(row);
        return true;
    });
    EXPECT_EQ(rows, (std::vector<std::string>{"bad.x", "paths.y /Ads/ /track", "both.z /only/"}));
}

TEST(BlacklistCategory, ManyNamesAreAllFound) {
    Blacklist blacklist;
    BlacklistCategory &category = blacklist.categories.emplace_back("big");
    constexpr int COUNT = 200000;
    // The table is sized for a quarter of the names, so adding them all makes it grow.
    category.reserve(COUNT / 4, COUNT);  // too few: the table grows
    for (int i = 0; i < COUNT; i++) category.add("host" + std::to_string(i) + ".example", "");
    category.seal();
    // Sealing the Blacklist builds a filter over all category names, which blacklist.query
    // applies.
    blacklist.seal();
    EXPECT_EQ(category.domain_count(), static_cast<size_t>(COUNT));
    // Every 997th host is checked, through a subdomain, both directly and through the filtered
    // query.
    for (int i = 0; i < COUNT; i += 997) {
        std::string host = "www.host" + std::to_string(i) + ".example";
        EXPECT_TRUE(listed(category, host)) << i;
        // The filter over all names keeps every listed one.
        EXPECT_TRUE(category.matches(blacklist.query(host, "/"))) << i;
    }
    size_t passed_filter = 0;
    for (int i = COUNT; i < COUNT + 1000; i++) {
        std::string host = "host" + std::to_string(i) + ".example";
        EXPECT_FALSE(listed(category, host)) << i;
        // Adds up how many names of each unlisted host get past the filter.
        passed_filter += blacklist.query(host, "/").names().size();
    }
    // Of 2,000 names not listed (the host and "example"), few get past it.
    EXPECT_LT(passed_filter, 100u);
    // The sealed table stays small: names plus a few slots each.
    EXPECT_LT(category.memory(), static_cast<size_t>(COUNT) * 40);
    BlacklistCategory empty("empty");
    empty.seal();
    // A sealed category with nothing added matches nothing.
    EXPECT_FALSE(listed(empty, "anything.x"));
}

class BlacklistDirectory : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each test gets a fresh directory from mkdtemp, and TearDown removes it.
        char pattern[] = "/tmp/qv-blacklist-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    void write(const std::string &relative, const std::string &text) {
        std::filesystem::path path = root / relative;
        std::filesystem::create_directories(path.parent_path());
        // Binary mode writes "\r\n" and NUL bytes exactly as given.
        std::ofstream(path, std::ios::binary) << text;
    }

    std::filesystem::path root;
};

TEST_F(BlacklistDirectory, ReadsCategoriesAndSkipsWhatIsNoList) {
    write("beta/domains", "beta.x\n");
    write("alpha/domains", "bad.x\r\nbroken line\n");
    write("alpha/urls", "bad.x/only/\nurl.y/p\n");
    write("README", "a plain file is no category\n");
    std::filesystem::create_directories(root / "empty");
    // The explicit length of 14 keeps the NUL bytes, which a plain C string would cut off.
    write("binary/domains", std::string("\x7f"
                                        "ELF\x02\x01\x01\0\0\0\n\x01\x02\x03",
                                        14));
    std::filesystem::create_directories(root / "dirfile/domains");
    // A FIFO named urls: it must be skipped as not a file rather than opened and read.
    ASSERT_EQ(mkfifo((root / "dirfile/urls").c_str(), 0600), 0);

    LogCapture log;
    std::unique_ptr<Blacklist> blacklist = blacklist_read(root.string());
    ASSERT_NE(blacklist, nullptr);
    std::vector<std::string> names;
    for (const auto &category : blacklist->categories) names.push_back(category.name());
    // Categories come back in name order. The empty directory and dirfile are kept, and the plain
    // file README is not a category.
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "binary", "dirfile", "empty"}));
    EXPECT_EQ(blacklist->index_of("beta"), 1);
    EXPECT_EQ(blacklist->index_of("README"), -1);

    const BlacklistCategory &alpha = blacklist->categories[0];
    EXPECT_TRUE(listed(alpha, "bad.x", "/only/this"));
    EXPECT_FALSE(listed(alpha, "bad.x", "/other"));
    EXPECT_TRUE(listed(alpha, "url.y", "/p"));
    // Both lines of binary/domains are skipped, so that category lists no domain.
    EXPECT_EQ(blacklist->categories[2].domain_count(), 0u);

    std::string alpha_dir = (root / "alpha").string();
    // "broken line" holds an inner blank, so one line of alpha's domains file is skipped.
    EXPECT_TRUE(log.contains("skipped 1 lines in " + alpha_dir + "/domains"));
    EXPECT_TRUE(log.contains("skipped 2 lines in " + (root / "binary").string() + "/domains"));
    EXPECT_TRUE(log.contains("skipped " + (root / "README").string() + ": not a directory"));
    // A missing urls file is logged, but beta is still read as a category.
    EXPECT_TRUE(log.contains("skipped " + (root / "beta").string() + "/urls: No such file"));
    EXPECT_TRUE(log.contains("skipped " + (root / "dirfile").string() + "/domains: not a file"));
    EXPECT_TRUE(log.contains("skipped " + (root / "dirfile").string() + "/urls: not a file"));

    // A blacklist directory that does not exist gives nullptr.
    EXPECT_EQ(blacklist_read((root / "missing").string()), nullptr);
}

}  // namespace
