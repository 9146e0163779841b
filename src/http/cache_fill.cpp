// Storing what the origin sends while it goes to the client, and the
// cache's bookkeeping after the origin answered: the request-facing half of
// the cache, so that the cache folder knows nothing of connections.
#include "http/cache_fill.h"

#include <strings.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "http/connection_t.h"
#include "http/refusal.h"
#include "log/log.h"
#include "util/filebuf.h"
#include "util/text.h"
#include "util/wait.h"

CacheScanTest cache_needs_scan = nullptr;

CacheAsker cache_asker(const CONNECTION_T *connection) {
    return {&connection->req.ldap_profiles, &connection->req.profiles,
            (connection->req.flags & FLAG_UPSTREAM_SELECTED) != 0};
}

namespace {

bool safe_method(const std::string &method) {
    return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

// The key of a Location or Content-Location value when it names the same
// origin as the request (RFC 9111 4.4), else empty.
std::string same_origin_key(const HEADER &request, std::string_view target) {
    target = trim_blanks(target);
    std::string origin = request.proto + "://" + request.host + ":" + std::to_string(request.port);
    if (!target.empty() && target.front() == '/') return origin + std::string(target);
    std::string scheme = request.proto + "://";
    if (target.size() <= scheme.size() || !equal_nocase(target.substr(0, scheme.size()), scheme))
        return {};
    std::string_view rest = target.substr(scheme.size());
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    std::string host(authority);
    std::string port = std::to_string(request.port);
    if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = std::string(authority.substr(0, colon));
        port = std::string(authority.substr(colon + 1));
    }
    if (!equal_nocase(host, request.host) || port != std::to_string(request.port)) return {};
    return origin + path;
}

// A POST's answer that carries explicit freshness and names the request's
// own URL in Content-Location answers later GETs of that URL (RFC 9110
// 9.3.3), when it could be kept as the answer to a GET.
bool post_answer_storable(const HEADER &request, const HEADER &response) {
    if (request.method != "POST" ||
        (response.expires.empty() && !has_directive(response.cache_control, "max-age") &&
         !has_directive(response.cache_control, "s-maxage")))
        return false;
    const HTTP_HEADER *location = nullptr;
    for (const HTTP_HEADER &line : response.lines)
        if (strcasecmp(line.name.c_str(), "Content-Location") == 0) location = &line;
    if (!location || same_origin_key(request, location->value) != request.url) return false;
    HEADER as_get = request;
    as_get.method = "GET";
    return cache_storable(as_get, response);
}

// Both the request and the response may be kept, and there is a cache.
bool storable(const CONNECTION_T *connection) {
    const HEADER &request = *connection->req.request;
    const HEADER &response = *connection->req.response;
    return cache_section &&
           (cache_storable(request, response) || post_answer_storable(request, response));
}

}  // namespace

void send_status(CONNECTION_T *connection, CACHEMAP *object) {
    CacheSection::Progress progress = cache_section->progress(object);
    TemplateVariables &variables = connection->req.variables;
    variables["TRANSFERRED"] = std::to_string(progress.transferred);
    variables["MTIME"] = std::to_string(progress.mtime);
    // A body whose length the origin did not state says so rather than
    // "of 0 bytes".
    variables["SIZE"] = progress.length ? std::to_string(*progress.length) : "unknown size";
    template_send("downloading", connection, 200);
}

void cache_age_on_arrival(CONNECTION_T *connection, long delay) {
    HEADER *response = connection->req.response.get();
    if (delay <= 0 || !response || !cache_section || !cache_section->active() ||
        !storable(connection))
        return;
    long age = std::max(0L, age_value(*response));
    std::erase_if(response->lines, [](const HTTP_HEADER &line) {
        return strcasecmp(line.name.c_str(), "Age") == 0;
    });
    response->age = std::to_string(age + delay);
}

void cache_store_begin(CONNECTION_T *connection) {
    if (!cache_section || !cache_section->active()) return;
    // Requests waiting for this fetch look again once the object exists (or
    // will not).
    CacheClaim claim = std::move(connection->req.cache_claim);
    CacheRef &held = connection->req.cache_object;
    if (held && held.writer()) return;
    // The origin sent a new answer instead of confirming the copy.
    held = CacheRef();
    const HEADER &request = *connection->req.request;
    const HEADER &response = *connection->req.response;
    if (!storable(connection)) return;
    CACHEMAP *object = cache_section->cache_open(cache_asker(connection),
                                                 cache_section->store_key(request, response),
                                                 cache_header_text(response), CACHE_MODE_STORE);
    if (!object) return;
    // The prefetcher's copies wait for the client that is about to ask.
    if (connection->req.flags & FLAG_PREFETCH) cache_section->flag_set(object, CACHE_PREFETCHED);
    connection->req.cache_object = CacheRef(object, true);
    connection->req.flags |= FLAG_CACHE_STORE;
}

void cache_store_end(CONNECTION_T *connection) {
    CacheRef &ref = connection->req.cache_object;
    if (!ref || !ref.writer()) return;
    connection->req.flags &= ~FLAG_CACHE_STORE;
    // A partial body is never kept; a whole one is, whatever became of the
    // client.
    if ((connection->req.flags & FLAG_TRANSFER_FAILED) &&
        (cache_section->flag_get(ref.get()) & CACHE_WRITING)) {
        ref = CacheRef();
        return;
    }
    cache_section->cache_close(ref.release(), true);
}

bool cache_store_buffering(CONNECTION_T *connection, const Filebuf &received) {
    if (!storable(connection)) return false;
    const HEADER &request = *connection->req.request;
    const HEADER &response = *connection->req.response;
    CacheRef &held = connection->req.cache_object;
    // A copy the origin did not confirm is replaced.
    if (held && !held.writer()) held = CacheRef();
    if (!held) {
        CACHEMAP *object = cache_section->cache_open(cache_asker(connection),
                                                     cache_section->store_key(request, response),
                                                     cache_header_text(response), CACHE_MODE_STORE);
        if (!object) return false;
        held = CacheRef(object, true);
    }
    // Later requests get the status page instead of following these bytes:
    // they are the origin's, not yet processed.
    cache_section->flag_set(held.get(), CACHE_BUFFERWAIT | CACHE_PREFETCHED);
    if (received.size > 0 && cache_section->add(held.get(), received.data, received.size) != 0) {
        held.release();  // dropped with the writer's reference
        return false;
    }
    // The requests waiting for this fetch now find the object's status.
    connection->req.cache_claim = CacheClaim();
    return true;
}

namespace {

// The value of the first field `name` of a header text, or empty.
std::string_view field_value(std::string_view text, std::string_view name) {
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        size_t colon = line.find(':');
        if (colon != std::string_view::npos &&
            equal_nocase(trim_blanks(line.substr(0, colon)), name))
            return trim_blanks(line.substr(colon + 1));
    }
    return {};
}

}  // namespace

void cache_store_processed(CONNECTION_T *connection, const Filebuf &body, bool scanned_clean) {
    // The origin's unprocessed bytes kept for the status page go first: the
    // copy is what the client was sent.
    connection->req.cache_object = CacheRef();
    connection->req.flags &= ~FLAG_CACHE_STORE;
    // Requests waiting for this fetch look again once the copy is stored.
    CacheClaim claim = std::move(connection->req.cache_claim);
    if (!storable(connection) || body.size == 0 || (connection->req.flags & FLAG_TRANSFER_FAILED))
        return;
    const HEADER &request = *connection->req.request;
    const HEADER &response = *connection->req.response;
    // A coding this proxy chose for one client is not kept for all of them;
    // the origin's own coding (or none) is.
    std::string_view origin_coding = field_value(response.raw, "Content-Encoding");
    if (!response.content_encoding.empty() && response.content_encoding != origin_coding) return;
    // The stored header describes the body as it was sent.
    std::string text = header_without(response.raw, "Set-Cookie", "Set-Cookie2");
    text = header_without(text, "Content-Length", "Transfer-Encoding");
    text = header_without(text, "Content-Encoding");
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    text += "\r\nContent-Length: " + std::to_string(body.size);
    if (!response.content_encoding.empty())
        text += "\r\nContent-Encoding: " + response.content_encoding;
    text += "\r\n\r\n";
    CACHEMAP *object = cache_section->cache_open(cache_asker(connection),
                                                 cache_section->store_key(request, response), text,
                                                 CACHE_MODE_STORE);
    if (!object) return;
    if (scanned_clean) cache_section->flag_set(object, CACHE_CLEAN);
    if (cache_section->add(object, body.data, body.size) != 0) return;
    cache_section->cache_close(object, true);
}

void cache_invalidate_after(CONNECTION_T *connection) {
    const HEADER *request = connection->req.request.get();
    const HEADER *response = connection->req.response.get();
    if (!cache_section || !request || !response || safe_method(request->method) ||
        request->type == HEADER_CONNECT || response->code < 200 || response->code >= 400)
        return;
    if (!request->url.empty()) cache_section->invalidate_url(request->url);
    if (!response->location.empty())
        if (std::string key = same_origin_key(*request, response->location); !key.empty())
            cache_section->invalidate_url(key);
    for (const HTTP_HEADER &line : response->lines)
        if (strcasecmp(line.name.c_str(), "Content-Location") == 0)
            if (std::string key = same_origin_key(*request, line.value); !key.empty())
                cache_section->invalidate_url(key);
}

bool cache_revalidated(CONNECTION_T *connection) {
    CacheRef &ref = connection->req.cache_object;
    HEADER *response = connection->req.response.get();
    if (!cache_section || !ref || ref.writer() || !(connection->req.flags & FLAG_REVALIDATE) ||
        !response || response->code != 304)
        return false;
    CACHEMAP *object = cache_section->revalidated(ref.release(), response->raw);
    if (!object) return false;
    // A refreshed copy in a store reaches the disk before it is journalled.
    cache_section->sync_to_disk(object);
    putlog(LOG_DEBUGGING | LOG_CACHE, "revalidated: %s", object->key.c_str());
    ref = CacheRef(object, false);
    connection->req.flags |= FLAG_REVALIDATED;
    connection->req.response.reset();
    return true;
}

void cache_store_add(CONNECTION_T *connection, const char *data, size_t length) {
    CacheRef &ref = connection->req.cache_object;
    if (!ref || !ref.writer() || !cache_section) return;
    size_t stored = 0;
    if (cache_section->add(ref.get(), data, length, &stored) != 0) {
        // The object is gone with the writer's reference.
        ref.release();
        connection->req.flags &= ~FLAG_CACHE_STORE;
        return;
    }
    // Storing a large body from a fast origin to a fast client may never
    // wait: the loop's other fibers get a turn every few MiB.
    if (stored / CACHE_YIELD_BYTES != (stored - std::min(stored, length)) / CACHE_YIELD_BYTES)
        p_yield();
    // All the announced bytes are in: the copy is complete before its last
    // bytes reach the client, so the client's next request finds it; its
    // file is synced after the client has them (cache_store_end). A body
    // buffered for processing is stored only once processed.
    if (!(connection->req.flags & FLAG_BUFFERED) && cache_section->body_complete(ref.get())) {
        connection->req.flags &= ~FLAG_CACHE_STORE;
        cache_section->finish(ref.get());
    }
}
