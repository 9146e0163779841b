// The form variables of one web-interface request: a map from field name to
// value, both already URL-decoded. The interface fills it from the query
// string or the form body; the configuration forms read it.
#pragma once

#include <map>
#include <string>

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
};
