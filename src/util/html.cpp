/*
 * Escapes text for HTML output and fills @name@ templates. string_to_html walks the input once,
 * writing each character as an entity, a backslash pair or itself, and in pure newline mode
 * inserts breaks into long words. The two-argument overload reads its line length from a
 * process-wide atomic. path_to_url and variables_parse escape with a line length of 0, so they
 * never add breaks.
 */
#include "util/html.h"

#include <algorithm>

#include <atomic>
#include <cstring>

#include "util/text.h"

namespace {

// Shared by all threads; it stays 0 until string_to_html_set_linelength stores another value, and
// 0 disables breaking.
std::atomic<int> html_linelength{0};

}  // namespace

void string_to_html_set_linelength(int linelength) {
    html_linelength.store(linelength);
}
std::string string_to_html(std::string_view s, int flags) {
    return string_to_html(s, flags, html_linelength.load());
}

std::string string_to_html(std::string_view s, int flags, int linelength) {
    // A length of 0 has no multiple: such a setting breaks nothing.
    long step = linelength < 0 ? -static_cast<long>(linelength) : linelength;
    // Breaking needs flags equal to HTML_NEWLINES with no other bit set; with a length of 3,
    // "abcdefg" becomes "abc<br>def<br>g".
    bool breaking = flags == HTML_NEWLINES && step > 0;
    std::string out;
    out.reserve(s.size() + s.size() / 8);
    long counter = 0;
    for (char c : s) {
        // The c != '\0' test matters because strchr also finds the terminator, so without it a NUL
        // byte would be quoted.
        if ((flags & HTML_JSQUOTE) && strchr("';.?/\\[]{}()+*|$", c) != nullptr && c != '\0') {
            out += '\\';
            out += c;
        } else if (c == '"') {
            out += "&quot;";
        } else if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else if (c == '&') {
            out += "&amp;";
        } else if ((flags & HTML_NEWLINES) && c == '\n') {
            out += "<br>";
        } else if ((flags & HTML_SPACES) && c == ' ') {
            out += "&nbsp;";
        } else {
            out += c;
        }
        // A space resets the count and then counts as 1. The check runs after the character is
        // written, so the "<br>" follows it, even after an entity.
        if (breaking) {
            if (c == ' ') counter = 0;
            ++counter;
            if (counter % step == 0) out += "<br>";
        }
    }
    return out;
}

std::string path_to_url(std::string_view path) {
    std::string out = "<a href=\"/\">/</a>";
    std::string link = "/";
    // Each nonempty component extends the cumulative link: "/usr/lib" gives links to "/", "/usr/"
    // and "/usr/lib/".
    for (const auto &part : string_break(path, '/')) {
        if (part.empty()) continue;
        link += part;
        link += '/';
        out += "<a href=\"" + string_to_html(link, 0, 0) + "\">" + string_to_html(part, 0, 0) +
               "/</a>";
    }
    return out;
}

namespace {

// Longest variable name between two "@".
constexpr size_t VARIABLE_NAME_MAX = 62;

// With text[i] == '@' opening a variable (not "@@"): sets `name` and returns
// where scanning resumes, just after the closing "@", or one byte after an
// unterminated name (that byte is dropped).
size_t variable_at(std::string_view text, size_t i, std::string_view &name) {
    // When the "@" is the last byte, the window is 0 and the name comes out empty.
    size_t window = std::min(VARIABLE_NAME_MAX + 1, text.size() - i - 1);
    std::string_view following = text.substr(i + 1, window);
    size_t close = following.find('@');
    name = close == std::string_view::npos ? following : following.substr(0, close);
    return i + name.size() + 2;
}

// Value of variable `name`, adding a missing name with an empty value.
const std::string &variable_value(VARIABLES &map, std::string_view name) {
    // try_emplace leaves an existing entry untouched and adds a default one otherwise, so a lookup
    // can grow the map.
    return map.try_emplace(std::string(name)).first->second;
}

}  // namespace

std::string variables_parse(VARIABLES &map, std::string_view text, bool html_escape) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '@') {
            out += text[i++];
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '@') {
            out += '@';
            i += 2;
            continue;
        }
        std::string_view name;
        i = variable_at(text, i, name);
        // An empty name arises only from a lone "@" at the end of the text; it writes nothing and
        // adds nothing to the map.
        if (name.empty()) continue;
        const std::string &value = variable_value(map, name);
        if (!value.empty()) out += html_escape ? string_to_html(value, 0, 0) : value;
    }
    return out;
}

void variables_parse(VARIABLES &map, Filebuf &buffer, bool html_escape) {
    // The text is built apart and swapped in, so the caller's buffer changes only once all of it
    // is ready; its old contents leave with result.
    std::string text = variables_parse(map, buffer.view(), html_escape);
    Filebuf result;
    result.Add(text);
    result.Shorten();
    buffer.Swap(result);
}
