#include "http/cache_exchange.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/cache.h"
#include "http/connection.h"
#include "http/connection_t.h"
#include "http/fetch.h"
#include "http/http_header.h"
#include "http/placeholders.h"
#include "http/protocol.h"
#include "log/log.h"
#include "net/network.h"
#include "net/socket.h"
#include "util/eventloop.h"
#include "util/text.h"
#include "util/times.h"

namespace {

// Longest wait for another request's fetch of the same key before going
// upstream too.
constexpr int FETCH_WAIT_MS = 30000;

// The age of the copy as the origin's Age plus the seconds since it was
// fetched or validated.
std::string copy_age(HEADER &response, time_t mtime) {
    long long age = std::max(0L, age_value(response));
    std::erase_if(response.lines, [](const HTTP_HEADER &line) {
        return strcasecmp(line.name.c_str(), "Age") == 0;
    });
    time_t now = utc_time();
    if (now > mtime) age += now - mtime;
    return std::to_string(age);
}

// Fields the origin named in its Connection header belonged to its own
// connection: not passed on from the copy (RFC 9110 7.6.1).
void omit_connection_fields(HEADER &response) {
    std::vector<std::string> named;
    for (const HTTP_HEADER &line : response.lines)
        if (strcasecmp(line.name.c_str(), "Connection") == 0) {
            std::string_view value = line.value;
            while (!value.empty()) {
                size_t comma = value.find(',');
                std::string_view field = value.substr(0, comma);
                while (!field.empty() && (field.front() == ' ' || field.front() == '\t'))
                    field.remove_prefix(1);
                while (!field.empty() && (field.back() == ' ' || field.back() == '\t'))
                    field.remove_suffix(1);
                if (!field.empty()) named.emplace_back(field);
                if (comma == std::string_view::npos) break;
                value.remove_prefix(comma + 1);
            }
        }
    std::erase_if(response.lines, [&named](const HTTP_HEADER &line) {
        return std::any_of(named.begin(), named.end(), [&line](const std::string &field) {
            return strcasecmp(line.name.c_str(), field.c_str()) == 0;
        });
    });
}

const HTTP_HEADER *line_named(const HEADER &header, const char *name) {
    for (const HTTP_HEADER &line : header.lines)
        if (strcasecmp(line.name.c_str(), name) == 0) return &line;
    return nullptr;
}

// The entity tag without its weakness mark, for the weak comparison.
std::string_view opaque_tag(std::string_view tag) {
    while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
    if (tag.size() >= 2 && tag[0] == 'W' && tag[1] == '/') tag.remove_prefix(2);
    return tag;
}

// True when the client's own conditions hold for the copy: its
// If-None-Match names the copy's entity tag (weakly) or "*", or, without
// If-None-Match, the copy was not modified since its If-Modified-Since
// (by its Last-Modified, else its Date; RFC 9111 4.3.2). The copy is then answered with 304.
bool client_has_copy(const HEADER &request, const HEADER &stored) {
    // Conditions speak only about a successful answer (RFC 9110 13.2.2).
    if (stored.code < 200 || stored.code > 299) return false;
    if (const HTTP_HEADER *none_match = line_named(request, "If-None-Match")) {
        const HTTP_HEADER *etag = line_named(stored, "ETag");
        std::string_view list = none_match->value;
        while (!list.empty()) {
            size_t comma = list.find(',');
            std::string_view tag = opaque_tag(list.substr(0, comma));
            if (tag == "*" || (etag && !tag.empty() && tag == opaque_tag(etag->value))) return true;
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
        return false;
    }
    // Without a Last-Modified the copy's Date stands for it.
    const HTTP_HEADER *date = line_named(stored, "Date");
    const std::string *changed = !stored.last_modified.empty() ? &stored.last_modified
                                 : date                        ? &date->value
                                                               : nullptr;
    if (request.if_modified_since.empty() || !changed) return false;
    std::optional<time_t> since = gmt_parse(request.if_modified_since);
    std::optional<time_t> modified = gmt_parse(*changed);
    return since && modified && *modified <= *since;
}

bool has_only_if_cached(const HEADER &request) {
    return has_directive(request.cache_control, "only-if-cached");
}

// True when the client wants an answer the origin confirmed (or one newer
// than a stale copy): a stale copy is then never answered in its place.
bool client_demands_validation(const HEADER &request) {
    for (std::string_view token : {"no-cache", "no-store", "max-age", "min-fresh"})
        if (has_directive(request.cache_control, token)) return true;
    if (request.cache_control.empty())
        for (const HTTP_HEADER &line : request.lines)
            if (strcasecmp(line.name.c_str(), "Pragma") == 0 &&
                has_directive(line.value, "no-cache"))
                return true;
    return false;
}

// Most ranges one request may ask for; more, or ranges that add up to more
// than the body, get the whole body (RFC 9110 14.2 lets a server ignore
// such a Range).
constexpr size_t RANGES_MAX = 32;

struct ByteRange {
    size_t first = 0, last = 0;
};

bool parse_position(std::string_view text, size_t &value) {
    if (text.empty() || text.size() > 18) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<size_t>(c - '0');
    }
    return true;
}

// The satisfiable ranges of a Range field over a body of `length` bytes
// (RFC 9110 14.1.2), in the order asked; none when no range is satisfiable.
// Nothing at all (std::nullopt) when the field is not a byte range set this
// cache answers: the whole body goes then.
std::optional<std::vector<ByteRange>> byte_ranges(std::string_view field, size_t length) {
    field = trim_blanks(field);
    if (field.size() < 6 || strncasecmp(field.data(), "bytes=", 6) != 0) return std::nullopt;
    field.remove_prefix(6);
    std::vector<ByteRange> ranges;
    size_t asked = 0, total = 0;
    while (!field.empty()) {
        size_t comma = field.find(',');
        std::string_view spec = trim_blanks(field.substr(0, comma));
        field = comma == std::string_view::npos ? std::string_view() : field.substr(comma + 1);
        if (spec.empty()) continue;
        if (++asked > RANGES_MAX) return std::nullopt;
        size_t dash = spec.find('-');
        if (dash == std::string_view::npos) return std::nullopt;
        size_t first = 0, last = 0;
        if (dash == 0) {
            // The last N bytes.
            size_t suffix = 0;
            if (!parse_position(spec.substr(1), suffix)) return std::nullopt;
            if (suffix == 0 || length == 0) continue;
            first = length > suffix ? length - suffix : 0;
            last = length - 1;
        } else {
            if (!parse_position(spec.substr(0, dash), first)) return std::nullopt;
            std::string_view end = spec.substr(dash + 1);
            if (end.empty()) {
                last = length ? length - 1 : 0;
            } else {
                if (!parse_position(end, last) || last < first) return std::nullopt;
                if (length) last = std::min(last, length - 1);
            }
            if (first >= length) continue;
        }
        total += last - first + 1;
        if (total > length) return std::nullopt;
        ranges.push_back({first, last});
    }
    if (asked == 0) return std::nullopt;
    return ranges;
}

// True when the client's If-Range names this copy (RFC 9110 13.1.5): its
// strong entity tag, or its Last-Modified date exactly. Without If-Range the
// ranges apply.
bool if_range_holds(const HEADER &request, const HEADER &stored) {
    const HTTP_HEADER *condition = line_named(request, "If-Range");
    if (!condition) return true;
    std::string_view value = trim_blanks(condition->value);
    if (!value.empty() && (value.front() == '"' || value.starts_with("W/"))) {
        const HTTP_HEADER *etag = line_named(stored, "ETag");
        if (!etag || value.starts_with("W/")) return false;
        std::string_view tag = trim_blanks(etag->value);
        return !tag.starts_with("W/") && tag == value;
    }
    if (stored.last_modified.empty()) return false;
    std::optional<time_t> since = gmt_parse(std::string(value));
    std::optional<time_t> modified = gmt_parse(stored.last_modified);
    return since && modified && *since == *modified;
}

// The boundary of multipart answers: unlikely in a body, different for
// every answer.
std::string part_boundary() {
    static std::atomic<uint64_t> serial{0};
    char text[48];
    snprintf(text, sizeof(text), "QV%016llx%08llx", static_cast<unsigned long long>(utc_time()),
             static_cast<unsigned long long>(serial.fetch_add(1) & 0xffffffffULL));
    return text;
}

// The copy's bytes the client's Range asks for, against the whole body's
// length: ranges (none when no range is satisfiable), or nothing when the
// whole copy goes (a copy that is a part itself then answers nothing).
struct RangePlan {
    std::vector<ByteRange> ranges;
    size_t length = 0;  // of the whole body
    size_t base = 0;    // offset of the copy's first byte in it
};
std::optional<RangePlan> range_plan(const HEADER &request, const HEADER &stored,
                                    size_t body_length) {
    if (request.range.empty() || request.method != "GET") return std::nullopt;
    if (stored.code != 200 && stored.code != 206) return std::nullopt;
    if (!if_range_holds(request, stored)) return std::nullopt;
    RangePlan plan{{}, body_length, 0};
    size_t end = body_length;
    if (stored.code == 206) {
        std::optional<ContentRange> part = content_range(stored);
        if (!part) return std::nullopt;
        plan.length = part->length;
        plan.base = part->first;
        end = part->last + 1;
    }
    std::optional<std::vector<ByteRange>> ranges = byte_ranges(request.range, plan.length);
    if (!ranges) return std::nullopt;
    // A part answers only ranges within it.
    for (const ByteRange &range : *ranges)
        if (range.first < plan.base || range.last >= end) return std::nullopt;
    plan.ranges = std::move(*ranges);
    return plan;
}

// Turns the copy's answer into the answer to the client's Range (a GET for
// a complete copy, whole or a part that holds the ranges): 206 with one
// range or multipart/byteranges, 416 when no range is satisfiable. Fills
// `parts` and `trailer` with what send_parts writes; false leaves the whole
// answer.
bool apply_range(const HEADER &request, HEADER &response, size_t body_length,
                 std::vector<CacheSection::BodyPart> &parts, std::string &trailer) {
    std::optional<RangePlan> plan = range_plan(request, response, body_length);
    if (!plan) return false;
    // The part's own range gives way to the one answered.
    std::erase_if(response.lines, [](const HTTP_HEADER &line) {
        return strcasecmp(line.name.c_str(), "Content-Range") == 0;
    });
    std::string total = std::to_string(plan->length);
    response.header_flags |= HEADER_CONTENT_LENGTH;
    if (plan->ranges.empty()) {
        response.code = 416;
        response.lines.push_back(HTTP_HEADER{1, "Content-Range", "bytes */" + total});
        response.content_type.clear();
        response.content_length = 0;
        return true;
    }
    response.code = 206;
    auto span = [&total](const ByteRange &range) {
        return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
               total;
    };
    if (plan->ranges.size() == 1) {
        const ByteRange &range = plan->ranges.front();
        response.lines.push_back(HTTP_HEADER{1, "Content-Range", span(range)});
        response.content_length = range.last - range.first + 1;
        parts.push_back({{}, range.first - plan->base, response.content_length});
        return true;
    }
    std::string boundary = part_boundary();
    size_t body = 0;
    for (const ByteRange &range : plan->ranges) {
        std::string before = "\r\n--" + boundary + "\r\n";
        if (!response.content_type.empty())
            before += "Content-Type: " + response.content_type + "\r\n";
        before += "Content-Range: " + span(range) + "\r\n\r\n";
        size_t count = range.last - range.first + 1;
        body += before.size() + count;
        parts.push_back({std::move(before), range.first - plan->base, count});
    }
    trailer = "\r\n--" + boundary + "--\r\n";
    response.content_length = body + trailer.size();
    response.content_type = "multipart/byteranges; boundary=" + boundary;
    return true;
}

// A stored part of the URL that holds every range the request asks for,
// with one more reference, or null.
CACHEMAP *part_for(CONNECTION_T *connection, int mode) {
    const HEADER &request = *connection->req.request;
    if (request.range.empty() || request.method != "GET") return nullptr;
    CACHEMAP *part = cache_section->cache_open(connection, partial_key(request.url), {}, mode);
    if (!part) return nullptr;
    std::unique_ptr<HEADER> stored = cache_section->header_copy(part);
    if (stored && !(cache_section->flag_get(part) & CACHE_WRITING) &&
        range_plan(request, *stored, cache_section->get_cachemap_size(part)))
        return part;
    cache_section->cache_close(part, false);
    return nullptr;
}

// The bytes of a copy count as downloaded for the limits (which add them
// to their counters when they count cached answers) and, when they do, use
// up the request's download allowance like the origin's bytes.
void count_hit_bytes(CONNECTION_T *connection, size_t sent) {
    connection->req.bytes_downloaded += sent;
    if (!(connection->req.flags & FLAG_LIMITS_CACHED) ||
        connection->download_limit == static_cast<size_t>(-1))
        return;
    connection->download_limit -= std::min<size_t>(connection->download_limit, sent);
}

// Sends the copy: its stored header (through the response header filter)
// and its body straight from the mapping; a client whose own conditions
// hold gets 304 and no body, a HEAD the header alone, a Range of a complete
// copy its parts. `confirmed`: the origin has just confirmed the copy.
bool serve_hit(CONNECTION_T *connection, CACHEMAP *object, bool confirmed = false) {
    HEADER &request = *connection->req.request;
    std::unique_ptr<HEADER> response = cache_section->header_copy(object);
    if (!response) return false;
    omit_connection_fields(*response);
    // Fields the origin let go only with its confirmation, unless it just
    // confirmed the copy.
    if (!confirmed)
        for (const std::string &field : no_cache_fields(response->cache_control))
            std::erase_if(response->lines, [&field](const HTTP_HEADER &line) {
                return strcasecmp(line.name.c_str(), field.c_str()) == 0;
            });
    // A copy still being fetched without a length: chunked to an HTTP/1.1
    // client, to the close to an HTTP/1.0 one.
    bool open_length = !(response->header_flags & HEADER_CONTENT_LENGTH) && response->code != 204;
    if (open_length) response->chunked = request.version >= 2 ? 1 : 0;
    response->host = request.host;
    response->url = request.url;
    response->age = copy_age(*response, cache_section->get_mtime(object));
    // Conditions the proxy added to revalidate the copy are not the client's.
    bool not_modified =
        !(connection->req.flags & FLAG_REVALIDATE) && client_has_copy(request, *response);
    if (not_modified) {
        response->code = 304;
        response->header_flags &= ~HEADER_CONTENT_LENGTH;
        response->content_length = 0;
        response->chunked = 0;
    }
    // A client that asked for parts of a complete copy gets them; one still
    // being fetched goes whole.
    std::vector<CacheSection::BodyPart> parts;
    std::string trailer;
    bool ranged =
        !not_modified && !open_length && !(cache_section->flag_get(object) & CACHE_WRITING) &&
        apply_range(request, *response, cache_section->get_cachemap_size(object), parts, trailer);
    bool head = connection->req.flags & FLAG_HEAD;
    xcache_header_update(*response, false);
    connection->req.response = std::move(response);
    header_filter(connection, Direction::RESPONSE);
    keepalive_check_client(connection);
    if (open_length && !not_modified && !connection->req.response->chunked)
        connection->keepalive_client = 0;
    // Limits that count cached answers refuse a copy beyond the download
    // allowance, as they would the origin's.
    if ((connection->req.flags & FLAG_LIMITS_CACHED) && !not_modified &&
        !transfer_limit_check(connection)) {
        connection->req.response.reset();
        return true;
    }
    LogEntry &log = connection->log;
    log.cache_code = CACHECODE_TCP_HIT;
    log.status = connection->req.response->code;
    if (!connection->req.response->content_type.empty())
        log.mime = connection->req.response->content_type;
    bool bodyless = not_modified || head || (ranged && connection->req.response->code == 416);
    // The header waits for the first bytes of the body: one segment.
    connection->client->more_follows = !bodyless;
    header_send(*connection->req.response, connection, Direction::RESPONSE,
                HEADER_TO_CLIENT_CACHED);
    connection->client->more_follows = false;
    if (bodyless) {
        log.size = 0;
        connection->req.response.reset();
        return true;
    }
    ssize_t sent = ranged
                       ? cache_section->send_parts(object, connection->client.get(), parts, trailer)
                       : cache_section->send(object, connection->client.get(),
                                             connection->req.response->chunked != 0);
    if (sent < 0) {
        connection->req.flags |= FLAG_CLIENT_GONE;
        connection->keepalive_client = 0;
    } else {
        log.size = static_cast<uint64_t>(sent);
        count_hit_bytes(connection, static_cast<size_t>(sent));
    }
    connection->req.response.reset();
    return true;
}

// Asks the origin to confirm the copy instead of sending it again: the
// request carries the copy's validators. False when the copy has none, or
// the client sent conditions of its own (its answer is then the origin's).
bool ask_for_validation(CONNECTION_T *connection, CACHEMAP *object) {
    HEADER &request = *connection->req.request;
    if (!request.if_modified_since.empty() || line_named(request, "If-None-Match") ||
        line_named(request, "If-Match") || line_named(request, "If-Unmodified-Since"))
        return false;
    std::unique_ptr<HEADER> stored =
        http_header_parse_response(cache_section->cachemap_headers(object));
    if (!stored) return false;
    const HTTP_HEADER *etag = line_named(*stored, "ETag");
    if (!etag && stored->last_modified.empty()) return false;
    if (etag) {
        // After the header filter the writer sends its kept lines.
        auto &lines =
            (request.header_flags & HEADER_FILTERED) ? request.filtered_lines : request.lines;
        lines.push_back(HTTP_HEADER{1, "If-None-Match", etag->value});
    }
    if (!stored->last_modified.empty()) request.if_modified_since = stored->last_modified;
    connection->req.flags |= FLAG_REVALIDATE;
    return true;
}

// Releases a background refresh's hold on the copy however the fetch ends
// (its fiber may be cancelled at shutdown).
class RefreshHold {
  public:
    explicit RefreshHold(CACHEMAP *object) : object_(object) {}
    ~RefreshHold() {
        if (object_) cache_section->refresh_end(object_);
    }
    RefreshHold(const RefreshHold &) = delete;
    RefreshHold &operator=(const RefreshHold &) = delete;
    // The hold goes to the caller (the copy's refresh mark is cleared).
    CACHEMAP *release() {
        cache_section->refresh_mark_clear(object_);
        return std::exchange(object_, nullptr);
    }

  private:
    CACHEMAP *object_;
};

// Stores the origin's new answer to a background refresh under `key`; false
// when it is not kept.
bool store_refreshed(CONNECTION_T *owner, const std::string &key, HTTPRESPONSE &answer) {
    HEADER &response = *answer.header;
    if (!CacheSection::cacheable(response) || answer.body.size == 0) return false;
    CACHEMAP *object =
        cache_section->cache_open(owner, key, cache_header_text(response), CACHE_MODE_STORE);
    if (!object) return false;
    if (cache_section->add(object, answer.body.data, answer.body.size) != 0) return false;
    cache_section->cache_close(object, true);
    return true;
}

// Asks the origin about a stale copy on a fiber of its own while the copy is
// answered: a 304 refreshes it, a new answer replaces it. One refresh per
// copy at a time; the client never waits for it.
void refresh_in_background(CONNECTION_T *connection, CACHEMAP *object) {
    EventLoop *loop = EventLoop::current();
    if (!loop || !cache_section->refresh_begin(object)) return;
    std::unique_ptr<HEADER> stored = cache_section->header_copy(object);
    std::vector<std::string> lines;
    if (stored) {
        if (const HTTP_HEADER *etag = line_named(*stored, "ETag"))
            lines.push_back("If-None-Match: " + etag->value);
        if (!stored->last_modified.empty())
            lines.push_back("If-Modified-Since: " + stored->last_modified);
    }
    const HEADER &request = *connection->req.request;
    if (!request.accept_encoding.empty())
        lines.push_back("Accept-Encoding: " + request.accept_encoding);
    lines.push_back("User-Agent: " +
                    (request.user_agent.empty() ? std::string("quillvane") : request.user_agent));
    // The copy's store and refresh rules follow the client's profiles.
    StringList profiles = connection->req.profiles, ldap_profiles = connection->req.ldap_profiles;
    std::string url = request.url, key = object->key;
    putlog(LOG_DEBUGGING | LOG_CACHE, "refreshing in the background: %s", url.c_str());
    bool started = loop->spawn([object, url, key, lines, profiles, ldap_profiles] {
        RefreshHold hold(object);
        std::unique_ptr<HTTPRESPONSE> answer = http_fetch(url, lines);
        if (!answer || !answer->header) return;
        if (answer->header->code == 304) {
            CACHEMAP *copy = cache_section->revalidated(hold.release(), answer->header->raw);
            if (!copy) return;
            cache_section->sync_to_disk(copy);
            cache_section->cache_close(copy, false);
            return;
        }
        std::unique_ptr<CONNECTION_T, void (*)(CONNECTION_T *)> owner(connection_new(),
                                                                      connection_free);
        owner->req.flags = FLAG_CLIENT_GONE | FLAG_NO_CLIENT;
        owner->req.profiles = profiles;
        owner->req.ldap_profiles = ldap_profiles;
        // A new answer that is not kept makes the old copy useless; a server
        // error leaves it for the next request to try again.
        if (!store_refreshed(owner.get(), key, *answer) && answer->header->code < 500)
            cache_section->invalidate_key(key);
    });
    if (!started) cache_section->refresh_end(object);
}

}  // namespace

bool cache_answer(CONNECTION_T *connection, bool offline) {
    if (!cache_section || !cache_section->active()) return false;
    HEADER &request = *connection->req.request;
    if (!CacheSection::answerable(request)) return false;
    // A client that asks only for a stored answer gets 504 without one
    // (RFC 9111 5.2.1.7).
    bool only_if_cached = has_only_if_cached(request);
    offline = offline || only_if_cached || (connection->req.flags & FLAG_OFFLINE);
    std::string key = cache_section->key_for(request);
    int mode = offline ? CACHE_MODE_OFFLINE : CACHE_MODE_LOOKUP | CACHE_MODE_VALIDATE;
    CACHEMAP *object = cache_section->cache_open(connection, key, {}, mode);
    // A Range no whole copy answers may lie within a stored part.
    if (!object) object = part_for(connection, mode);
    if (!object && only_if_cached) {
        builtin_page_send(connection, 504, "The answer is not in the cache.");
        return true;
    }
    if (object && offline) {
        // Whatever its age: the origin is not asked.
        connection->req.cache_object = CacheRef(object, false);
        if (serve_hit(connection, object)) return true;
        connection->req.cache_object = CacheRef();
        return false;
    }
    if (object && (cache_section->flag_get(object) & (CACHE_WRITING | CACHE_BUFFERWAIT)) ==
                      (CACHE_WRITING | CACHE_BUFFERWAIT)) {
        connection->req.cache_object = CacheRef(object, false);
        cache_section->send_status(connection, object);
        connection->req.cache_object = CacheRef();
        return true;
    }
    if (!object && !offline) {
        // A request whose answer is not kept whole (a HEAD, a Range) goes
        // upstream at once.
        if (!CacheSection::cacheable(request)) return false;
        // One request fetches a new key; the others wait for its answer and
        // follow it as it is stored.
        if (cache_section->fetch_or_wait(key, connection->req.cache_claim, FETCH_WAIT_MS))
            return false;
        key = cache_section->key_for(request);
        object = cache_section->cache_open(connection, key, {}, mode);
    }
    if (!object) return false;
    connection->req.cache_object = CacheRef(object, false);
    // A copy no scanner passed is fetched again, to be scanned.
    if (cache_needs_scan &&
        cache_needs_scan(connection, (cache_section->flag_get(object) & CACHE_CLEAN) != 0)) {
        connection->req.cache_object = CacheRef();
        return false;
    }
    if (cache_section->check(request, object)) {
        // A copy still being fetched is not validated again: a plain miss.
        if (cache_section->flag_get(object) & CACHE_WRITING) {
            connection->req.cache_object = CacheRef();
            return false;
        }
        // Stale, and the origin allows it for a while: the copy now, the
        // origin asked in the background (once for all the clients).
        if (!client_demands_validation(request) && key == request.url &&
            cache_section->stale_allowed(object, CacheSection::StaleUse::Revalidating)) {
            refresh_in_background(connection, object);
            if (serve_hit(connection, object)) return true;
            connection->req.cache_object = CacheRef();
            return false;
        }
        // Stale, or the client asks for a new answer: the origin confirms
        // the copy (kept for the answer) or sends a new one. The copy is
        // kept either way for an origin that cannot be reached.
        connection->log.cache_code = CACHECODE_TCP_REFRESH_MISS;
        if (!ask_for_validation(connection, object))
            connection->req.stale_copy = std::move(connection->req.cache_object);
        return false;
    }
    if (!serve_hit(connection, object)) {
        connection->req.cache_object = CacheRef();
        cache_section->invalidate_key(key);
        return false;
    }
    return true;
}

void cache_answer_revalidated(CONNECTION_T *connection) {
    if (!(connection->req.flags & FLAG_REVALIDATED) || !connection->req.cache_object) return;
    connection->req.flags &= ~FLAG_REVALIDATED;
    serve_hit(connection, connection->req.cache_object.get(), true);
    connection->log.cache_code = CACHECODE_TCP_REFRESH_HIT;
}

bool cache_answer_stale(CONNECTION_T *connection, CacheSection::StaleUse use) {
    if (!cache_section || !connection->req.request || (connection->req.flags & FLAG_NO_CLIENT))
        return false;
    // The copy kept aside, or the one the request was validating.
    CacheRef copy = std::move(connection->req.stale_copy);
    CacheRef &validating = connection->req.cache_object;
    if (!copy && (connection->req.flags & FLAG_REVALIDATE) && validating && !validating.writer())
        copy = std::move(validating);
    if (!copy || client_demands_validation(*connection->req.request) ||
        !cache_section->stale_allowed(copy.get(), use))
        return false;
    putlog(LOG_WARNINGS | LOG_CACHE, "using unvalidated cache for failed connection");
    connection->req.response.reset();
    connection->req.cache_object = std::move(copy);
    if (!serve_hit(connection, connection->req.cache_object.get())) return false;
    connection->log.cache_code = CACHECODE_TCP_REF_FAIL_HIT;
    return true;
}

namespace {

// True when a HEAD's 200 describes the stored copy (RFC 9111 4.3.5): the
// same strong entity tag, else the same Last-Modified, else neither has a
// validator; and no other length.
bool describes_copy(const HEADER &stored, const HEADER &answer) {
    const HTTP_HEADER *stored_tag = line_named(stored, "ETag");
    const HTTP_HEADER *answer_tag = line_named(answer, "ETag");
    bool same = false;
    if (stored_tag)
        same = answer_tag && !trim_blanks(stored_tag->value).starts_with("W/") &&
               trim_blanks(stored_tag->value) == trim_blanks(answer_tag->value);
    else if (!stored.last_modified.empty())
        same = stored.last_modified == answer.last_modified;
    else
        same = !answer_tag && answer.last_modified.empty();
    bool lengths = (stored.header_flags & HEADER_CONTENT_LENGTH) &&
                   (answer.header_flags & HEADER_CONTENT_LENGTH);
    return same && (!lengths || stored.content_length == answer.content_length);
}

}  // namespace

bool cache_head_update(CONNECTION_T *connection) {
    HEADER *response = connection->req.response.get();
    if (!cache_section || !(connection->req.flags & FLAG_HEAD) || !response ||
        response->code != 200)
        return false;
    CacheRef &held =
        connection->req.stale_copy ? connection->req.stale_copy : connection->req.cache_object;
    if (!held || held.writer()) return false;
    std::unique_ptr<HEADER> stored = cache_section->header_copy(held.get());
    if (!stored || !describes_copy(*stored, *response)) return false;
    CACHEMAP *object = cache_section->revalidated(held.release(), response->raw);
    if (!object) return false;
    cache_section->sync_to_disk(object);
    putlog(LOG_DEBUGGING | LOG_CACHE, "updated by a HEAD: %s", object->key.c_str());
    // The client gets the updated copy's header, as after a 304.
    connection->req.cache_object = CacheRef(object, false);
    connection->req.flags |= FLAG_REVALIDATED;
    connection->req.response.reset();
    return true;
}
