// Content types by file-name extension.
#include "util/mimetypes.h"

#include <fstream>
#include <sstream>

#include "util/log_hook.h"
#include "util/text.h"

MimeTypes::MimeTypes(const std::string &path) {
    std::ifstream file(path);
    if (!file) {
        util_log(LOG_ERRORS, "failed to read content types from %s", path.c_str());
        return;
    }
    std::ostringstream text;
    // The whole file is read at once, so add parses it just as it would text from a caller.
    text << file.rdbuf();
    add(text.str());
}

void MimeTypes::add(std::string_view text) {
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line need not end in a newline; after it the remaining text is empty and the
        // loop ends.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // Everything from "#" on is dropped, even a "#" directly after the type.
        line = line.substr(0, line.find('#'));
        std::string type;
        size_t at = 0;
        while (at < line.size()) {
            size_t start = line.find_first_not_of(" \t\r", at);
            if (start == std::string_view::npos) break;
            at = line.find_first_of(" \t\r", start);
            std::string word(line.substr(start, at == std::string_view::npos ? at : at - start));
            // A rejected first word skips the whole line, extensions included.
            if (type.empty()) {
                // Only a type/subtype of visible characters is taken.
                if (word.find('/') == std::string::npos || has_control_bytes(word)) break;
                type = std::move(word);
            } else {
                // Stored lowercased to match the lowercased lookup in find.
                string_tolower(word);
                by_extension.emplace(std::move(word), type);
            }
        }
    }
}

std::string MimeTypes::find(std::string_view name) const {
    // With no "/", rfind gives npos, and npos + 1 wraps to 0, so the whole name is the segment.
    std::string_view segment = name.substr(name.rfind('/') + 1);
    size_t dot = segment.rfind('.');
    // No dot, a leading dot (".profile") or a trailing dot ("a.") means no extension; "page.HTML"
    // looks up "html".
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == segment.size()) return {};
    std::string extension(segment.substr(dot + 1));
    string_tolower(extension);
    auto found = by_extension.find(extension);
    return found == by_extension.end() ? std::string() : found->second;
}
