// The cache's reading of HTTP: which requests and responses may be kept or
// answered from a copy, Cache-Control directives, ages and lifetimes
// (RFC 9111, RFC 5861), and the header text a copy is stored with. Plain
// functions of headers and of one object's fields; the callers hold the
// cache lock where an object is involved.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/cachemap_t.h"
#include "cache/header_t.h"

// 1 when the response to a request may be kept (absolute-form GET without a
// range or credentials in its URL; with Authorization only as
// cache_storable says), or a response may be kept (200 or 302 without
// Location, not announced empty, no transfer coding but chunked, not private
// or no-store, without Set-Cookie or "Vary: *"). A body without a
// Content-Length (chunked, or ended by the close) is kept with its length
// once it ended properly.
int cacheable(const HEADER &header);
// True when a request may be answered from a stored copy: a GET or HEAD in
// absolute form without credentials in its URL (a Range or an Authorization
// header does not stop the lookup).
bool answerable(const HEADER &request);
// True when both the request and the response may be kept.
bool cache_storable(const HEADER &request, const HEADER &response);

// The copy's lifetime from its stored header (Expires, Cache-Control,
// Last-Modified, Age, Date) and its refresh rule; CACHE_EXPIRED when it is
// stale at `now`.
void lifetime_read(CACHEMAP *object, time_t now);
// True when the request's Cache-Control (or Pragma), or the copy's own
// directives, ask for the copy to be confirmed by the origin before use.
bool revalidation_asked(const HEADER &request, const CACHEMAP *object, time_t now);

// Why a stale copy would be answered without the origin's confirmation.
enum class StaleUse {
    Unreachable,   // the origin could not be reached or sent no answer
    ErrorAnswer,   // the origin answered 500, 502, 503 or 504
    Revalidating,  // answered at once while one background fetch refreshes it
};
// True when the copy may be answered stale for `use` at `now` (RFC 9111
// 4.2.4, RFC 5861): never a no-cache, must-revalidate, proxy-revalidate or
// s-maxage copy; an unreachable origin allows any other stale copy within
// its stale-if-error (when it says one); an error answer only within
// stale-if-error; a background refresh only within stale-while-revalidate.
bool stale_use_allowed(const CACHEMAP *object, StaleUse use, time_t now);

// The comma-separated directives of a Cache-Control or Pragma value; a comma
// inside a quoted argument (no-cache="a, b") does not split.
std::vector<std::string_view> directives(std::string_view value);
// True when a Cache-Control (or Pragma) value carries the directive `name`,
// with or without an argument.
bool has_directive(const std::string &value, std::string_view name);
// The fields a response's no-cache="..." names: a copy used without asking
// the origin goes without them (RFC 9111 5.2.2.4).
std::vector<std::string> no_cache_fields(const std::string &cache_control);
// The response's Age in seconds: the first member of its first Age field,
// parameters ignored; -1 when there is none or it is not a number.
long age_value(const HEADER &header);
// True when the body's length is known from the header alone (a
// Content-Length, or a 204, which has no body).
bool body_length_stated(const HEADER &header);
// True when the copy's stored header states its body's length.
bool length_known(const CACHEMAP *object);

// The single range a 206 carries ("Content-Range: bytes first-last/length",
// the length known), or nothing.
struct ContentRange {
    size_t first = 0, last = 0, length = 0;
};
std::optional<ContentRange> content_range(const HEADER &response);
// The key a part of `url` is kept under: a 206 to a single range, which
// answers later ranges that lie within it.
std::string partial_key(const std::string &url);

// Header text without the lines of field `name` (and of `other`, when
// given); the status line is kept whatever it says.
std::string header_without(const std::string &text, std::string_view name,
                           std::string_view other = {});
// The stored header text with the fields of a 304's header text: each field
// the answer carries replaces the stored ones of that name, except the
// framing and hop-by-hop fields.
std::string header_merge(const std::string &stored, const std::string &answer);
