// Time helpers and HTTP dates.
#include "util/times.h"

#include <gtest/gtest.h>
#include <cstdlib>

namespace {

class TimeTest : public ::testing::Test {
  protected:
    // GMT must not depend on the zone the process runs in.
    void SetUp() override {
        setenv("TZ", "America/New_York", 1);
        tzset();
    }
};

TEST_F(TimeTest, GmtDatesParseInAnyZone) {
    struct {
        const char *text;
        time_t t;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Sun, 06-Nov-1994 08:49:37 GMT", 784111777},
        {"Tue, 15 Jul 2025 12:00:00 GMT", 1752580800},  // summer time in New York
        // The usual form, read without strptime, agrees with it at the edges.
        {"sun, 06 NOV 1994 08:49:37 GMT", 784111777},
        {"Sun, 06 Nov 1994 08:49:37 GMT \t", 784111777},
        {"Thu, 29 Feb 2024 23:59:59 GMT", 1709251199},
        {"Sat, 31 Feb 2024 00:00:00 GMT", 1709337600},  // counted on, as mktime does
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
    };
    for (const auto &c : cases) {
        auto t = gmt_parse(c.text);
        ASSERT_TRUE(t) << c.text;
        EXPECT_EQ(*t, c.t) << c.text;
    }
    for (const char *bad : {"", "garbage", "Sun, 06 Nov 1994 08:49:37 GMT extra",
                            "Sun, 06 Nov 1994 08:49 GMT", "Xyz, 06 Nov 1994 08:49:37 GMT",
                            "Sun, 06 Nox 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT",
                            "Sun, 0x Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 UTC"}) {
        EXPECT_FALSE(gmt_parse(bad)) << bad;
    }
}

TEST_F(TimeTest, GmtDatesPrintAndRoundTrip) {
    EXPECT_EQ(gmt_format(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(gmt_format(1752580800), "Tue, 15 Jul 2025 12:00:00 GMT");
    for (time_t t : {0L, 784111777L, 1752580800L, 2000000000L})
        EXPECT_EQ(gmt_parse(gmt_format(t)), t);
    struct tm tm {};
    tm.tm_year = 125;
    tm.tm_mon = 6;
    tm.tm_mday = 15;
    tm.tm_hour = 12;
    EXPECT_EQ(local_mktime(&tm), 1752580800);
}

TEST_F(TimeTest, Durations) {
    timeval a{10, 900000}, b{12, 100000};
    EXPECT_EQ(timeval_diff_us(a, b), 1200000);
    EXPECT_EQ(timeval_diff_ms(a, b), 1200);
    EXPECT_EQ(timeval_diff_us(b, a), -1200000);
    EXPECT_EQ(timeval_cmp(a, b), -1);
    EXPECT_EQ(timeval_cmp(b, a), 1);
    EXPECT_EQ(timeval_cmp(a, a), 0);
    EXPECT_EQ(timeval_cmp(timeval{5, 1}, timeval{5, 2}), -1);
    EXPECT_EQ(timeval_to_string(timeval{3723, 450000}), "01:02:03.45");
}

TEST(Times, MonthAndWeekdayNames) {
    EXPECT_STREQ(month_name(1), "January");
    EXPECT_STREQ(month_name(12), "December");
    EXPECT_STREQ(month_name(0), "Invalid");
    EXPECT_STREQ(month_name(13), "Invalid");
    EXPECT_STREQ(weekday_name(1), "Sunday");
    EXPECT_STREQ(weekday_name(7), "Saturday");
    EXPECT_STREQ(weekday_name(8), "Invalid");
}

}  // namespace
