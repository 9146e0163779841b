// FTP listings: lines of the common server formats, the entries they give,
// the lines that are skipped, sorting by each column, the name filter, and
// the query parameters and links of the listing page.
#include "http/dirlist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/times.h"

namespace {

// 2026-12-13 12:00:00 UTC: Unix dates without a year fall in 2026 unless
// that lies ahead.
constexpr time_t NOW = 1797163200;

struct LineCase {
    const char *line;
    const char *name;  // "" when the line gives no entry
    int directory;
    uint64_t size;
    const char *date;  // the entry's time as "%Y-%m-%d %H:%M"
    const char *owner;
    unsigned mode;
};

std::string date_of(const dir_t &entry) {
    char text[32];
    strftime(text, sizeof(text), "%Y-%m-%d %H:%M", &entry.time);
    return text;
}

const LineCase LINES[] = {
    // Unix long format, time and year columns.
    {"-rw-r--r--    1 1000     1000          300 Mar 05 09:41 b file.txt", "b file.txt", 0, 300,
     "2026-03-05 09:41", "1000", 0644},
    {"drwxr-xr-x    2 ftp      ftp          4096 Jan 02  2019 pub", "pub/", 1, 4096,
     "2019-01-02 00:00", "ftp", 0755},
    // A date that would lie ahead this year belongs to last year.
    {"-rw-r--r--    1 a b 7 Dec 25 10:00 xmas", "xmas", 0, 7, "2025-12-25 10:00", "a", 0644},
    // A link lists only its own name.
    {"lrwxrwxrwx    1 root     root            7 Jun 11  2020 bin -> usr/bin", "bin", 0, 7,
     "2020-06-11 00:00", "root", 0777},
    // Blanks inside a name are kept as they are; markup and UTF-8 too.
    {"-rw-------    1 u g 10 Feb 29  2024 two  blanks <b>\xc3\xbc", "two  blanks <b>\xc3\xbc", 0,
     10, "2024-02-29 00:00", "u", 0600},
    {"-rw-r--r--    1 u g 10 Feb 01  2024 crlf.txt\r", "crlf.txt", 0, 10, "2024-02-01 00:00", "u",
     0644},
    // MS-DOS style: the directory marker, a size, a name with blanks.
    {"12-13-26  02:30PM       <DIR>          Sub Dir", "Sub Dir/", 1, 0, "2026-12-13 14:30", "0",
     0755},
    {"01-02-99  09:05AM                 1234 read me.txt", "read me.txt", 0, 1234,
     "1999-01-02 09:05", "0", 0755},
    // EPLF.
    {"+i8388621.48594,m825718503,r,s280,\tdjb.html", "djb.html", 0, 280, "1996-03-01 22:15", "0",
     0644},
    {"+i8388621.50690,m824255907,/,\t514", "514/", 1, 0, "1996-02-13 23:58", "0", 0755},
    // Skipped: totals, blank lines, too few columns, unreadable columns.
    {"total 12", "", 0, 0, "", "", 0},
    {"", "", 0, 0, "", "", 0},
    {"-rw-r--r-- 1 u g 10 Feb 01 name", "", 0, 0, "", "", 0},
    {"-rw-r--r-- 1 u g size Feb 01 2024 name", "", 0, 0, "", "", 0},
    {"-rw-r--r-- 1 u g 10 Foo 01 2024 name", "", 0, 0, "", "", 0},
    {"13-45-26  02:30PM  <DIR>  bad date", "", 0, 0, "", "", 0},
    {"+m1,s12", "", 0, 0, "", "", 0},
};

class ListingLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(ListingLine, GivesItsEntryOrNone) {
    const LineCase &c = GetParam();
    DirList list = dir_list_parse(c.line, NOW);
    if (c.name[0] == '\0') {
        EXPECT_TRUE(list.empty()) << c.line;
        return;
    }
    ASSERT_EQ(list.size(), 1u) << c.line;
    const dir_t &entry = list[0];
    EXPECT_EQ(entry.name, c.name);
    EXPECT_EQ(entry.directory, c.directory);
    EXPECT_EQ(entry.size, c.size);
    EXPECT_EQ(date_of(entry), c.date);
    EXPECT_EQ(entry.owner, c.owner);
    EXPECT_EQ(entry.mode & 0777, c.mode);
}

INSTANTIATE_TEST_SUITE_P(Formats, ListingLine, ::testing::ValuesIn(LINES));

TEST(DirList, WholeListingKeepsTheServersOrderAndDates) {
    DirList list = dir_list_parse(
        "total 8\r\n"
        "drwxr-xr-x 2 u g 4096 Jan 02  2019 pub\r\n"
        "-rw-r--r-- 1 u g 12 Jan 03  2019 a.txt\r\n"
        "garbage\r\n",
        NOW);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "pub/");
    EXPECT_EQ(list[1].name, "a.txt");
    EXPECT_LT(list[0].mtime, list[1].mtime);
    // The weekday follows from the date.
    char day[8];
    strftime(day, sizeof(day), "%a", &list[1].time);
    EXPECT_STREQ(day, "Thu");
}

std::vector<std::string> names(const DirList &list) {
    std::vector<std::string> out;
    for (const dir_t &entry : list) out.push_back(entry.name);
    return out;
}

DirList sample() {
    return dir_list_parse(
        "-rw-r--r-- 1 u g 300 Jan 03  2019 b.txt\n"
        "drwxr-xr-x 2 u g 4096 Jan 05  2019 Zdir\n"
        "-rw-r--r-- 1 u g 10 Jan 01  2019 C.txt\n"
        "drwxr-xr-x 2 u g 512 Jan 02  2019 adir\n"
        "-rw-r--r-- 1 u g 300 Jan 04  2019 a.txt\n",
        NOW);
}

struct SortCase {
    int order;
    int key;
    std::vector<std::string> expected;
};

class Sorting : public ::testing::TestWithParam<SortCase> {};

TEST_P(Sorting, OrdersByTheColumn) {
    const SortCase &c = GetParam();
    DirList list = sample();
    dir_list_sort(list, c.order, c.key);
    EXPECT_EQ(names(list), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Columns, Sorting,
    ::testing::Values(
        // Names ignore case.
        SortCase{DIR_ORDER_ASCENDING, DIR_SORT_NAME, {"a.txt", "adir/", "b.txt", "C.txt", "Zdir/"}},
        SortCase{
            DIR_ORDER_DESCENDING, DIR_SORT_NAME, {"Zdir/", "C.txt", "b.txt", "adir/", "a.txt"}},
        // Directories before files going up, after them going down; equal
        // sizes keep the server's order.
        SortCase{DIR_ORDER_ASCENDING, DIR_SORT_SIZE, {"adir/", "Zdir/", "C.txt", "b.txt", "a.txt"}},
        SortCase{
            DIR_ORDER_DESCENDING, DIR_SORT_SIZE, {"b.txt", "a.txt", "C.txt", "Zdir/", "adir/"}},
        SortCase{DIR_ORDER_ASCENDING, DIR_SORT_DATE, {"C.txt", "adir/", "b.txt", "a.txt", "Zdir/"}},
        SortCase{
            DIR_ORDER_DESCENDING, DIR_SORT_DATE, {"Zdir/", "a.txt", "b.txt", "adir/", "C.txt"}},
        // No key: the server's order.
        SortCase{DIR_ORDER_ASCENDING, DIR_SORT_NONE, {"b.txt", "Zdir/", "C.txt", "adir/", "a.txt"}},
        SortCase{DIR_ORDER_DESCENDING, 7, {"b.txt", "Zdir/", "C.txt", "adir/", "a.txt"}}));

TEST(DirList, FilterKeepsMatchingNamesIgnoringCase) {
    DirList list = sample();
    dir_list_filter(list, "^[ab]");
    EXPECT_EQ(names(list), (std::vector<std::string>{"b.txt", "adir/", "a.txt"}));
    list = sample();
    dir_list_filter(list, "dir/$");
    EXPECT_EQ(names(list), (std::vector<std::string>{"Zdir/", "adir/"}));
    // An expression that does not compile keeps everything.
    list = sample();
    dir_list_filter(list, "(");
    EXPECT_EQ(list.size(), 5u);
}

TEST(DirList, QueryParametersAreDecodedAndTheFirstOfANameCounts) {
    CGIMap form = dir_query_parse("action=rename&filename=a%20b&filename=c&argument=new+name&&x");
    EXPECT_EQ(form.get("action"), "rename");
    EXPECT_EQ(form.get("filename"), "a b");
    EXPECT_EQ(form.get("argument"), "new name");
    EXPECT_TRUE(form.has("x"));
    EXPECT_EQ(form.get("x"), "");
    EXPECT_EQ(form.get("missing"), "");
}

TEST(DirList, LinksEncodeEverythingButPlainCharacters) {
    EXPECT_EQ(dir_href_encode("a b/c.txt"), "a%20b/c.txt");
    EXPECT_EQ(dir_href_encode("<x>&\"'?#%+"), "%3Cx%3E%26%22%27%3F%23%25%2B");
    EXPECT_EQ(dir_href_encode("\xc3\xbc-_.~"), "%C3%BC-_.~");
}

}  // namespace
