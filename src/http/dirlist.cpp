// Parsing, filtering and sorting of FTP directory listings.
#include "http/dirlist.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "log/log.h"
#include "util/formats.h"
#include "util/regexp.h"
#include "util/text.h"
#include "util/times.h"
#include "util/url.h"
#include "util/wait.h"

namespace {

bool blank(char c) {
    return c == ' ' || c == '\t';
}

// The fields of a line split at runs of blanks, with the offset where each
// starts, so that a name can be taken from the line as it stands (runs of
// blanks inside names kept).
struct Fields {
    std::vector<std::string_view> text;
    std::vector<size_t> start;
};

Fields split_fields(std::string_view line) {
    Fields fields;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && blank(line[i])) i++;
        if (i >= line.size()) break;
        size_t begin = i;
        while (i < line.size() && !blank(line[i])) i++;
        fields.text.push_back(line.substr(begin, i - begin));
        fields.start.push_back(begin);
    }
    return fields;
}

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return isdigit(static_cast<unsigned char>(c));
    });
}

// A decimal size column; false for anything else (a size that does not fit
// counts as unreadable).
bool parse_size(std::string_view text, uint64_t &size) {
    if (!all_digits(text) || text.size() > 19) return false;
    size = std::strtoull(std::string(text).c_str(), nullptr, 10);
    return true;
}

bool parse_time(const std::string &text, const char *format, struct tm &time) {
    struct tm parsed {};
    const char *end = strptime(text.c_str(), format, &parsed);
    if (!end || *end != '\0') return false;
    time = parsed;
    return true;
}

// An MS-DOS date column: "12-31-26" or "12-31-2026".
bool dos_date(std::string_view text) {
    size_t first = text.find('-');
    size_t second = first == std::string_view::npos ? first : text.find('-', first + 1);
    return second != std::string_view::npos && all_digits(text.substr(0, first)) &&
           all_digits(text.substr(first + 1, second - first - 1)) &&
           all_digits(text.substr(second + 1));
}

// "12-31-26  02:30PM  <DIR>  name" or "12-31-26  02:30PM  1234  name".
bool parse_dos(DirList &list, std::string_view line, const Fields &fields) {
    std::string when = std::string(fields.text[0]) + " " + std::string(fields.text[1]);
    struct tm time {};
    if (!parse_time(when, "%m-%d-%y %I:%M%p", time) &&
        !parse_time(when, "%m-%d-%Y %I:%M%p", time) && !parse_time(when, "%m-%d-%y %H:%M", time) &&
        !parse_time(when, "%m-%d-%Y %H:%M", time))
        return false;
    std::string_view column = fields.text[2];
    bool directory = s_strcasestr(column, "dir") != std::string_view::npos;
    uint64_t size = 0;
    if (!directory && !parse_size(column, size)) return false;
    std::string_view name = line.substr(fields.start[3]);
    dir_list_add(list, directory ? 1 : 0, mode_parse("drwxr-xr-x"), "0", "0", size, time, name);
    return true;
}

// "-rw-r--r--  1 owner group  1234 Dec 13 12:00 name" (or a year instead
// of the time); a link's name ends before " -> ".
bool parse_unix(DirList &list, std::string_view line, const Fields &fields, time_t now) {
    uint64_t size = 0;
    if (!parse_size(fields.text[4], size)) return false;
    std::string date = std::string(fields.text[5]) + " " + std::string(fields.text[6]);
    std::string last(fields.text[7]);
    struct tm time {};
    if (last.find(':') != std::string::npos) {
        if (!parse_time(date + " " + last, "%b %d %H:%M", time)) return false;
        // A date without a year is within the last months: this year,
        // unless that lies ahead, then last year.
        struct tm today {};
        gmtime_r(&now, &today);
        time.tm_year = today.tm_year;
        struct tm probe = time;
        if (local_mktime(&probe) > now + 86400) time.tm_year--;
    } else if (!parse_time(date + " " + last, "%b %d %Y", time)) {
        return false;
    }
    std::string_view mode_text = fields.text[0];
    std::string_view name = line.substr(fields.start[8]);
    if (!mode_text.empty() && mode_text[0] == 'l') {
        size_t arrow = name.find(" -> ");
        if (arrow != std::string_view::npos) name = name.substr(0, arrow);
    }
    bool directory = !mode_text.empty() && mode_text[0] == 'd';
    dir_list_add(list, directory ? 1 : 0, mode_parse(mode_text), fields.text[2], fields.text[3],
                 size, time, name);
    return true;
}

// EPLF: "+facts,facts,...\tname" with "/" for a directory, "s" the size and
// "m" the modification time in seconds since the epoch.
bool parse_eplf(DirList &list, std::string_view line) {
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos || tab + 1 >= line.size()) return false;
    std::string_view facts = line.substr(1, tab - 1);
    bool directory = false;
    uint64_t size = 0;
    time_t modified = 0;
    while (!facts.empty()) {
        size_t comma = facts.find(',');
        std::string_view fact = facts.substr(0, comma);
        if (fact == "/") directory = true;
        if (fact.size() > 1 && fact[0] == 's' && !parse_size(fact.substr(1), size)) return false;
        if (fact.size() > 1 && fact[0] == 'm') {
            uint64_t seconds = 0;
            if (!parse_size(fact.substr(1), seconds)) return false;
            modified = static_cast<time_t>(seconds);
        }
        if (comma == std::string_view::npos) break;
        facts.remove_prefix(comma + 1);
    }
    struct tm time {};
    gmtime_r(&modified, &time);
    dir_list_add(list, directory ? 1 : 0, mode_parse(directory ? "drwxr-xr-x" : "-rw-r--r--"), "0",
                 "0", size, time, line.substr(tab + 1));
    return true;
}

}  // namespace

void dir_list_add(DirList &list, int directory, unsigned mode, std::string_view owner,
                  std::string_view group, uint64_t size, const struct tm &time,
                  std::string_view name) {
    dir_t entry;
    entry.directory = directory;
    entry.mode = mode;
    entry.owner = owner;
    entry.group = group;
    entry.size = size;
    // The weekday and day of the year follow from the date.
    struct tm utc = time;
    time_t seconds = local_mktime(&utc);
    gmtime_r(&seconds, &entry.time);
    entry.name = name;
    if (directory) entry.name += '/';
    struct tm local = time;
    local.tm_isdst = -1;
    entry.mtime = mktime(&local);
    list.push_back(std::move(entry));
}

DirList dir_list_parse(std::string_view listing, time_t now) {
    DirList list;
    size_t lines = 0;
    while (!listing.empty()) {
        // A long listing lets the other fibers of the loop run meanwhile.
        if (++lines % 1024 == 0) p_yield();
        size_t end = listing.find('\n');
        std::string_view line = listing.substr(0, end);
        listing.remove_prefix(end == std::string_view::npos ? listing.size() : end + 1);
        size_t cr = line.find('\r');
        if (cr != std::string_view::npos) line = line.substr(0, cr);
        if (line.empty() || (line.size() >= 5 && strncasecmp(line.data(), "total", 5) == 0))
            continue;
        Fields fields = split_fields(line);
        if (fields.text.empty()) continue;
        size_t count = fields.text.size();
        for (size_t i = 0; i < fields.text.size(); i++)
            if (fields.text[i] == "->") {
                count = i;
                break;
            }
        std::string text(line);
        bool parsed = false;
        if (line[0] == '+') {
            parsed = parse_eplf(list, line);
        } else if (count >= 4 && dos_date(fields.text[0])) {
            putlog(LOG_DEBUGGING | LOG_HEADERFILTER, "FTP: columns: %d: parsing ftp dir entry: %s",
                   static_cast<int>(count), log_escape(text).c_str());
            parsed = parse_dos(list, line, fields);
        } else if (count > 8) {
            putlog(LOG_DEBUGGING | LOG_HEADERFILTER, "FTP: columns: %d: parsing ftp dir entry: %s",
                   static_cast<int>(count), log_escape(text).c_str());
            parsed = parse_unix(list, line, fields, now);
        }
        if (!parsed)
            putlog(LOG_ERRORS | LOG_NETWORK, "FTP: columns: %d: unparsable ftp dir entry: %s",
                   static_cast<int>(count), log_escape(text).c_str());
    }
    return list;
}

DirList dir_list_parse(std::string_view listing) {
    return dir_list_parse(listing, utc_time());
}

void dir_list_filter(DirList &list, const std::string &expression) {
    regex_ptr pattern = reg_compile(expression.c_str(), REG_FLAG_ICASE);
    if (!pattern) return;
    std::erase_if(
        list, [&pattern](const dir_t &entry) { return reg_exec(pattern.get(), entry.name) != 0; });
}

namespace {

// Orders `list` by `less`, keeping equal entries in their order. The sort
// moves pointers, not entries (three strings and a time each), and the
// entries move once at the end: a listing of tens of thousands of lines is
// ordered without holding its loop for long.
template <class Less>
void sort_entries(DirList &list, Less less) {
    std::vector<dir_t *> order;
    order.reserve(list.size());
    for (dir_t &entry : list) order.push_back(&entry);
    std::stable_sort(order.begin(), order.end(),
                     [&less](const dir_t *a, const dir_t *b) { return less(*a, *b); });
    DirList sorted;
    sorted.reserve(list.size());
    for (dir_t *entry : order) sorted.push_back(std::move(*entry));
    list = std::move(sorted);
}

}  // namespace

void dir_list_sort(DirList &list, int order, int key) {
    bool descending = order == DIR_ORDER_DESCENDING;
    switch (key) {
        case DIR_SORT_NAME:
            sort_entries(list, [descending](const dir_t &a, const dir_t &b) {
                int compared = strcasecmp(a.name.c_str(), b.name.c_str());
                return descending ? compared > 0 : compared < 0;
            });
            break;
        case DIR_SORT_SIZE:
            // Directories before files going up, files before directories
            // going down; each group by size.
            sort_entries(list, [descending](const dir_t &a, const dir_t &b) {
                if (a.directory != b.directory)
                    return descending ? a.directory < b.directory : a.directory > b.directory;
                return descending ? a.size > b.size : a.size < b.size;
            });
            break;
        case DIR_SORT_DATE:
            sort_entries(list, [descending](const dir_t &a, const dir_t &b) {
                return descending ? a.mtime > b.mtime : a.mtime < b.mtime;
            });
            break;
        default:
            break;
    }
}

CGIMap dir_query_parse(std::string_view query) {
    CGIMap form;
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
        if (pair.empty()) continue;
        size_t equals = pair.find('=');
        std::string name = url_decode(pair.substr(0, equals));
        std::string value =
            equals == std::string_view::npos ? std::string() : url_decode(pair.substr(equals + 1));
        // Several "filename" boxes may be ticked: the first one counts.
        form.emplace(std::move(name), std::move(value));
    }
    return form;
}

std::string dir_href_encode(std::string_view name) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
    }
    return out;
}
