// HTML output: escaping text for a page (with optional line breaking and
// quoting for scripts) and the breadcrumb of a directory path.
#pragma once

#include <string>
#include <string_view>

#include "util/filebuf.h"
#include "util/text.h"

// string_to_html flags.
constexpr int HTML_NEWLINES = 1;  // newline -> "<br>", and long words broken
constexpr int HTML_SPACES = 2;    // space -> "&nbsp;"
constexpr int HTML_JSQUOTE = 4;   // backslash before ';.?/\[]{}()+*|$ instead

// HTML-escapes `s`: ", <, >, & become entities; with HTML_JSQUOTE the
// characters ';.?/\[]{}()+*|$ get a backslash before them instead. When
// `flags` is exactly HTML_NEWLINES, "<br>" is added after every
// `linelength` characters of a word (spaces reset the count; 0 breaks nothing;
// a negative length counts as its absolute value).
std::string string_to_html(std::string_view s, int flags, int linelength);
// Same, with the line length set by string_to_html_set_linelength.
std::string string_to_html(std::string_view s, int flags);
// Line length of the General settings for the overload above (default 0).
void string_to_html_set_linelength(int linelength);

// HTML breadcrumb of a directory path: a link to "/" and one link per
// component (names and links HTML-escaped).
std::string path_to_url(std::string_view path);

// Substitutes @name@ variables in `buffer` from `map`: "@@" gives "@", a
// name is at most 62 characters (looked for among the 63 bytes after the
// "@"), a missing name is added to the map with an empty value. With
// `html_escape` the values are HTML-escaped (pages); without, inserted as
// they are (proxy auto-configuration and other non-HTML templates). Values
// are inserted literally, never scanned again.
void variables_parse(VARIABLES &map, Filebuf &buffer, bool html_escape = false);
std::string variables_parse(VARIABLES &map, std::string_view text, bool html_escape = false);
