/*
 * Tests how CGIMap parses URL-encoded form text into fields. The cases check that '+' and percent
 * escapes are decoded, that malformed escapes are kept as written, and that a later field replaces
 * an earlier one with the same name. A form with too many fields must make parse fail.
 */
#include "util/cgimap.h"

#include <gtest/gtest.h>

namespace {

TEST(CGIMapTest, ParsesDecodesAndLetsLaterFieldsReplaceEarlier) {
    struct Case {
        const char *text;
        std::map<std::string, std::string> fields;
    } cases[] = {
        {"", {}},
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"a=1&a=2", {{"a", "2"}}},
        {"name=a+b%3Cc%3E&x%20y=%26", {{"name", "a b<c>"}, {"x y", "&"}}},
        {"flag&&empty=", {{"flag", ""}, {"empty", ""}}},
        {"bad=%zz%4", {{"bad", "%zz%4"}}},
        {"eq=a=b", {{"eq", "a=b"}}},
    };
    for (const Case &c : cases) {
        CGIMap form;
        EXPECT_TRUE(form.parse(c.text)) << c.text;
        std::map<std::string, std::string> parsed(form.begin(), form.end());
        EXPECT_EQ(parsed, c.fields) << c.text;
    }
}

TEST(CGIMapTest, RefusesFormsWithTooManyFields) {
    std::string text;
    // Writes CGIMAP_FIELDS_MAX + 1 fields, one more than allowed. After the refusal, size must
    // still be within the limit.
    for (size_t i = 0; i <= CGIMAP_FIELDS_MAX; i++) text += "f" + std::to_string(i) + "=1&";
    CGIMap form;
    EXPECT_FALSE(form.parse(text));
    EXPECT_LE(form.size(), CGIMAP_FIELDS_MAX);
}

}  // namespace
