// Which answers may be kept and for how long: the freshness rules of
// RFC 9111 read from a copy's header.
#include "cache/freshness.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "log/log.h"
#include "util/text.h"
#include "util/times.h"

namespace {

// The seconds of "name=N" (quotes allowed), or -1 when `token` is not that
// directive or N is no number.
long directive_seconds(std::string_view token, std::string_view name) {
    if (token.size() <= name.size() + 1 || !equal_nocase(token.substr(0, name.size()), name) ||
        token[name.size()] != '=')
        return -1;
    std::string_view number = token.substr(name.size() + 1);
    if (!number.empty() && number.front() == '"') number.remove_prefix(1);
    if (!number.empty() && number.back() == '"') number.remove_suffix(1);
    if (number.empty()) return -1;
    long seconds = 0;
    for (char c : number) {
        if (c < '0' || c > '9') return -1;
        // Larger than any lifetime that matters: capped, never wrapped.
        seconds = std::min(seconds * 10 + (c - '0'), 0x7fffffffL);
    }
    return seconds;
}

// True when `text` has the form of one of the three HTTP-date formats
// (RFC 9110 5.6.7): IMF-fixdate, RFC 850 or asctime, letters in any case
// (as names of days and months, "gmt" too). The date parser is lenient; a
// cache must not take a malformed Expires as a date.
bool http_date_form(std::string_view text) {
    // Pattern letters: 'D' digit, 'A' letter, ' ' and punctuation literal,
    // '_' a blank or a digit.
    auto matches = [](std::string_view value, std::string_view pattern) {
        if (value.size() != pattern.size()) return false;
        for (size_t n = 0; n < value.size(); n++) {
            char c = value[n], p = pattern[n];
            bool ok = p == 'D'   ? isdigit(static_cast<unsigned char>(c))
                      : p == 'A' ? isalpha(static_cast<unsigned char>(c))
                      : p == '_' ? (c == ' ' || isdigit(static_cast<unsigned char>(c)))
                                 : tolower(static_cast<unsigned char>(c)) == tolower(p);
            if (!ok) return false;
        }
        return true;
    };
    if (matches(text, "AAA, DD AAA DDDD DD:DD:DD GMT")) return true;  // IMF-fixdate
    if (matches(text, "AAA AAA _D DD:DD:DD DDDD")) return true;       // asctime
    size_t comma = text.find(", ");  // RFC 850: the weekday's full name
    return comma != std::string_view::npos && comma >= 6 && comma <= 9 &&
           matches(text.substr(comma), ", DD-AAA-DD DD:DD:DD GMT");
}

// Whether a final answer with this status may be kept: the statuses that
// are reusable without explicit freshness (RFC 9110 15.1) always (a partial
// answer only with one range of a known length); any other except 304 or a
// challenge only when the origin gave it a lifetime or made it public
// (RFC 9111 3).
bool status_storable(const HEADER &header) {
    switch (header.code) {
        case 200:
        case 203:
        case 204:
        case 300:
        case 301:
        case 308:
        case 404:
        case 405:
        case 410:
        case 414:
        case 501:
            return true;
        case 206:
            // A part is kept under a key of its own when it says which
            // bytes of how many it holds.
            if (std::optional<ContentRange> part = content_range(header))
                return (header.header_flags & HEADER_CONTENT_LENGTH) &&
                       header.content_length == part->last - part->first + 1;
            return false;
        case 304:
        case 401:
        case 407:  // challenges belong to one client or one hop
            return false;
        default:
            break;
    }
    if (header.code < 200 || header.code > 999) return false;
    if (!header.expires.empty()) return true;
    for (std::string_view token : directives(header.cache_control))
        if (equal_nocase(token, "public") || directive_seconds(token, "max-age") >= 0 ||
            directive_seconds(token, "s-maxage") >= 0)
            return true;
    return false;
}

// The final statuses whose caching rules this cache knows (RFC 9110 15).
constexpr int UNDERSTOOD_STATUSES[] = {200, 203, 204, 206, 300, 301, 302, 303, 304, 307, 308, 400,
                                       403, 404, 405, 406, 408, 409, 410, 411, 412, 413, 414, 415,
                                       416, 417, 421, 422, 426, 500, 501, 502, 503, 504, 505};

bool status_understood(int code) {
    return std::find(std::begin(UNDERSTOOD_STATUSES), std::end(UNDERSTOOD_STATUSES), code) !=
           std::end(UNDERSTOOD_STATUSES);
}

}  // namespace

// The comma-separated directives of a Cache-Control or Pragma value; a
// comma inside a quoted argument (no-cache="a, b") does not split.
std::vector<std::string_view> directives(std::string_view value) {
    std::vector<std::string_view> out;
    while (!value.empty()) {
        size_t comma = 0;
        for (bool quoted = false; comma < value.size(); comma++) {
            if (quoted && value[comma] == '\\' && comma + 1 < value.size())
                comma++;
            else if (value[comma] == '"')
                quoted = !quoted;
            else if (!quoted && value[comma] == ',')
                break;
        }
        std::string_view token = trim_blanks(value.substr(0, comma));
        if (!token.empty()) out.push_back(token);
        if (comma >= value.size()) break;
        value.remove_prefix(comma + 1);
    }
    return out;
}

// A 204 has no body, so its length is known without a Content-Length.
bool body_length_stated(const HEADER &header) {
    return (header.header_flags & HEADER_CONTENT_LENGTH) || header.code == 204;
}

bool length_known(const CACHEMAP *object) {
    return object->header && body_length_stated(*object->header);
}

std::optional<ContentRange> content_range(const HEADER &response) {
    const HTTP_HEADER *found = nullptr;
    for (const HTTP_HEADER &line : response.lines)
        if (strcasecmp(line.name.c_str(), "Content-Range") == 0) {
            if (found) return std::nullopt;  // two of them say nothing sure
            found = &line;
        }
    if (!found) return std::nullopt;
    std::string_view value = trim_blanks(found->value);
    if (value.size() < 6 || strncasecmp(value.data(), "bytes ", 6) != 0) return std::nullopt;
    value.remove_prefix(6);
    size_t dash = value.find('-'), slash = value.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
        return std::nullopt;
    long first = parse_bounded(value.substr(0, dash), 9999999999L);
    long last = parse_bounded(value.substr(dash + 1, slash - dash - 1), 9999999999L);
    long length = parse_bounded(value.substr(slash + 1), 9999999999L);
    if (first < 0 || last < first || length <= last) return std::nullopt;
    return ContentRange{static_cast<size_t>(first), static_cast<size_t>(last),
                        static_cast<size_t>(length)};
}

std::string partial_key(const std::string &url) {
    return url + " part";
}

bool has_directive(const std::string &value, std::string_view name) {
    for (std::string_view token : directives(value))
        if (equal_nocase(token, name) ||
            (token.size() > name.size() && equal_nocase(token.substr(0, name.size()), name) &&
             token[name.size()] == '='))
            return true;
    return false;
}

std::vector<std::string> no_cache_fields(const std::string &cache_control) {
    std::vector<std::string> fields;
    for (std::string_view token : directives(cache_control)) {
        if (token.size() <= 9 || !equal_nocase(token.substr(0, 9), "no-cache=")) continue;
        std::string_view list = token.substr(9);
        if (!list.empty() && list.front() == '"') list.remove_prefix(1);
        if (!list.empty() && list.back() == '"') list.remove_suffix(1);
        while (!list.empty()) {
            size_t comma = list.find(',');
            std::string_view field = trim_blanks(list.substr(0, comma));
            if (!field.empty()) fields.emplace_back(field);
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
    }
    return fields;
}

long age_value(const HEADER &header) {
    for (const HTTP_HEADER &line : header.lines) {
        if (strcasecmp(line.name.c_str(), "Age") != 0) continue;
        // The first member of the first line counts; parameters after ';'
        // are ignored, anything else makes the field unreadable.
        std::string_view value =
            trim_blanks(std::string_view(line.value).substr(0, line.value.find(',')));
        value = value.substr(0, value.find(';'));
        return directive_seconds("age=" + std::string(trim_blanks(value)), "age");
    }
    return -1;
}

int cacheable(const HEADER &header) {
    if (header.type == HEADER_RESPONSE) {
        if (!status_storable(header)) return 0;
        // A redirection the redirect rules may rewrite goes to the origin
        // every time.
        bool rewritable = header.code == 301 || header.code == 302;
        if (rewritable && !header.location.empty()) return 0;
        // An answer without a header (HTTP/0.9) says nothing of its body.
        if (header.version == 0) return 0;
        // A stated empty body is kept only for a 204, which has none.
        if (header.code != 204 && (header.header_flags & HEADER_CONTENT_LENGTH) &&
            header.content_length == 0)
            return 0;
        // A transfer coding other than chunked would be stored still coded.
        for (const HTTP_HEADER &line : header.lines)
            if (strcasecmp(line.name.c_str(), "Transfer-Encoding") == 0 &&
                !equal_nocase(trim_blanks(line.value), "chunked"))
                return 0;
        // Answers meant for one client, or that may not be stored at all. A
        // cache that knows the status may store a must-understand answer
        // whatever no-store says (RFC 9111 5.2.2.3).
        bool understood = has_directive(header.cache_control, "must-understand") &&
                          status_understood(header.code);
        if (has_directive(header.cache_control, "private") ||
            (!understood && has_directive(header.cache_control, "no-store")))
            return 0;
        // A cookie for one client, unless the header filter took it out.
        const auto &sent =
            (header.header_flags & HEADER_FILTERED) ? header.filtered_lines : header.lines;
        if (std::any_of(sent.begin(), sent.end(), [](const HTTP_HEADER &line) {
                return strcasecmp(line.name.c_str(), "Set-Cookie") == 0 ||
                       strcasecmp(line.name.c_str(), "Set-Cookie2") == 0;
            }))
            return 0;
        // A copy that depends on everything about the request is never
        // chosen again.
        for (const HTTP_HEADER &line : header.lines)
            if (strcasecmp(line.name.c_str(), "Vary") == 0)
                for (std::string_view field : directives(line.value))
                    if (field == "*") return 0;
        return 1;
    }
    // A part of the body is not the answer of record; the copy is made from
    // a whole one.
    return header.method == "GET" && header.range.empty() && answerable(header);
}

bool answerable(const HEADER &request) {
    if (request.type != HEADER_ABSOLUTE) return false;
    if (request.method != "GET" && request.method != "HEAD") return false;
    // Credentials in the URL; an Authorization header is weighed by the
    // answer's own directives (cache_storable).
    if (!request.user.empty() && request.user != "anonymous") return false;
    if ((request.header_flags & HEADER_AUTH) && request.authorization.empty()) return false;
    return true;
}

bool cache_storable(const HEADER &request, const HEADER &response) {
    // A Range request's answer is kept too: a whole one as any, a part under
    // its own key (never one the request did not ask for, nor one that
    // varies).
    if (request.method != "GET" || !answerable(request) ||
        has_directive(request.cache_control, "no-store") || !cacheable(response))
        return false;
    if (response.code == 206 &&
        (request.range.empty() ||
         std::any_of(response.lines.begin(), response.lines.end(), [](const HTTP_HEADER &line) {
             return strcasecmp(line.name.c_str(), "Vary") == 0;
         })))
        return false;
    // An answer to a request with credentials is kept for others only when
    // the origin says a shared cache may (RFC 9111 3.5).
    return request.authorization.empty() || has_directive(response.cache_control, "public") ||
           has_directive(response.cache_control, "must-revalidate") ||
           has_directive(response.cache_control, "s-maxage");
}

void lifetime_read(CACHEMAP *object, time_t now) {
    object->expires = 0;
    object->lm_expires = 0;
    object->lmtime = 0;
    object->flags &= ~CACHE_EXPIRED;
    object->no_cache = object->must_revalidate = false;
    object->stale_while_revalidate = object->stale_if_error = -1;
    const HEADER &header = *object->header;
    // The copy was already this old when it was fetched (RFC 9111 4.2.3):
    // the origin's Age, or the time since its Date.
    time_t date = 0;
    long initial_age = 0;
    for (const HTTP_HEADER &line : header.lines) {
        if (strcasecmp(line.name.c_str(), "Date") == 0) date = gmt_parse(line.value).value_or(0);
    }
    initial_age = std::max(0L, age_value(header));
    if (date && date < object->mtime)
        initial_age = std::max<long>(initial_age, object->mtime - date);
    object->initial_age = initial_age;
    if (!header.expires.empty()) {
        putlog(LOG_DEBUGGING | LOG_CACHE, "file expires header: %s", header.expires.c_str());
        // An Expires that cannot be read is a date in the past (RFC 9111);
        // a valid one counts from the origin's Date.
        size_t lines = std::count_if(
            header.lines.begin(), header.lines.end(),
            [](const HTTP_HEADER &line) { return strcasecmp(line.name.c_str(), "Expires") == 0; });
        std::optional<time_t> expires;
        if (lines <= 1 && http_date_form(trim_blanks(header.expires)))
            expires = gmt_parse(header.expires);
        if (!expires)
            object->expires = 1;
        else if (date)
            object->expires = std::max<time_t>(1, object->mtime + (*expires - date) - initial_age);
        else
            object->expires = *expires;
    }
    if (!header.last_modified.empty()) {
        putlog(LOG_DEBUGGING | LOG_CACHE, "file last-modified header: %s",
               header.last_modified.c_str());
        object->lmtime = gmt_parse(header.last_modified).value_or(0);
    }
    if (!header.cache_control.empty()) {
        putlog(LOG_DEBUGGING | LOG_CACHE, "file cache-control header: %s",
               header.cache_control.c_str());
        bool understood = has_directive(header.cache_control, "must-understand") &&
                          status_understood(header.code);
        long max_age = -1, shared_max_age = -1;
        for (std::string_view token : directives(header.cache_control)) {
            if (long seconds = directive_seconds(token, "max-age"); seconds >= 0) {
                // The first of several counts.
                if (max_age < 0) max_age = seconds;
                if (shared_max_age < 0 && max_age == seconds)
                    object->expires = std::max<time_t>(1, object->mtime + seconds - initial_age);
            } else if (long shared = directive_seconds(token, "s-maxage"); shared >= 0) {
                // A shared cache takes s-maxage over max-age.
                if (shared_max_age >= 0) continue;
                shared_max_age = shared;
                object->expires = std::max<time_t>(1, object->mtime + shared - initial_age);
                object->must_revalidate = true;
            } else if (long window = directive_seconds(token, "stale-while-revalidate");
                       window >= 0) {
                object->stale_while_revalidate = window;
            } else if (long window = directive_seconds(token, "stale-if-error"); window >= 0) {
                object->stale_if_error = window;
            } else if (equal_nocase(token, "must-revalidate") ||
                       equal_nocase(token, "proxy-revalidate")) {
                object->must_revalidate = true;
            } else if (equal_nocase(token, "no-cache") ||
                       (equal_nocase(token, "no-store") && !understood)) {
                // no-cache="fields" instead lets the copy be used without
                // those fields (no_cache_fields). A must-understand copy was
                // kept whatever no-store says (cacheable).
                object->no_cache = true;
                object->flags |= CACHE_EXPIRED | CACHE_VIOLATION;
            }
        }
    }
    if (object->lmtime && object->lmtime < object->mtime) {
        int64_t added =
            static_cast<int64_t>(object->mtime - object->lmtime) * object->lmfactor / 100;
        object->lm_expires = object->mtime + added;
        putlog(LOG_DEBUGGING | LOG_CACHE, "lmtime factor: %lu", static_cast<unsigned long>(added));
    }
    // Without a refresh rule every age is 0: always stale, also within the
    // second the copy was fetched.
    bool stale =
        !object->refresh_rule || (!object->expires && !object->lm_expires) ||
        now > object->mtime + static_cast<time_t>(object->maxage) ||
        (object->expires && now >= object->expires) ||
        (object->lm_expires && !object->expires && now > object->lm_expires) ||
        (object->lmtime && now < object->lmtime + static_cast<time_t>(object->minage)) ||
        (!object->expires && now > object->mtime + static_cast<time_t>(object->defaultage));
    if (stale) object->flags |= CACHE_EXPIRED;
}

bool revalidation_asked(const HEADER &request, const CACHEMAP *object, time_t now) {
    bool revalidate = object->flags & CACHE_EXPIRED;
    if (!request.cache_control.empty())
        putlog(LOG_DEBUGGING | LOG_CACHE, "request cache-control header: %s",
               request.cache_control.c_str());
    for (std::string_view token : directives(request.cache_control)) {
        if (equal_nocase(token, "no-cache") || equal_nocase(token, "no-store")) {
            revalidate = true;
        } else if (long age = directive_seconds(token, "max-age"); age >= 0) {
            // max-age=0 asks for a copy validated now, however new the copy;
            // the copy's age counts the age it had when fetched.
            revalidate = age == 0 || age < now - object->mtime + object->initial_age;
        } else if (long fresh = directive_seconds(token, "min-fresh"); fresh >= 0) {
            if (object->expires)
                revalidate = object->expires < now + fresh;
            else if (object->lm_expires)
                revalidate = object->lm_expires < now + fresh;
        } else if (long stale = directive_seconds(token, "max-stale"); stale >= 0) {
            if (object->expires && stale >= now - object->expires)
                revalidate = false;
            else if (!object->expires && object->lm_expires && stale >= now - object->lm_expires)
                revalidate = false;
        }
    }
    // HTTP/1.0 clients ask for a fresh answer with Pragma (without
    // Cache-Control, RFC 9111 5.4).
    if (request.cache_control.empty()) {
        for (const HTTP_HEADER &line : request.lines)
            if (strcasecmp(line.name.c_str(), "Pragma") == 0 &&
                has_directive(line.value, "no-cache"))
                revalidate = true;
    }
    // Whatever the client allows: a no-cache copy is always validated, a
    // must-revalidate one whenever it is stale (RFC 9111 5.2.2.2, 5.2.2.4).
    if (object->no_cache || (object->must_revalidate && (object->flags & CACHE_EXPIRED)))
        revalidate = true;
    return revalidate;
}

bool stale_use_allowed(const CACHEMAP *object, StaleUse use, time_t now) {
    if (object->no_cache || object->must_revalidate) return false;
    // Seconds since the copy stopped being fresh.
    time_t fresh_until = object->expires      ? object->expires
                         : object->lm_expires ? object->lm_expires
                                              : object->mtime;
    long stale_for = std::max<long>(0, now - fresh_until);
    switch (use) {
        case StaleUse::Unreachable:
            return object->stale_if_error < 0 || stale_for <= object->stale_if_error;
        case StaleUse::ErrorAnswer:
            return object->stale_if_error >= 0 && stale_for <= object->stale_if_error;
        case StaleUse::Revalidating:
            return object->stale_while_revalidate >= 0 &&
                   stale_for <= object->stale_while_revalidate;
    }
    return false;
}

std::string header_without(const std::string &text, std::string_view name, std::string_view other) {
    std::string out;
    std::string_view rest = text;
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line =
            rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
        rest.remove_prefix(line.size());
        std::string_view field = trim_blanks(line.substr(0, line.find(':')));
        bool drop = line.find(':') != std::string_view::npos && !out.empty() &&
                    (equal_nocase(field, name) || (!other.empty() && equal_nocase(field, other)));
        if (!drop) out.append(line);
    }
    return out;
}

std::string header_merge(const std::string &stored, const std::string &answer) {
    // Fields a 304 does not speak for: the stored body's framing, and the
    // connection's own fields.
    static constexpr const char *kept[] = {"Content-Length",
                                           "Content-Encoding",
                                           "Transfer-Encoding",
                                           "Content-Range",
                                           "Connection",
                                           "Keep-Alive",
                                           "Proxy-Connection",
                                           "TE",
                                           "Trailer",
                                           "Upgrade",
                                           "X-Cache"};
    auto lines_of = [](std::string_view text) {
        std::vector<std::string_view> lines;
        while (!text.empty()) {
            size_t end = text.find('\n');
            std::string_view line = text.substr(0, end);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (!line.empty()) lines.push_back(line);
            if (end == std::string_view::npos) break;
            text.remove_prefix(end + 1);
        }
        return lines;
    };
    auto name_of = [](std::string_view line) {
        return trim_blanks(line.substr(0, line.find(':')));
    };
    std::vector<std::string_view> old_lines = lines_of(stored);
    std::vector<std::string_view> new_lines = lines_of(answer);
    if (old_lines.empty() || new_lines.empty()) return stored;
    std::vector<std::string_view> updates;
    for (size_t n = 1; n < new_lines.size(); n++) {
        std::string_view name = name_of(new_lines[n]);
        if (new_lines[n].find(':') == std::string_view::npos || name.empty()) continue;
        if (std::none_of(std::begin(kept), std::end(kept),
                         [name](const char *field) { return equal_nocase(name, field); }))
            updates.push_back(new_lines[n]);
    }
    auto updated = [&](std::string_view line) {
        std::string_view name = name_of(line);
        return std::any_of(updates.begin(), updates.end(), [&](std::string_view update) {
            return equal_nocase(name_of(update), name);
        });
    };
    std::string out(old_lines[0]);
    out += "\r\n";
    for (size_t n = 1; n < old_lines.size(); n++)
        if (!updated(old_lines[n])) out.append(old_lines[n]).append("\r\n");
    for (std::string_view line : updates) out.append(line).append("\r\n");
    out += "\r\n";
    return out;
}
