#include "http/cache_exchange.h"

#include <strings.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "cache/cache.h"
#include "http/connection_t.h"
#include "http/http_header.h"
#include "http/protocol.h"
#include "log/log.h"
#include "net/socket.h"
#include "util/times.h"

namespace {

// The age of the copy as the origin's Age plus the seconds since it was
// fetched or validated.
std::string copy_age(HEADER &response, time_t mtime) {
    long long age = 0;
    for (auto line = response.lines.begin(); line != response.lines.end();) {
        if (strcasecmp(line->name.c_str(), "Age") == 0) {
            age = std::max(age, std::atoll(line->value.c_str()));
            line = response.lines.erase(line);
        } else {
            ++line;
        }
    }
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

// Sends the copy: its stored header (through the response header filter)
// and its body straight from the mapping.
bool serve_hit(CONNECTION_T *connection, CACHEMAP *object) {
    HEADER &request = *connection->req.request;
    std::unique_ptr<HEADER> response =
        http_header_parse_response(cache_section->cachemap_headers(object));
    if (!response) return false;
    omit_connection_fields(*response);
    response->host = request.host;
    response->url = request.url;
    response->age = copy_age(*response, cache_section->get_mtime(object));
    xcache_header_update(*response, false);
    connection->req.response = std::move(response);
    header_filter(connection, Direction::RESPONSE);
    keepalive_check_client(connection);
    LogEntry &log = connection->log;
    log.cache_code = CACHECODE_TCP_HIT;
    log.status = connection->req.response->code;
    if (!connection->req.response->content_type.empty())
        log.mime = connection->req.response->content_type;
    header_send(*connection->req.response, connection, Direction::RESPONSE,
                HEADER_TO_CLIENT_CACHED);
    ssize_t sent = cache_section->send(object, connection->client.get());
    if (sent < 0) {
        connection->req.flags |= FLAG_CLIENT_GONE;
        connection->keepalive_client = 0;
    } else {
        log.size = static_cast<uint64_t>(sent);
    }
    connection->req.response.reset();
    return true;
}

const HTTP_HEADER *line_named(const HEADER &header, const char *name) {
    for (const HTTP_HEADER &line : header.lines)
        if (strcasecmp(line.name.c_str(), name) == 0) return &line;
    return nullptr;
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

bool cache_answer(CONNECTION_T *connection) {
    if (!cache_section) return false;
    HEADER &request = *connection->req.request;
    if (!CacheSection::cacheable(request)) return false;
    std::string key = cache_section->key_for(request);
    int mode = (connection->req.flags & FLAG_OFFLINE) ? CACHE_MODE_OFFLINE : CACHE_MODE_LOOKUP;
    CACHEMAP *object = cache_section->cache_open(connection, key, {}, mode);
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
