// Sizes, permission strings and FTP PORT arguments.
#include "util/formats.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace {

// filesize divides by 1024 and moves to the next unit at each full 1024, printing one decimal.
// 1048575 is below 1048576, so it stays in KB and shows as 1024.0 after rounding. s_filesize
// returns the number with its sign and sets the unit letter. unit_to_string gives "U" for a letter
// it does not know.
TEST(Formats, Sizes) {
    struct {
        uint64_t n;
        const char *text;
    } cases[] = {{0, "0.0 B"},           {1023, "1023.0 B"},       {1024, "1.0 KB"},
                 {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},      {1073741823, "1024.0 MB"},
                 {1073741824, "1.0 GB"}, {5368709120ULL, "5.0 GB"}};
    for (const auto &c : cases) EXPECT_EQ(filesize(c.n), c.text) << c.n;
    char unit = 0;
    EXPECT_DOUBLE_EQ(s_filesize(-2048, unit), -2.0);
    EXPECT_EQ(unit, 'K');
    EXPECT_DOUBLE_EQ(s_filesize(512, unit), 512.0);
    EXPECT_EQ(unit, 'B');
    EXPECT_STREQ(unit_to_string('G'), "GB");
    EXPECT_STREQ(unit_to_string('X'), "U");
}

// mode_parse reads an ls-style permission string and needs all ten characters, so "-rwx" gives 0.
// The loop checks that mode_create turns each parsed mode back into the same text.
TEST(Formats, Permissions) {
    EXPECT_EQ(mode_parse("-rw-r--r--"), 0644u);
    EXPECT_EQ(mode_parse("drwxr-x---"), 0750u);
    EXPECT_EQ(mode_parse("-rwsr-Sr-t"), 07755u);
    EXPECT_EQ(mode_parse("-rwx"), 0u);
    for (const char *text : {"-rw-r--r--", "-rwsr-Sr-t", "----------", "-rwxrwxrwx"})
        EXPECT_EQ(mode_create(mode_parse(text)), text);
}

TEST(Formats, FtpPort) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, "192.168.1.2", &address.sin_addr);
    address.sin_port = htons(1025);
    // The port goes in as two bytes: 1025 = 4 * 256 + 1, hence "4,1".
    EXPECT_EQ(ftpport_create(address), "192,168,1,2,4,1");
    auto back = ftpport_parse("192,168,1,2,4,1");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->sin_family, AF_INET);
    EXPECT_EQ(back->sin_addr.s_addr, address.sin_addr.s_addr);
    EXPECT_EQ(back->sin_port, address.sin_port);
    // Each of these must be refused: a wrong number of fields, an octet above 255, port 0,
    // negative or non-digit fields, an empty or space-led field, and a number too large for any
    // integer type.
    for (const char *bad :
         {"1,2,3,4,5", "1,2,3,4,5,6,7", "256,0,0,1,0,21", "1,2,3,4,0,0", "1,2,3,4,-1,2",
          "1,2,3,4,a,2", "1,2,3,4,5,", "1,2,3,4,5, 6", "", "1,2,3,4,99999999999999999999,1"}) {
        EXPECT_FALSE(ftpport_parse(bad)) << bad;
    }
}

namespace {

// An IPv4 or IPv6 socket address from its text.
sockaddr_storage address_of(const char *text, uint16_t port) {
    // Tries IPv4 text first, then IPv6; text that is neither leaves a zeroed address.
    sockaddr_storage address{};
    auto &v4 = reinterpret_cast<sockaddr_in &>(address);
    auto &v6 = reinterpret_cast<sockaddr_in6 &>(address);
    if (inet_pton(AF_INET, text, &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
    } else if (inet_pton(AF_INET6, text, &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
    }
    return address;
}

}  // namespace

TEST(Formats, FtpExtendedPort) {
    // EPRT arguments take the form |family|address|port|, with 1 for IPv4 and 2 for IPv6. Any
    // other family gives an empty string.
    EXPECT_EQ(ftp_eprt_create(address_of("192.168.1.2", 1025)), "|1|192.168.1.2|1025|");
    EXPECT_EQ(ftp_eprt_create(address_of("2001:db8::1", 65535)), "|2|2001:db8::1|65535|");
    sockaddr_storage other{};
    other.ss_family = AF_UNIX;
    EXPECT_EQ(ftp_eprt_create(other), "");

    EXPECT_EQ(ftp_epsv_parse("229 Entering Extended Passive Mode (|||6446|)"), 6446);
    // Any character may serve as the delimiter, as long as the same one appears wherever '|'
    // would.
    EXPECT_EQ(ftp_epsv_parse("229 ok (!!!1!)"), 1);
    for (const char *bad :
         {"229 Entering Extended Passive Mode (|||0|)", "229 (|||65536|)", "229 (|||6446)",
          "229 (||1|6446|)", "229 (1116446|)", "229 (|||64a6|)", "229 (|||-1|)", "229 (||||)",
          "229 (|||6446|", "229 |||6446|", "229 ( ||6446 )", "229 (|||99999999999999|)"}) {
        // Ports 0 and 65536 and above, missing parentheses or delimiters, and stray characters are
        // all refused.
        EXPECT_FALSE(ftp_epsv_parse(bad)) << bad;
    }
}

// xpow gives 2 to the power n for n from 0 to 31, 1 for negative n, and 0 from 32 up.
TEST(Formats, PowersOfTwo) {
    EXPECT_EQ(xpow(0), 1u);
    EXPECT_EQ(xpow(-3), 1u);
    EXPECT_EQ(xpow(10), 1024u);
    EXPECT_EQ(xpow(31), 0x80000000u);
    EXPECT_EQ(xpow(32), 0u);
}

}  // namespace
