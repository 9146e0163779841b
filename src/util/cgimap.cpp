/*
 * Parses a query string into the map this class derives from: pairs split on '&', empty pairs
 * skipped, and each name and value URL-decoded and stored by name.
 */
#include "util/cgimap.h"

#include "util/url.h"

bool CGIMap::parse(std::string_view text) {
    size_t fields = 0;
    while (!text.empty()) {
        size_t end = text.find('&');
        std::string_view pair = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (pair.empty()) continue;
        // Fields stored before the limit is passed stay in the map.
        if (++fields > CGIMAP_FIELDS_MAX) return false;
        size_t equals = pair.find('=');
        std::string name = url_decode(pair.substr(0, equals));
        std::string value =
            equals == std::string_view::npos ? std::string() : url_decode(pair.substr(equals + 1));
        (*this)[name] = std::move(value);
    }
    return true;
}
