// Replies of the categorisation service, read with the resolver library's
// parser: scores from exchange names that are categories, and hostile
// replies that give nothing.
#include "categories/vexmarks_dns.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr int SHOPPING = vexmarks_category_index("shopping");
constexpr int NEWS = vexmarks_category_index("news");
constexpr int SPORTS = vexmarks_category_index("sports");

// DNS message bytes: 16-bit numbers and uncompressed names.
struct Bytes {
    void u16(unsigned value) {
        bytes.push_back(static_cast<uint8_t>(value >> 8));
        bytes.push_back(static_cast<uint8_t>(value));
    }
    void name(const std::string &dotted) {
        size_t start = 0;
        while (start < dotted.size()) {
            size_t dot = dotted.find('.', start);
            if (dot == std::string::npos) dot = dotted.size();
            bytes.push_back(static_cast<uint8_t>(dot - start));
            bytes.insert(bytes.end(), dotted.begin() + static_cast<long>(start),
                         dotted.begin() + static_cast<long>(dot));
            start = dot + 1;
        }
        bytes.push_back(0);
    }
    std::vector<uint8_t> bytes;
};

// A reply to "site.cat.test MX" built byte by byte.
class Reply : public Bytes {
  public:
    explicit Reply(int answers) {
        u16(1);                 // id
        u16(0x8180);            // a response, recursion available, NOERROR
        u16(1);                 // one question
        u16(answers);           // answers
        u16(0);                 // authority
        u16(0);                 // additional
        name("site.cat.test");  // at offset 12
        u16(15);                // MX
        u16(1);                 // IN
    }
    // A record owned by the question's name, with `data` after its head.
    void record(unsigned type, const std::vector<uint8_t> &data) {
        u16(0xc00c);
        u16(type);
        u16(1);
        u16(0);
        u16(300);  // TTL
        u16(static_cast<unsigned>(data.size()));
        bytes.insert(bytes.end(), data.begin(), data.end());
    }
    void mx(unsigned preference, const std::string &exchange) {
        Bytes data;
        data.u16(preference);
        data.name(exchange);
        record(15, data.bytes);
    }
    VexmarkLookup parse() const { return vexmarks_reply_parse(bytes.data(), bytes.size()); }
};

TEST(VexmarksReply, ExchangeNamesThatAreCategoriesGiveTheirPreference) {
    Reply reply(3);
    reply.mx(7, "news");
    reply.record(5, {0xc0, 0x0c});  // a CNAME record is skipped
    reply.mx(30, "sports");
    VexmarkLookup got = reply.parse();
    ASSERT_EQ(got.outcome, VexmarkLookup::SCORES) << got.why;
    VexmarkScores expected{};
    expected[NEWS] = 7;
    expected[SPORTS] = 30;
    EXPECT_EQ(got.scores, expected);
}

TEST(VexmarksReply, OnlyExactCategoryNamesCountAndTheLaterRecordWins) {
    Reply repeated(5);
    repeated.mx(5, "shopping");
    repeated.mx(12, "shopping");
    repeated.mx(3, "news");
    repeated.mx(3, "news");
    repeated.mx(65535, "media");
    VexmarkLookup got = repeated.parse();
    ASSERT_EQ(got.outcome, VexmarkLookup::SCORES);
    EXPECT_EQ(got.scores[SHOPPING], 12);
    EXPECT_EQ(got.scores[NEWS], 3);

    // Names that only resemble a category, and none at all.
    Reply unknown(3);
    unknown.mx(10, "shopping.cat.test");
    unknown.mx(10, "Shopping");
    unknown.mx(10, "shop");
    EXPECT_EQ(unknown.parse().outcome, VexmarkLookup::NO_CATEGORY);
    EXPECT_EQ(Reply(0).parse().outcome, VexmarkLookup::NO_CATEGORY);
}

TEST(VexmarksReply, AReplyThatDoesNotParseWholeGivesNothing) {
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;

    Reply good(2);
    good.mx(10, "shopping");
    good.mx(7, "news");
    for (size_t cut : {1, 5, 12})
        cases.push_back(
            {"cut short",
             std::vector<uint8_t>(good.bytes.begin(), good.bytes.end() - static_cast<long>(cut))});

    // The exchange name points at itself.
    Reply loop(2);
    loop.mx(10, "shopping");
    size_t at = loop.bytes.size() + 12 + 2;  // head of the next record, then the preference
    loop.record(15, {0, 10, static_cast<uint8_t>(0xc0 | (at >> 8)), static_cast<uint8_t>(at)});
    cases.push_back({"compression loop", loop.bytes});

    // A pointer past the end of the message.
    Reply beyond(1);
    beyond.record(15, {0, 10, 0xcf, 0xff});
    cases.push_back({"pointer past the end", beyond.bytes});

    // Data after the exchange name, and data too short for one.
    Reply extra(1);
    extra.record(15, {0, 10, 4, 'n', 'e', 'w', 's', 0, 0});
    cases.push_back({"bytes after the name", extra.bytes});
    Reply short_data(1);
    short_data.record(15, {0, 10});
    cases.push_back({"no exchange", short_data.bytes});

    // More answers announced than present.
    Reply missing(3);
    missing.mx(10, "shopping");
    cases.push_back({"missing answers", missing.bytes});

    cases.push_back({"empty", {}});
    for (const Case &c : cases) {
        VexmarkLookup got = vexmarks_reply_parse(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(got.outcome, VexmarkLookup::FAILED) << c.what;
        EXPECT_EQ(got.scores, VexmarkScores{}) << c.what;
        EXPECT_FALSE(got.why.empty()) << c.what;
    }
}

TEST(VexmarksQuery, NamesTheServiceCannotBeAskedAboutAreNotSent) {
    // Each is refused before any resolver is asked.
    for (std::string site :
         {std::string("a..b"), std::string(".a"), std::string("a b"), std::string("a\\046b"),
          std::string(64, 'x') + ".com", std::string(250, 'x')}) {
        VexmarkLookup got = vexmarks_query(site, "cat.test");
        EXPECT_EQ(got.outcome, VexmarkLookup::NO_CATEGORY) << site;
    }
}

}  // namespace
