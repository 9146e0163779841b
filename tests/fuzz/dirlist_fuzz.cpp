// FTP listings and listing-page queries on arbitrary bytes: every entry is
// one the page can show, sorting keeps the entries, and names link back.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/dirlist.h"

#define CHECK(condition)           \
    do {                           \
        if (!(condition)) abort(); \
    } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    DirList list = dir_list_parse(text, 1797163200);
    for (const dir_t &entry : list) {
        CHECK(!entry.name.empty());
        CHECK(entry.name.find_first_of("\r\n") == std::string::npos);
        CHECK(entry.directory == 0 || entry.name.back() == '/');
        // A link holds only characters that need no escaping in a page.
        std::string link = dir_href_encode(entry.name);
        CHECK(link.find_first_of("<>\"'& ?#") == std::string::npos);
    }
    for (int key = 0; key <= 3; key++) {
        DirList sorted = list;
        dir_list_sort(sorted, key % 2, key);
        CHECK(sorted.size() == list.size());
    }
    // The first line as an expression, the rest as a query.
    size_t end = text.find('\n');
    DirList filtered = list;
    dir_list_filter(filtered, std::string(text.substr(0, std::min<size_t>(end, 64))));
    CHECK(filtered.size() <= list.size());
    CGIMap form = dir_query_parse(end == std::string_view::npos ? text : text.substr(end + 1));
    (void)form;
    return 0;
}
