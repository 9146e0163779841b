/*
 * Parses configuration text into the values that rules test: lists split on a separator, numbers,
 * sizes with units, IPv4 address and port ranges, partial times and profile lists. Range lists are
 * built from the items of a comma-separated StringList, and each item is parsed by the
 * single-value parser. Any text that does not parse throws ConfigError. An empty range list holds
 * every address or port. The time tests compare the components of a struct tm against only those
 * bound components that are set.
 */
#include "config/rulevalues.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "util/clock.h"

// Each separator ends an item, and the loop stops at the end of the text: "a,,b" gives "a", "",
// "b", while "a," gives only "a" and an empty text gives no items.
void StringList::parse(const std::string &text, char separator) {
    items.clear();
    size_t start = 0;
    while (start < text.size()) {
        size_t found = text.find(separator, start);
        if (found == std::string::npos) {
            items.push_back(text.substr(start));
            break;
        }
        items.push_back(text.substr(start, found - start));
        start = found + 1;
    }
}

// An empty text is never found, even when the list holds an empty item.
bool StringList::has(const std::string &text) const {
    if (text.empty()) return false;
    for (const std::string &item : items)
        if (item == text) return true;
    return false;
}

void StringList::show_p(const std::string &verb, const std::string &name) {
    putlog(LOG_PROFILES, "%s Profile: %s", verb.c_str(), name.c_str());
}

void StringList::get_strlist(const std::string &item, std::string &buffer) {
    buffer += item;
}

// Leaves a separator after every item, the last one included.
void StringList::display(const std::string &item, std::string &buffer) {
    buffer += item;
    buffer += ',';
}

std::string StringList::join(char separator) const {
    std::string joined;
    for (size_t i = 0; i < items.size(); i++) {
        if (i) joined += separator;
        joined += items[i];
    }
    return joined;
}

// "a,b," also counts as two parts, because parse drops the empty item after a trailing separator.
Couple::Couple(const std::string &text) : list(text, ',') {
    if (list.size() != 2) throw ConfigError();
}

// An empty text is 0. strtol allows leading blanks and a sign, but anything after the digits
// ("12x") or a value beyond int throws.
int string_to_int(const std::string &text) {
    if (text.empty()) return 0;
    char *end = nullptr;
    errno = 0;
    long number = strtol(text.c_str(), &end, 10);
    if (*end != '\0' || end == text.c_str() || errno == ERANGE || number < INT_MIN ||
        number > INT_MAX)
        throw ConfigError();
    return static_cast<int>(number);
}

// The result is unsigned long, but the range check still limits it to UINT_MAX.
unsigned long string_to_uint(const std::string &text) {
    if (text.empty()) return 0;
    // strtoul takes "-1" as the largest value: a sign is refused instead.
    size_t first = text.find_first_not_of(" \t\n\v\f\r");
    if (first != std::string::npos && text[first] == '-') throw ConfigError();
    char *end = nullptr;
    errno = 0;
    unsigned long number = strtoul(text.c_str(), &end, 10);
    if (*end != '\0' || end == text.c_str() || errno == ERANGE || number > UINT_MAX)
        throw ConfigError();
    return number;
}

double string_to_double(const std::string &text) {
    if (text.empty()) return 0;
    char *end = nullptr;
    double number = strtod(text.c_str(), &end);
    // Trailing text is refused. An empty text reads as 0.
    if (*end != '\0' || end == text.c_str()) throw ConfigError();
    return number;
}

// Only spaces are skipped, and the unit is case-insensitive: " 2 MB " gives 2 × 1048576 = 2097152,
// and "kbit" scales the same as "kb".
uint64_t string_to_longfilesize(const std::string &text) {
    const char *p = text.c_str();
    while (*p == ' ') p++;
    if (!isdigit(static_cast<unsigned char>(*p))) throw ConfigError();
    uint64_t number = 0;
    for (; isdigit(static_cast<unsigned char>(*p)); p++) {
        unsigned digit = *p - '0';
        // Refuses a digit that would push number × 10 + digit past UINT64_MAX, tested before the
        // multiplication so that it cannot wrap.
        if (number > (UINT64_MAX - digit) / 10) throw ConfigError();
        number = number * 10 + digit;
    }
    while (*p == ' ') p++;
    std::string unit;
    for (; *p && *p != ' '; p++) unit += static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    while (*p == ' ') p++;
    if (*p || unit.size() > 10) throw ConfigError();

    uint64_t factor;
    if (unit.empty())
        factor = 1;
    else if (unit == "k" || unit == "kb" || unit == "kbit")
        factor = 1024;
    else if (unit == "m" || unit == "mb" || unit == "mbit")
        factor = 1048576;
    else if (unit == "g" || unit == "gb" || unit == "gbit")
        factor = 1073741824;
    else
        throw ConfigError();
    // Tests the product the same way before it is formed.
    if (number > UINT64_MAX / factor) throw ConfigError();
    return number * factor;
}

// "4g" is 4294967296, one more than UINT32_MAX, so it throws.
uint32_t string_to_filesize(const std::string &text) {
    uint64_t size = string_to_longfilesize(text);
    // A size that does not fit is refused rather than wrapped to a small one.
    if (size > UINT32_MAX) throw ConfigError();
    return static_cast<uint32_t>(size);
}

uint32_t address_to_int(const std::string &text) {
    // Read in place: access rules test the client's address on every request.
    size_t at = text.find_first_not_of(' ');
    if (at == std::string::npos) throw ConfigError();
    uint32_t address = 0;
    for (int part = 0; part < 4; part++) {
        if (part > 0) {
            if (at == text.size() || text[at] != '.') throw ConfigError();
            at++;
        }
        size_t digits = 0;
        unsigned value = 0;
        for (; at < text.size() && isdigit(static_cast<unsigned char>(text[at])); at++, digits++)
            value = value * 10 + static_cast<unsigned>(text[at] - '0');
        if (digits == 0 || digits > 3 || value > 255) throw ConfigError();
        address = address * 256 + value;
    }
    // Four parts and nothing after them ("1.2.3.4." is no address).
    if (at != text.size()) throw ConfigError();
    return address;
}

IpRange::IpRange(const std::string &text) {
    size_t dash = text.find('-');
    if (dash == std::string::npos) {
        from_text = text.empty() ? "0.0.0.0" : text;
        to_text = text.empty() ? "255.255.255.255" : text;
    } else {
        from_text = dash == 0 ? "0.0.0.0" : text.substr(0, dash);
        to_text = dash + 1 == text.size() ? "255.255.255.255" : text.substr(dash + 1);
    }
    from = address_to_int(from_text);
    to = address_to_int(to_text);
}

bool IpRange::has(const std::string &address) const {
    uint32_t number = address_to_int(address);
    return from <= number && number <= to;
}

IpRangeList::IpRangeList(const std::string &text) : text(text) {
    for (const std::string &item : StringList(text, ',')) ranges.emplace_back(item);
}

bool IpRangeList::has(const std::string &address) const {
    // An empty text gives no ranges, so the list then holds every address.
    if (ranges.empty()) return true;
    for (const IpRange &range : ranges)
        if (range.has(address)) return true;
    return false;
}

namespace {

// Accepts an optional '+' and a value from 1 to 65535. The bound is checked after each digit, so
// long digit runs cannot overflow. Anything after the digits, trailing spaces included, is
// refused.
int port_number(const std::string &text) {
    const char *p = text.c_str();
    while (isspace(static_cast<unsigned char>(*p))) p++;
    if (*p == '+') p++;
    if (!isdigit(static_cast<unsigned char>(*p))) throw ConfigError();
    long number = 0;
    for (; isdigit(static_cast<unsigned char>(*p)); p++) {
        number = number * 10 + (*p - '0');
        if (number > 65535) throw ConfigError();
    }
    if (*p || number < 1) throw ConfigError();
    return static_cast<int>(number);
}

}  // namespace

// "80" gives the range 80–80, and both sides of a dash must be ports, so "80-" throws.
PortRange::PortRange(const std::string &text) {
    size_t dash = text.find('-');
    if (dash == std::string::npos) {
        from = to = port_number(text);
    } else {
        from = port_number(text.substr(0, dash));
        to = port_number(text.substr(dash + 1));
    }
}

PortRangeList::PortRangeList(const std::string &text) {
    for (const std::string &item : StringList(text, ',')) ranges.emplace_back(item);
}

bool PortRangeList::has(int port) const {
    // As with addresses, an empty list allows every port.
    if (ranges.empty()) return true;
    for (const PortRange &range : ranges)
        if (range.from <= port && port <= range.to) return true;
    return false;
}

struct tm local_now() {
    return clock_localtime(clock_now());
}

namespace {

void tm_components(const struct tm &now, int out[tm_partial::COMPONENTS]) {
    out[tm_partial::YEAR] = now.tm_year;
    out[tm_partial::MONTH] = now.tm_mon;
    out[tm_partial::MDAY] = now.tm_mday;
    out[tm_partial::WDAY] = now.tm_wday;
    out[tm_partial::HOUR] = now.tm_hour;
    out[tm_partial::MINUTE] = now.tm_min;
}

// Compares the set components of `bound` with `now` lexicographically over
// [first, last): returns <0 when now is before the bound, >0 after, 0 equal.
int compare_partial(const int now[], const tm_partial &bound, int first, int last) {
    for (int i = first; i < last; i++) {
        if (!bound.set[i]) continue;
        if (now[i] < bound.value[i]) return -1;
        if (now[i] > bound.value[i]) return 1;
    }
    return 0;
}

}  // namespace

// Unset components are skipped. With a start hour of 8 and an end of 17:30, the time 17:45 matches
// the end hour, goes on to 45 > 30 and is therefore out of range.
bool in_absolutetimerange(const struct tm &now, const tm_partial &start, const tm_partial &end) {
    int components[tm_partial::COMPONENTS];
    tm_components(now, components);
    if (compare_partial(components, start, 0, tm_partial::COMPONENTS) < 0) return false;
    return compare_partial(components, end, 0, tm_partial::COMPONENTS) <= 0;
}

// Each set date component is tested on its own, and then the time of day is compared
// lexicographically. With weekdays 1–5 and hours 9–17, a Saturday (6) fails at any hour.
bool in_alltimerange(const struct tm &now, const tm_partial &start, const tm_partial &end) {
    int components[tm_partial::COMPONENTS];
    tm_components(now, components);
    for (int i = tm_partial::YEAR; i <= tm_partial::WDAY; i++) {
        if (start.set[i] && components[i] < start.value[i]) return false;
        if (end.set[i] && components[i] > end.value[i]) return false;
    }
    if (compare_partial(components, start, tm_partial::HOUR, tm_partial::COMPONENTS) < 0)
        return false;
    return compare_partial(components, end, tm_partial::HOUR, tm_partial::COMPONENTS) <= 0;
}

bool profile_find(const StringList &have, const StringList &want) {
    // An empty want fits every request, while an empty have fits none, even a want made only of
    // negations.
    if (want.empty()) return true;
    if (have.empty()) return false;
    bool negations = false;
    for (const std::string &entry : want) {
        bool negated = !entry.empty() && entry[0] == '!';
        negations = negations || negated;
        std::string name = negated ? entry.substr(1) : entry;
        // The first entry whose name the request holds decides the result: true for a plain entry,
        // false for a negated one.
        if (have.has(name)) return !negated;
    }
    // When no entry is held, a want containing any negation fits: "!guest" fits a request holding
    // only "staff".
    return negations;
}
