// The small value types that configuration fields hold and that rule checks
// test against a request: string lists, pairs, IPv4 and port ranges, number
// and size texts, and partial calendar times with the two range tests.
//
// Every parser throws ConfigError on text it cannot accept. The configuration
// loader turns that into the fatal "flawed XML file" report; the editing forms
// turn it into a message for the operator.
#pragma once

#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

// A configuration text that does not fit its type. Carries no message of its
// own: whoever catches it knows the field and says what was expected.
class ConfigError : public std::runtime_error {
  public:
    ConfigError() : std::runtime_error("configuration value does not fit its type") {}
};

// Ordered list of strings, parsed from items joined by a separator. Items are
// neither trimmed nor dropped when empty; only a separator at the very end
// gives no final empty item.
class StringList {
  public:
    StringList() = default;
    explicit StringList(const std::string &text, char separator = ',') { parse(text, separator); }

    // Replaces the items with those of `text`.
    void parse(const std::string &text, char separator = ',');
    // True when an item equals `text` exactly; an empty text never matches.
    bool has(const std::string &text) const;
    // Logs "<verb> Profile: <name>" at the profiles level.
    static void show_p(const std::string &verb, const std::string &name);
    // Appends one item to a rendered list: as itself, and followed by ",".
    static void get_strlist(const std::string &item, std::string &buffer);
    static void display(const std::string &item, std::string &buffer);
    // The items joined by `separator`.
    std::string join(char separator = ',') const;

    size_t size() const { return items.size(); }
    bool empty() const { return items.empty(); }
    const std::string &operator[](size_t i) const { return items[i]; }
    void clear() { items.clear(); }
    void push_back(const std::string &item) { items.push_back(item); }
    std::vector<std::string>::const_iterator begin() const { return items.begin(); }
    std::vector<std::string>::const_iterator end() const { return items.end(); }

    std::vector<std::string> items;
};

// Exactly two strings separated by a comma.
class Couple {
  public:
    // Throws ConfigError unless the text holds exactly two items.
    explicit Couple(const std::string &text);
    const std::string &first() const { return list[0]; }
    const std::string &second() const { return list[1]; }

  private:
    StringList list;
};

// Whole-text decimal conversions (as strtol, strtoul, strtod); any character
// left after the number throws ConfigError; an empty text gives 0.
// string_to_int also throws when the number does not fit an int,
// string_to_uint when it is negative or does not fit an unsigned int.
int string_to_int(const std::string &text);
unsigned long string_to_uint(const std::string &text);
double string_to_double(const std::string &text);

// Size texts: a decimal number and an optional unit word of at most 10
// characters ("k", "kb", "kbit", "m", ..., any case), possibly after spaces.
// Throws ConfigError for an empty text, no number, another unit, or a size that
// does not fit the result.
uint32_t string_to_filesize(const std::string &text);
uint64_t string_to_longfilesize(const std::string &text);

// Dotted IPv4 text (leading spaces skipped) as a number whose most significant
// byte is the first part. Throws ConfigError for anything else.
uint32_t address_to_int(const std::string &text);

// One address, or two joined by '-' (an empty side is the end of the address
// space); the empty text is the whole address space.
class IpRange {
  public:
    explicit IpRange(const std::string &text);
    // True when the address lies in the range; throws ConfigError when the
    // text is not a dotted IPv4 address.
    bool has(const std::string &address) const;

    std::string from_text;
    uint32_t from = 0;
    std::string to_text;
    uint32_t to = 0;
};

class IpRangeList {
  public:
    IpRangeList() = default;
    // Ranges separated by ','; throws ConfigError for a malformed range.
    explicit IpRangeList(const std::string &text);
    // True when the list is empty (no restriction) or any range has the
    // address; a malformed address throws ConfigError to the caller.
    bool has(const std::string &address) const;

    std::string text;
    std::vector<IpRange> ranges;
};

// One port, or two joined by '-', each from 1 to 65535. The start need not be
// below the end (such a range matches no port).
class PortRange {
  public:
    explicit PortRange(const std::string &text);
    int from = 0;
    int to = 0;
};

class PortRangeList {
  public:
    PortRangeList() = default;
    // Ranges separated by ','; throws ConfigError for a malformed range.
    explicit PortRangeList(const std::string &text);
    // True when the list is empty (no restriction) or a range holds the port.
    bool has(int port) const;

    std::vector<PortRange> ranges;
};

// A calendar time of which only some components are given, in the
// conventions of struct tm (years since 1900, months 0-11, weekday 0 = Sunday).
struct tm_partial {
    enum Component { YEAR, MONTH, MDAY, WDAY, HOUR, MINUTE, COMPONENTS };
    bool set[COMPONENTS] = {};
    int value[COMPONENTS] = {};

    void component_set(Component component, int number) {
        set[component] = true;
        value[component] = number;
    }
};

// The current local time, taken from the program's clock.
struct tm local_now();

// Returns true when `now` lies between start and end read as two calendar
// points: the set components compared in the order year, month, day, weekday,
// hour, minute. Components not set are ignored; nothing set gives true.
bool in_absolutetimerange(const struct tm &now, const tm_partial &start, const tm_partial &end);

// Returns true when every set component of year, month, day and weekday of
// `now` lies within its own start..end, and the time of day (hour, minute)
// lies within the start and end times of day.
bool in_alltimerange(const struct tm &now, const tm_partial &start, const tm_partial &end);

// The profile test of every rule. True when a rule whose list is `want`
// applies to a request holding the profiles `have`: an empty `want`
// applies to everything; an empty `have` matches nothing; otherwise the first
// entry of `want` naming a profile of `have` decides ("!name" refuses), and a
// list without such an entry applies only when it holds a negated entry.
bool profile_find(const StringList &have, const StringList &want);
