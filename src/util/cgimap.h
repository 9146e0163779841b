// The form variables of one web-interface request: a map from field name to
// value, both already URL-decoded. The interface fills it from the query
// string or the form body; the configuration forms read it.
#pragma once

#include <map>
#include <string>
#include <string_view>

// Most fields one form may carry; a form with more is refused.
constexpr size_t CGIMAP_FIELDS_MAX = 4096;

class CGIMap : public std::map<std::string, std::string> {
  public:
    // Returns the value of `name`, or the empty text when the form lacks it.
    const std::string &get(const std::string &name) const {
        static const std::string none;
        auto found = find(name);
        return found == end() ? none : found->second;
    }
    // Returns true when the form has the variable (even with an empty value).
    bool has(const std::string &name) const { return find(name) != end(); }

    // Adds the fields of a query string or form body ("a=1&b=2"): names and
    // values URL-decoded, a later field of the same name replacing the
    // earlier value, a field without "=" taken with an empty value. Returns
    // false, adding nothing more, when the text holds more than
    // CGIMAP_FIELDS_MAX fields. Values are never logged: forms carry
    // passwords.
    bool parse(std::string_view text);
};
