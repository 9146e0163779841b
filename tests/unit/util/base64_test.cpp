// Both Base64 codecs: exact output, malformed input and output bounds.
#include "util/base64.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// Covers each input length mod 3: 0 bytes give empty text, 1 byte gives two pads, 2 bytes give one
// pad, 3 bytes give none. The last case builds a 3-byte string with a leading NUL, so raw bytes
// must be encoded as data.
TEST(Base64First, EncodeTable) {
    struct {
        std::string in;
        const char *out;
    } cases[] = {
        {"", ""},
        {"a", "YQ=="},
        {"ab", "YWI="},
        {"abc", "YWJj"},
        {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
        {std::string("\0\xff\xfe", 3), "AP/+"},
    };
    for (const auto &c : cases) EXPECT_EQ(to64frombits(c.in), c.out) << c.out;
}

// The cases show that a carriage return ends the input, so "\rYWJj" gives an empty result. A group
// with padding also ends decoding.
TEST(Base64First, DecodeTable) {
    struct {
        const char *in;
        std::optional<std::string> out;
    } cases[] = {
        {"QWxhZGRpbjpvcGVuIHNlc2FtZQ==", "Aladdin:open sesame"},
        {"YWI=", "ab"},
        {"YQ==", "a"},
        {"+ YWJj", "abc"},
        {"\rYWJj", ""},
        {"YWJj\r\nrest", "abc"},
        {"YQ==YWJj", "a"},  // decoding stops after a group with padding
        {"", ""},
        {"YW*j", std::nullopt},  // outside the alphabet
        {"YWJ", std::nullopt},   // group cut short
        {"YQ=j", std::nullopt},  // padding then data
        {"=QQQ", std::nullopt},
        {"YWJj YWJj", std::nullopt},
    };
    // The 1024-byte bound is far above every expected output, so only malformed text can return
    // nullopt here.
    for (const auto &c : cases) EXPECT_EQ(from64tobits(c.in, 1024), c.out) << c.in;
}

// The bound counts decoded bytes. "YWJjZGVm" decodes to 6 bytes, so 6 passes and 5 fails. The
// padded "YWJjZA==" gives 4 bytes, so 4 is enough.
TEST(Base64First, DecodeIsBounded) {
    EXPECT_EQ(from64tobits("YWJjZGVm", 6), "abcdef");
    EXPECT_EQ(from64tobits("YWJjZGVm", 5), std::nullopt);
    EXPECT_EQ(from64tobits("YWJjZA==", 4), "abcd");
    EXPECT_EQ(from64tobits("YWJjZA==", 3), std::nullopt);
}

TEST(Base64Second, LengthsAndBoundedEncode) {
    // Each length includes the terminating NUL: 3 bytes give 4 characters plus 1, which is 5; 4
    // bytes give 8 plus 1, which is 9.
    EXPECT_EQ(base64_encode_len(0), 1u);
    EXPECT_EQ(base64_encode_len(3), 5u);
    EXPECT_EQ(base64_encode_len(4), 9u);
    EXPECT_EQ(base64_decode_len("YWI="), 2u);
    EXPECT_EQ(base64_decode_len("YQ=="), 1u);
    EXPECT_EQ(base64_decode_len("YWJj"), 3u);
    EXPECT_EQ(base64_decode_len("="), 0u);

    char out[8];
    // Filling with 'X' exposes any byte written past the terminator.
    memset(out, 'X', sizeof out);
    // Room for 5 holds one 4-character group and its NUL. The second group is dropped whole, and
    // the return value counts characters without the NUL.
    EXPECT_EQ(base64_encode(out, "abcdef", 5), 4u);  // "YWJjZGVm" cut to fit
    EXPECT_STREQ(out, "YWJj");
    EXPECT_EQ(out[5], 'X');  // nothing written past the area
    EXPECT_EQ(base64_encode(out, "ab", sizeof out), 4u);
    EXPECT_STREQ(out, "YWI=");
    // A size of 0 writes nothing, not even a NUL, so out[0] still holds 'Y' from the call before.
    EXPECT_EQ(base64_encode(out, "ab", 0), 0u);
    EXPECT_EQ(out[0], 'Y');
}

TEST(Base64Second, DecodeSkipsForeignCharactersAndIsBounded) {
    unsigned char out[8];
    memset(out, 0xee, sizeof out);
    // CR, LF and a space between groups are skipped here. out[4] keeping 0xee shows only 4 bytes
    // were written.
    EXPECT_EQ(base64_decode(out, "YW\r\nJj ZA==", sizeof out), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 4), "abcd");
    EXPECT_EQ(out[4], 0xee);
    // This overload truncates to the bound, unlike the string overload below, which returns
    // nullopt.
    EXPECT_EQ(base64_decode(out, "YWJjZGVmZ2hpamts", 5), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 5), "abcde");
    EXPECT_EQ(base64_decode("YWJjZGVm", 6), "abcdef");
    EXPECT_EQ(base64_decode("YWJjZGVm", 5), std::nullopt);
}

TEST(Base64, RoundTripsOfRandomData) {
    // The fixed seed makes the data repeatable. Lengths 0 to 69 cover every remainder mod 3, and
    // decoding with a bound of exactly n must succeed.
    std::mt19937 rng(7);
    for (size_t n = 0; n < 70; ++n) {
        std::string data(n, '\0');
        for (auto &c : data) c = static_cast<char>(rng());
        std::string text = to64frombits(data);
        EXPECT_EQ(text, base64_encode(data));
        EXPECT_EQ(base64_decode_len(text), n);
        EXPECT_EQ(from64tobits(text, n), data);
        EXPECT_EQ(base64_decode(text, n), data);
    }
}

}  // namespace
