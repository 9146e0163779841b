#include "http/cache_exchange.h"

#include <strings.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/cache.h"
#include "http/connection_t.h"
#include "http/http_header.h"
#include "http/placeholders.h"
#include "http/protocol.h"
#include "log/log.h"
#include "net/socket.h"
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
    std::string_view value = request.cache_control;
    while (!value.empty()) {
        size_t comma = value.find(',');
        std::string_view token = value.substr(0, comma);
        while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
            token.remove_prefix(1);
        while (!token.empty() && (token.back() == ' ' || token.back() == '\t'))
            token.remove_suffix(1);
        if (token.size() == 14 && strncasecmp(token.data(), "only-if-cached", 14) == 0) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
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
// hold gets 304 and no body.
bool serve_hit(CONNECTION_T *connection, CACHEMAP *object) {
    HEADER &request = *connection->req.request;
    std::unique_ptr<HEADER> response = cache_section->header_copy(object);
    if (!response) return false;
    omit_connection_fields(*response);
    // Fields the origin let go only with its confirmation, unless it just
    // confirmed the copy.
    if (!(connection->req.flags & FLAG_REVALIDATE))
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
    // The header waits for the first bytes of the body: one segment.
    connection->client->more_follows = !not_modified;
    header_send(*connection->req.response, connection, Direction::RESPONSE,
                HEADER_TO_CLIENT_CACHED);
    connection->client->more_follows = false;
    if (not_modified) {
        log.size = 0;
        connection->req.response.reset();
        return true;
    }
    ssize_t sent = cache_section->send(object, connection->client.get(),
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

}  // namespace

bool cache_answer(CONNECTION_T *connection, bool offline) {
    if (!cache_section || !cache_section->active()) return false;
    HEADER &request = *connection->req.request;
    if (!CacheSection::cacheable(request)) return false;
    // A client that asks only for a stored answer gets 504 without one
    // (RFC 9111 5.2.1.7).
    bool only_if_cached = has_only_if_cached(request);
    offline = offline || only_if_cached || (connection->req.flags & FLAG_OFFLINE);
    std::string key = cache_section->key_for(request);
    int mode = offline ? CACHE_MODE_OFFLINE : CACHE_MODE_LOOKUP | CACHE_MODE_VALIDATE;
    CACHEMAP *object = cache_section->cache_open(connection, key, {}, mode);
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
        // Stale, or the client asks for a new answer: the origin confirms
        // the copy (kept for the answer) or sends a new one.
        connection->log.cache_code = CACHECODE_TCP_REFRESH_MISS;
        // A copy still being fetched is not validated again: a plain miss.
        if ((cache_section->flag_get(object) & CACHE_WRITING) ||
            !ask_for_validation(connection, object))
            connection->req.cache_object = CacheRef();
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
    serve_hit(connection, connection->req.cache_object.get());
    connection->log.cache_code = CACHECODE_TCP_REFRESH_HIT;
}
