// Value types of rule fields: lists, ranges, sizes, numbers and time ranges.
#include "config/rulevalues.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "util/clock.h"

namespace {

// Each case is split on a comma and compared item by item. The split keeps empty items in the
// middle and at the start but drops one final empty item, so "a," gives {"a"} and "," gives a
// single empty item.
TEST(StringList, SplitsKeepingEmptyItemsButNoTrailingOne) {
    struct Case {
        const char *text;
        std::vector<std::string> items;
    } cases[] = {
        {"", {}},      {"a", {"a"}},      {"a,,b", {"a", "", "b"}},
        {"a,", {"a"}}, {",a", {"", "a"}}, {" a , b", {" a ", " b"}},
        {",", {""}},
    };
    for (const Case &c : cases) {
        StringList list(c.text, ',');
        EXPECT_EQ(list.items, c.items) << c.text;
    }
    // The separator is a constructor argument, so a list read with ';' can be joined back with
    // ','. The has() lookup compares with case, so "Y" does not find "y".
    StringList list("x;y", ';');
    EXPECT_EQ(list.join(','), "x,y");
    EXPECT_EQ(list.has("y"), 1);
    EXPECT_EQ(list.has("Y"), 0);
    EXPECT_EQ(StringList("a,,b").has(""), 0);  // an empty item never matches
}

TEST(Couple, NeedsExactlyTwoItems) {
    Couple couple("9,17");
    EXPECT_EQ(couple.first(), "9");
    EXPECT_EQ(couple.second(), "17");
    // The braces make Couple{bad} a temporary expression that EXPECT_THROW can evaluate. Zero, one
    // or three items must all raise ConfigError.
    for (const char *bad : {"", "9", "1,2,3"}) EXPECT_THROW(Couple{bad}, ConfigError) << bad;
}

// Empty text reads as 0, and leading spaces are accepted. Trailing text is refused, and so are
// values that overflow int, such as "99999999999".
TEST(Numbers, WholeTextOrConfigError) {
    EXPECT_EQ(string_to_int(""), 0);
    EXPECT_EQ(string_to_int("-42"), -42);
    EXPECT_EQ(string_to_int(" 7"), 7);
    EXPECT_EQ(string_to_uint("4000000000"), 4000000000UL);
    EXPECT_DOUBLE_EQ(string_to_double("2.5"), 2.5);
    EXPECT_EQ(string_to_double(""), 0);
    for (const char *bad : {"12x", "x", "1 ", "99999999999", "-"})
        EXPECT_THROW(string_to_int(bad), ConfigError) << bad;
    // Any minus sign is refused, even in "-0". The unsigned result must fit 32 bits, so 4294967296
    // is refused while 4294967295 passes.
    for (const char *bad : {"5k", "-1", " -1", "-0", "4294967296", "99999999999999999999"})
        EXPECT_THROW(string_to_uint(bad), ConfigError) << bad;
    EXPECT_EQ(string_to_uint("4294967295"), 4294967295UL);
    EXPECT_THROW(string_to_double("1.5.2"), ConfigError);
}

// Units are powers of 1024 whatever the spelling. "bit" does not divide by 8, so "3Gbit" is 3 ×
// 1073741824 = 3221225472. Spaces between the number and the unit are allowed.
TEST(Sizes, UnitsAndRefusals) {
    struct Case {
        const char *text;
        uint64_t size;
    } cases[] = {
        {"120", 120},        {"10K", 10240},        {"10kb", 10240},          {"1 mbit", 1048576},
        {"1   MB", 1048576}, {"2g", 2147483648ULL}, {"3Gbit", 3221225472ULL}, {"0", 0},
    };
    for (const Case &c : cases) EXPECT_EQ(string_to_longfilesize(c.text), c.size) << c.text;
    EXPECT_EQ(string_to_filesize("10K"), 10240u);
    for (const char *bad : {"", "k", "-1", "10 tb", "10 kilobytes", "1 k k", "1.5m"})
        EXPECT_THROW(string_to_longfilesize(bad), ConfigError) << bad;
    // 4 GiB does not fit the 32-bit size and is refused, not wrapped to 0.
    EXPECT_THROW(string_to_filesize("4g"), ConfigError);
    EXPECT_EQ(string_to_longfilesize("4g"), 4294967296ULL);
}

TEST(Addresses, DottedQuadOnly) {
    EXPECT_EQ(address_to_int("10.0.0.255"), 0x0A0000FFu);
    EXPECT_EQ(address_to_int("  255.255.255.255"), 0xFFFFFFFFu);
    // Leading zeros read as decimal, so "010" is 10 (0x0A), not an octal 8.
    EXPECT_EQ(address_to_int("010.001.0.7"), 0x0A010007u);
    for (const char *bad :
         {"10.0.0.1 ", "10.0.0.256", "10.0.1", "10.0.0.1.", "1.2.3.4.5", "a.b.c.d", "", "1..2.3",
          "-1.0.0.0", "   ", ".1.2.3", "1.2.3.4x", "1234.0.0.1", "1.2.3.0004", "1.2.3. 4"})
        EXPECT_THROW(address_to_int(bad), ConfigError) << bad;
}

TEST(IpRanges, EndsSinglesAndLists) {
    // A range with no start runs from address 0 up to the given end, and both ends are included.
    IpRange open_start("-10.0.0.255");
    EXPECT_EQ(open_start.from, 0u);
    EXPECT_EQ(open_start.to, 0x0A0000FFu);
    EXPECT_EQ(open_start.has("10.0.0.255"), 1);
    EXPECT_EQ(open_start.has("10.0.1.0"), 0);

    IpRange single("192.168.1.7");
    EXPECT_EQ(single.has("192.168.1.7"), 1);
    EXPECT_EQ(single.has("192.168.1.8"), 0);
    EXPECT_EQ(IpRange("").has("1.2.3.4"), 1);
    EXPECT_EQ(IpRange("10.0.0.0-").has("250.0.0.1"), 1);
    EXPECT_THROW(single.has("example.com"), ConfigError);
    // A space before the dash is refused rather than trimmed.
    EXPECT_THROW(IpRange("10.0.0.1 -10.0.0.2"), ConfigError);

    EXPECT_EQ(IpRangeList("").has("8.8.8.8"), 1);  // no restriction
    IpRangeList list("127.0.0.1,10.0.0.0-10.255.255.255");
    EXPECT_EQ(list.text, "127.0.0.1,10.0.0.0-10.255.255.255");
    EXPECT_EQ(list.has("10.20.30.40"), 1);
    EXPECT_EQ(list.has("11.0.0.0"), 0);
    EXPECT_EQ(IpRangeList(",127.0.0.1").has("8.8.8.8"), 1);  // the empty item covers all
    EXPECT_THROW(IpRangeList("127.0.0.1,bad"), ConfigError);
}

TEST(PortRanges, BoundsAndReversedRanges) {
    EXPECT_EQ(PortRangeList("").has(1234), 1);
    PortRangeList list("80, +443,8000-8100");
    EXPECT_EQ(list.has(443), 1);
    EXPECT_EQ(list.has(8050), 1);
    EXPECT_EQ(list.has(8101), 0);
    // When start is above end, no port matches, neither the ends nor the ports between them.
    PortRangeList reversed("8080-80");
    EXPECT_EQ(reversed.has(80), 0);
    EXPECT_EQ(reversed.has(1000), 0);
    for (const char *bad : {"0", "65536", "80x", "80 ", "-80", "1-", "http"})
        EXPECT_THROW(PortRangeList{bad}, ConfigError) << bad;
    EXPECT_EQ(PortRangeList("65535").has(65535), 1);
}

// The zero initialiser clears every field not set below. The month day is moved together with
// tm_wday so that the day and the weekday agree.
struct tm at(int wday, int hour, int minute) {
    struct tm t = {};
    t.tm_year = 126;
    t.tm_mon = 11;
    t.tm_mday = 9 + wday;  // December 2026: the 9th is a Wednesday (3)
    t.tm_wday = wday;
    t.tm_hour = hour;
    t.tm_min = minute;
    return t;
}

// in_absolutetimerange reads start and end as points in the week, from Monday 9:00 to Friday
// 17:59, so Wednesday 20:00 falls inside. in_alltimerange checks each component on its own, so
// hour 20 lies outside 9..17 and that same time fails.
TEST(TimeRanges, AbsoluteSpanAgainstPerComponent) {
    tm_partial start, end;
    start.component_set(tm_partial::WDAY, 1);
    start.component_set(tm_partial::HOUR, 9);
    end.component_set(tm_partial::WDAY, 5);
    end.component_set(tm_partial::HOUR, 17);

    struct Case {
        struct tm now;
        bool absolute, all;
    } cases[] = {
        {at(3, 20, 0), true, false},  // Wednesday evening
        {at(3, 12, 0), true, true},
        {at(1, 8, 59), false, false},  // Monday before the start
        {at(1, 9, 0), true, true},
        {at(5, 17, 59), true, true},  // minute unset: the whole 17th hour
        {at(5, 18, 0), false, false},
        {at(6, 12, 0), false, false},  // Saturday
        {at(0, 12, 0), false, false},  // Sunday
    };
    for (const Case &c : cases) {
        EXPECT_EQ(in_absolutetimerange(c.now, start, end), c.absolute)
            << c.now.tm_wday << " " << c.now.tm_hour << ":" << c.now.tm_min;
        EXPECT_EQ(in_alltimerange(c.now, start, end), c.all)
            << c.now.tm_wday << " " << c.now.tm_hour << ":" << c.now.tm_min;
    }

    // With nothing set in either bound, both checks accept any time.
    tm_partial none;
    EXPECT_TRUE(in_absolutetimerange(at(2, 3, 4), none, none));
    EXPECT_TRUE(in_alltimerange(at(2, 3, 4), none, none));
}

// When the hour is strictly between the bound hours, the minutes are not consulted. At 9:45 the
// start hour matches and 45 ≥ 30, and hour 9 < 10 settles the end check. At 10:16 the hour equals
// the end hour, so minute 16 > 15 fails.
TEST(TimeRanges, TimeOfDayComparesHourThenMinute) {
    tm_partial start, end;
    start.component_set(tm_partial::HOUR, 9);
    start.component_set(tm_partial::MINUTE, 30);
    end.component_set(tm_partial::HOUR, 10);
    end.component_set(tm_partial::MINUTE, 15);
    EXPECT_FALSE(in_alltimerange(at(2, 9, 29), start, end));
    EXPECT_TRUE(in_alltimerange(at(2, 9, 45), start, end));  // minute 45 > 15, hour decides
    EXPECT_TRUE(in_alltimerange(at(2, 10, 15), start, end));
    EXPECT_FALSE(in_alltimerange(at(2, 10, 16), start, end));
}

}  // namespace

namespace {

// 2026-12-09 17:00:00 UTC, a Wednesday.
time_t fixed_clock() {
    return 1796835600;
}

// TZ is saved and set, and tzset() makes the C library reread it. The clock source and TZ are
// restored before any EXPECT runs, so a failing check cannot leave the fixed clock or the zone in
// place for later tests.
TEST(TimeRanges, LocalNowFollowsTheProgramClock) {
    const char *zone = getenv("TZ");
    std::string saved = zone ? zone : "";
    setenv("TZ", "America/New_York", 1);
    tzset();
    clock_set_source(fixed_clock);
    struct tm now = local_now();
    clock_set_source(nullptr);
    if (zone)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    // Tests run in New York: noon there.
    EXPECT_EQ(now.tm_hour, 12);
    EXPECT_EQ(now.tm_wday, 3);
}

}  // namespace
