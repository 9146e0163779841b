#include "util/html.h"

#include <atomic>
#include <cstring>

#include "util/text.h"

namespace {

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
    bool breaking = flags == HTML_NEWLINES && step > 0;
    std::string out;
    out.reserve(s.size() + s.size() / 8);
    long counter = 0;
    for (char c : s) {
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
    for (const auto &part : string_break(path, '/')) {
        if (part.empty()) continue;
        link += part;
        link += '/';
        out += "<a href=\"" + string_to_html(link, 0, 0) + "\">" + string_to_html(part, 0, 0) +
               "/</a>";
    }
    return out;
}
