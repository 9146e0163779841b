// FTP directory listings: the entries parsed from a server's LIST output
// (Unix long format and MS-DOS style), filtered by a regular expression and
// sorted by a column, and the query parameters of a listing page.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "util/cgimap.h"

struct CONNECTION_T;

// One directory entry.
struct dir_t {
    int directory = 0;  // 1 for a directory
    unsigned mode = 0;  // permission bits (mode_parse)
    std::string owner;  // "0" for MS-DOS listings
    std::string group;  // "0" for MS-DOS listings
    uint64_t size = 0;  // size column
    struct tm time {};  // modification time as listed
    std::string name;   // directories end with "/"
    time_t mtime = 0;   // `time` as local time (mktime, daylight saving unknown)
};

using DirList = std::vector<dir_t>;

// Listing sort keys and orders.
constexpr int DIR_SORT_NONE = 0;
constexpr int DIR_SORT_NAME = 1;
constexpr int DIR_SORT_SIZE = 2;
constexpr int DIR_SORT_DATE = 3;
constexpr int DIR_ORDER_ASCENDING = 0;
constexpr int DIR_ORDER_DESCENDING = 1;

// Longest LIST output read for one listing.
constexpr size_t DIR_LISTING_MAX = 16u << 20;

// Parses LIST output line by line; lines that fit no format are logged and
// skipped. `now` gives the year of Unix dates that carry a time instead.
DirList dir_list_parse(std::string_view listing, time_t now);
DirList dir_list_parse(std::string_view listing);
// Appends an entry (a directory's name gets its trailing "/", `mtime` is
// computed).
void dir_list_add(DirList &list, int directory, unsigned mode, std::string_view owner,
                  std::string_view group, uint64_t size, const struct tm &time,
                  std::string_view name);
// Keeps the entries whose names match `expression` (case-insensitive, found
// anywhere); an expression that does not compile keeps them all.
void dir_list_filter(DirList &list, const std::string &expression);
// Stable sort by `key` in `order`; an unknown key leaves the server's order.
void dir_list_sort(DirList &list, int order, int key);

// The form parameters of a query string ("a=1&b=x%20y"), decoded.
CGIMap dir_query_parse(std::string_view query);
// A name for a URL path: every byte but letters, digits and "-._~"
// percent-encoded.
std::string dir_href_encode(std::string_view name);

// The listing page for an FTP directory: a breadcrumb of the path, the
// entries with sort links for name, size and date, and the form of the
// directory actions (policy/dirlist_page.cpp, with the templates; called
// through the hook table of http/policy_hooks.h).
void show_dirlist(CONNECTION_T *connection, const DirList &entries);
