#include "cache/cache.h"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "config/fields/cache.h"
#include "http/connection_t.h"
#include "log/log.h"
#include "log/performance.h"
#include "net/socket.h"
#include "util/digest.h"
#include "util/filebuf.h"
#include "util/offload.h"
#include "util/text.h"
#include "util/times.h"
#include "util/wait.h"

CacheSection *cache_section = nullptr;
CacheHeaderParser cache_header_parser = nullptr;
CachePageSender cache_page_sender = nullptr;

namespace {

constexpr size_t MAP_STEP = 65536;
// How far ahead the file of a body of unknown length is reserved.
constexpr size_t FILE_STEP = 1 << 20;
// Bytes a hit writes before it lets the loop's other fibers run.
constexpr size_t YIELD_BYTES = 4 * 1024 * 1024;
// Seconds a hit waits for a client that takes nothing before giving up.
constexpr int SEND_TIMEOUT = 300;
// The stored header of a body whose length is not known yet ends with this
// line, padded to the width of the longest Content-Length line: the length
// takes its place once the body ended (the body's offset stays).
constexpr std::string_view LENGTH_SLOT = "Transfer-Encoding: chunked";
constexpr std::string_view LENGTH_FIELD = "Content-Length: ";
constexpr size_t LENGTH_SLOT_WIDTH = LENGTH_FIELD.size() + 20;
// Largest body without a length kept when no maxsize bounds it.
constexpr size_t OPEN_LENGTH_MAX = size_t{4} << 30;

// A 204 has no body, so its length is known without a Content-Length.
bool body_length_stated(const HEADER &header) {
    return (header.header_flags & HEADER_CONTENT_LENGTH) || header.code == 204;
}

bool length_known(const CACHEMAP *object) {
    return object->header && body_length_stated(*object->header);
}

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
// (RFC 9110 5.6.7): IMF-fixdate, RFC 850 or asctime. The date parser is
// lenient; a cache must not take a malformed Expires as a date.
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
                                 : c == p;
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

void CacheRef::drop() {
    if (!object_ || !cache_section) return;
    CACHEMAP *object = release();
    // A writer that did not finish leaves no partial object behind.
    if (writer_ && (cache_section->flag_get(object) & CACHE_WRITING))
        cache_section->invalidate(object);
    else
        cache_section->cache_close(object, false);
}

void CacheClaim::drop() {
    if (key_.empty()) return;
    if (cache_section) cache_section->fetch_done(key_);
    key_.clear();
}

bool CacheSection::fetch_or_wait(const std::string &key, CacheClaim &claim, int timeout_ms) {
    std::shared_ptr<WaitQueue> queue;
    uint64_t ticket = 0;
    {
        CacheLock lock(*this);
        // A writer came meanwhile: the caller looks again and follows it.
        if (table.count(key)) return false;
        auto found = fetching.find(key);
        if (found == fetching.end()) {
            fetching.emplace(key, std::make_shared<WaitQueue>());
            claim = CacheClaim(key);
            return true;
        }
        queue = found->second;
        ticket = queue->ticket();
    }
    queue->wait(ticket, timeout_ms);
    return false;
}

void CacheSection::fetch_done(const std::string &key) {
    CacheLock lock(*this);
    auto found = fetching.find(key);
    if (found == fetching.end()) return;
    found->second->notify_all();
    fetching.erase(found);
}

RefreshRule::RefreshRule(const Item &item)
    : RuleHead(item, {.enabled = CACHE_REFRESH_ENABLED,
                      .comment = CACHE_REFRESH_COMMENT,
                      .profiles = CACHE_REFRESH_PROFILES}),
      keep(item.flag(CACHE_REFRESH_KEEP)),
      minage(item.field_get(CACHE_REFRESH_MINAGE).uvalue),
      maxage(item.field_get(CACHE_REFRESH_MAXAGE).uvalue),
      defaultage(item.field_get(CACHE_REFRESH_DEFAULTAGE).uvalue),
      lmfactor(item.field_get(CACHE_REFRESH_LMFACTOR).uvalue) {}

std::string flag_string(uint32_t flags) {
    std::string out;
#define QV_CACHE_FLAG_TEXT(name, bit) \
    if ((flags & (bit)) && (bit) != CACHE_COND) out.append(#name).append(", ");
    QV_CACHE_FLAGS(QV_CACHE_FLAG_TEXT)
#undef QV_CACHE_FLAG_TEXT
    if (!out.empty()) out.resize(out.size() - 2);
    return out;
}

CacheSection::CacheSection() : Section("cache", 1) {
    {
        CacheLock lock(*this);
        update();
    }
    journal_thread = std::thread([this] { journal_thread_run(); });
}

CacheSection::~CacheSection() {
    {
        std::lock_guard<std::mutex> lock(journal_mutex);
        journal_stop = true;
    }
    journal_wake.notify_all();
    journal_thread.join();
    journal_flush();
    for (auto &[key, object] : table) mem_delete(object.get());
    for (auto &object : graveyard) mem_delete(object.get());
}

void CacheSection::update() {
    enabled = field_get(CACHE_ENABLED).value != 0;
    violations = field_get(CACHE_VIOLATIONS).value != 0;
    memsize = field_get(CACHE_MEMSIZE).uvalue;
    memextra = field_get(CACHE_MEMEXTRA).uvalue;
    minsize = field_get(CACHE_MINSIZE).uvalue;
    maxsize = field_get(CACHE_MAXSIZE).uvalue;
    prefetchwindow = field_get(CACHE_PREFETCHWINDOW).value;
    storeselect = field_get(CACHE_STORESELECT).value;
    journalentries = field_get(CACHE_JOURNALENTRIES).uvalue;
    cleaninterval = field_get(CACHE_CLEANINTERVAL).uvalue;
    refresh.clear();
    if (const Subsection *subsection = subsection_get("refresh"))
        for (const Item &item : subsection->items) refresh.emplace_back(item);
    // A store's journal closes with its last user (the journal writer may
    // hold it still).
    stores.clear();
    if (const Subsection *subsection = subsection_get("store"))
        for (const Item &item : subsection->items) stores.push_back(std::make_shared<Store>(item));
    stores_update();
}

int CacheSection::cacheable(const HEADER &header) {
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

bool CacheSection::answerable(const HEADER &request) {
    if (request.type != HEADER_ABSOLUTE) return false;
    if (request.method != "GET" && request.method != "HEAD") return false;
    // Credentials in the URL; an Authorization header is weighed by the
    // answer's own directives (cache_storable).
    if (!request.user.empty() && request.user != "anonymous") return false;
    if ((request.header_flags & HEADER_AUTH) && request.authorization.empty()) return false;
    return true;
}

void CacheSection::select_refresh(CONNECTION_T *connection, CACHEMAP *object) {
    for (const RefreshRule &rule : refresh) {
        if (!rule.enabled) continue;
        if (connection) {
            if (!rule.applies_to(connection->req.ldap_profiles, connection->req.profiles)) continue;
        } else if (!rule.profiles.empty() || !rule.ldapprofiles.empty()) {
            continue;
        }
        if (!rule.keep && !(object->flags & CACHE_FORCE)) object->flags |= CACHE_INVALID;
        object->minage = rule.minage;
        object->maxage = rule.maxage;
        object->defaultage = rule.defaultage;
        object->lmfactor = rule.lmfactor;
        object->refresh_rule = true;
        return;
    }
}

void CacheSection::check_header(CACHEMAP *object, time_t now) {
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

CACHEMAP *CacheSection::create(CONNECTION_T *connection, const std::string &key, int mode,
                               time_t now) {
    auto object = std::make_unique<CACHEMAP>();
    object->key = key;
    object->flags = static_cast<uint32_t>(mode);
    if (mode & CACHE_COND) object->cond = std::make_unique<WaitQueue>();
    select_refresh(connection, object.get());
    object->mtime = now;
    object->refcount = 1;
    CACHEMAP *raw = object.get();
    table[key] = std::move(object);
    return raw;
}

CACHEMAP *CacheSection::cache_open(CONNECTION_T *connection, const std::string &key,
                                   const std::string &header, int mode) {
    // A copy that will be stored gets its file first, off the loop and
    // without the lock; one that cannot be stored gets none.
    PreparedFile file;
    if ((mode & CACHE_MODE_STORE) && store_may_open(connection, key, header))
        file = file_prepare(connection, key, store_capacity(header));
    CACHEMAP *object = nullptr;
    bool unverified = false;
    {
        CacheLock lock(*this);
        object = open_locked(connection, key, header, mode, &file);
        file_discard(file);
        unverified = object && !object->verified;
    }
    if (unverified && !verify(object)) return nullptr;
    return object;
}

bool CacheSection::verify(CACHEMAP *object) {
    // The mapping of a complete object never changes and the reference
    // keeps it: read without the lock, off the event loop.
    std::string expected, computed;
    const char *map = nullptr;
    size_t size = 0;
    {
        CacheLock lock(*this);
        expected = object->md5;
        map = object->map;
        size = object->size;
    }
    if (map) offload(OffloadKind::Disk, [&] { computed = md5_string({map, size}); });
    CacheLock lock(*this);
    if (object->verified) return true;  // another reader checked it meanwhile
    if (map && computed == expected) {
        object->verified = true;
        return true;
    }
    putlog(LOG_ERRORS | LOG_CACHE, "%s: mismatch, expected: [%s] got: [%s]", object->key.c_str(),
           expected.c_str(), computed.c_str());
    invalidate_unlocked(object);
    return false;
}

bool CacheSection::store_may_open(CONNECTION_T *connection, const std::string &key,
                                  const std::string &header) {
    // The refusals of open_locked that need no work: a file made for a copy
    // that is refused would take the name of the copy in use.
    if (connection && (connection->req.flags & FLAG_UPSTREAM_SELECTED)) return false;
    if (!cache_header_parser) return false;
    std::unique_ptr<HEADER> parsed = cache_header_parser(header);
    CacheLock lock(*this);
    if (!enabled || !parsed) return false;
    if (maxsize && parsed->content_length > maxsize) return false;
    auto found = table.find(key);
    if (found == table.end()) return true;
    const CACHEMAP *object = found->second.get();
    if (object->flags & (CACHE_INVALID | CACHE_WRITING)) return false;
    return !((object->flags & CACHE_PREFETCHED) && utc_time() - object->mtime <= prefetchwindow);
}

size_t CacheSection::store_capacity(const std::string &header) {
    std::unique_ptr<HEADER> parsed = cache_header_parser ? cache_header_parser(header) : nullptr;
    if (parsed && body_length_stated(*parsed))
        return header.size() + (parsed->code == 204 ? 0 : parsed->content_length);
    return 0;  // reserved as the body grows
}

CACHEMAP *CacheSection::open_locked(CONNECTION_T *connection, const std::string &key,
                                    const std::string &header, int mode, PreparedFile *file) {
    time_t now = utc_time();
    if (!enabled || !cache_header_parser) return nullptr;
    bool store = mode & CACHE_MODE_STORE;
    if (store && connection && (connection->req.flags & FLAG_UPSTREAM_SELECTED)) return nullptr;

    CACHEMAP *object = nullptr;
    auto found = table.find(key);
    if (found != table.end()) {
        object = found->second.get();
        if (object->flags & CACHE_INVALID) {
            putlog(LOG_DEBUGGING | LOG_CACHE, "object is invalid");
            return nullptr;
        }
        if ((object->flags & CACHE_PREFETCHED) && now - object->mtime > prefetchwindow)
            object->flags &= ~CACHE_PREFETCHED;
        if (store) {
            // A copy being written is not written twice; one that is only
            // read is replaced (its readers keep it until they are done).
            if (object->flags & CACHE_WRITING) return nullptr;
            if (object->flags & CACHE_PREFETCHED) {
                putlog(LOG_CACHE, "attempted to recreate cached file within prefetch window");
                return nullptr;
            }
            putlog(LOG_DEBUGGING | LOG_CACHE, "recreating file");
            object->refcount++;  // the invalidation's own reference
            invalidate_unlocked(object);
            object = create(connection, key, mode | CACHE_WRITING | CACHE_COND, now);
        } else if ((object->flags & (CACHE_WRITING | CACHE_BUFFERWAIT)) ==
                   (CACHE_WRITING | CACHE_BUFFERWAIT)) {
            // Still buffered for a client that got the status page: the
            // caller shows the page again.
            object->refcount++;
            return object;
        } else {
            // An object still being written is followed: its reader gets
            // the bytes as they arrive.
            object->refcount++;
            if (!(object->flags & CACHE_MEM) && !file_load(object)) {
                invalidate_unlocked(object);
                return nullptr;
            }
        }
    } else {
        if (!store) return nullptr;
        object = create(connection, key, mode | CACHE_WRITING | CACHE_COND, now);
    }

    auto fail = [&]() -> CACHEMAP * {
        invalidate_unlocked(object);
        if (mem_objects >= CACHE_MAX_MEMENTRIES) clean();
        return nullptr;
    };
    if (object->flags & CACHE_INVALID) {
        putlog(LOG_DEBUGGING | LOG_CACHE, "refresh: uncachable: %s", key.c_str());
        return fail();
    }
    if ((object->flags & CACHE_DISCARD) && object->mtime + 60 < now) return fail();
    object->atime = now;
    object->use_serial = ++use_serial;

    if (store) {
        object->header = cache_header_parser(header);
        if (!object->header) {
            putlog(LOG_ERRORS | LOG_CACHE, "corrupt object: %s", key.c_str());
            return fail();
        }
        object->header_length = header.size();
        // The store whose file was made for it, when that store still is.
        object->store.reset();
        if (file && file->store && file->key == key &&
            std::find(stores.begin(), stores.end(), file->store) != stores.end())
            object->store = file->store;
        const HEADER &parsed = *object->header;
        if (maxsize && parsed.content_length > maxsize && !(object->flags & CACHE_FORCE)) {
            putlog(LOG_DEBUGGING | LOG_CACHE, "file size: %zu exceeds maxsize: %u",
                   parsed.content_length, maxsize);
            return fail();
        }
        if (add_unlocked(object, header.data(), header.size(), file) != 0) return nullptr;
        putlog(LOG_DEBUGGING | LOG_CACHE, "cache header offset: %zu", object->header_length);
    }
    if (!object->header || !object->header_length || !cacheable(*object->header)) {
        putlog(LOG_ERRORS | LOG_CACHE, "corrupt object: %s", key.c_str());
        return fail();
    }
    if (!store) {
        check_header(object, now);
        // A copy the origin said no-cache for is used only once the origin
        // confirmed it (check asks for that every time); other modes that
        // would serve it as it stands do not get it.
        if ((object->flags & CACHE_VIOLATION) && !violations &&
            !(mode & (CACHE_MODE_OFFLINE | CACHE_MODE_VALIDATE))) {
            close_unlocked(object);
            return nullptr;
        }
    }
    bool store_over = object->store && object->store->bytes > object->store->size;
    if (store_over) object->store->full = true;
    if (mem_objects >= CACHE_MAX_MEMENTRIES || mem_bytes > memsize || store_over) clean(store_over);
    return object;
}

size_t CacheSection::capacity_for(const CACHEMAP *object, size_t extra) const {
    size_t needed = object->size + extra;
    if (needed <= object->capacity) return object->capacity;
    size_t capacity = (needed + MAP_STEP - 1) / MAP_STEP * MAP_STEP;
    const HEADER *header = object->header.get();
    if (header && (header->header_flags & HEADER_CONTENT_LENGTH) &&
        object->header_length + header->content_length >= needed)
        capacity = object->header_length + header->content_length;
    else if (header && header->code == 204 && object->header_length >= needed)
        capacity = object->header_length;  // no body follows
    return capacity;
}

bool CacheSection::file_reserve(CACHEMAP *object, size_t extra) {
    int fd = -1;
    size_t target = 0;
    {
        CacheLock lock(*this);
        if ((object->flags & CACHE_INVALID) || object->fd < 0) return true;
        size_t capacity = capacity_for(object, extra);
        if (capacity <= object->allocated) return true;
        // A body of unknown length reserves ahead, so that its growth is not
        // one trip to the offload pool per mapping step.
        target =
            length_known(object) ? capacity : std::max(capacity, object->allocated + FILE_STEP);
        fd = fcntl(object->fd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return true;  // resize() reserves under the lock then
    }
    int error = 0;
    offload(OffloadKind::Disk, [&] { error = posix_fallocate(fd, 0, static_cast<off_t>(target)); });
    close(fd);
    CacheLock lock(*this);
    if (error == 0) {
        object->allocated = std::max(object->allocated, target);
        return true;
    }
    putlog(LOG_ERRORS | LOG_CACHE,
           "%s: [system: posix_fallocate:%d:%s] failed to resize [%d] memory map from %zu to %zu",
           object->key.c_str(), error, strerror(error), object->fd, object->capacity, target);
    if (error == ENOSPC && object->store) object->store->full = true;
    // The writer's reference goes with the copy.
    if (object->flags & CACHE_INVALID)
        close_unlocked(object);
    else
        invalidate_unlocked(object);
    return false;
}

bool CacheSection::resize(CACHEMAP *object, size_t extra) {
    size_t needed = object->size + extra;
    if (needed <= object->capacity) return true;
    size_t capacity = capacity_for(object, extra);
    const HEADER *header = object->header.get();
    // Without a length the mapping cannot be made at its final size: it is
    // made at the largest size kept and used as the body grows.
    if (!object->map && header && !length_known(object)) {
        size_t limit = maxsize && !(object->flags & CACHE_FORCE) ? maxsize : OPEN_LENGTH_MAX;
        object->reserved = (limit + MAP_STEP - 1) / MAP_STEP * MAP_STEP;
    }
    if (object->reserved && capacity > object->reserved) {
        putlog(LOG_ERRORS | LOG_CACHE, "%s: body without a length beyond %zu bytes: not kept",
               object->key.c_str(), object->reserved);
        return false;
    }
    if (object->fd >= 0 && capacity > object->allocated) {
        // Blocks reserved before the mapping grows over them: a full disk is
        // an error here, never a SIGBUS when the bytes are copied in. Writers
        // reserve off the loop first (file_reserve); this is the fallback.
        if (int error = posix_fallocate(object->fd, 0, static_cast<off_t>(capacity)); error != 0) {
            putlog(LOG_ERRORS | LOG_CACHE,
                   "%s: [system: posix_fallocate:%d:%s] failed to resize [%d] memory map from %zu "
                   "to %zu",
                   object->key.c_str(), error, strerror(error), object->fd, object->capacity,
                   capacity);
            if (error == ENOSPC && object->store) object->store->full = true;
            return false;
        }
        object->allocated = capacity;
    }
    void *grown;
    if (object->reserved) {
        // The file's blocks are reserved above; memory is made writable as
        // it is used.
        grown = object->map;
        if (!grown)
            grown = object->fd >= 0 ? mmap(nullptr, object->reserved, PROT_READ | PROT_WRITE,
                                           MAP_SHARED, object->fd, 0)
                                    : mmap(nullptr, object->reserved, PROT_NONE,
                                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (grown != MAP_FAILED && object->fd < 0 &&
            mprotect(static_cast<char *>(grown) + object->capacity, capacity - object->capacity,
                     PROT_READ | PROT_WRITE) != 0) {
            if (!object->map) munmap(grown, object->reserved);
            grown = MAP_FAILED;
        }
        if (grown == MAP_FAILED && !object->map) object->reserved = 0;
    } else if (object->map) {
        grown = mremap(object->map, object->capacity, capacity, MREMAP_MAYMOVE);
    } else if (object->fd >= 0) {
        grown = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_SHARED, object->fd, 0);
    } else {
        grown = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    }
    if (grown == MAP_FAILED) {
        // No room for the object: a miss and a log line, never a stop.
        putlog(LOG_ERRORS | LOG_CACHE, "%s: [system: %s:%d:%s] unable to create memory map",
               object->key.c_str(),
               object->reserved ? "mprotect"
               : object->map    ? "mremap"
                                : "mmap",
               errno, strerror(errno));
        putlog(LOG_ERRORS | LOG_CACHE,
               "memory: %d objects, %zu bytes, Memory cache size: %u bytes, Memory free extra: "
               "%u bytes",
               mem_objects, mem_bytes, memsize, memextra);
        return false;
    }
    if (!object->map) {
        object->flags |= CACHE_MEM;
        mem_objects++;
        performance_count(&PerformanceLog::set_cache_mmaps_created, 1);
    }
    object->map = static_cast<char *>(grown);
    object->capacity = capacity;
    return true;
}

int CacheSection::add_unlocked(CACHEMAP *object, const void *data, size_t length,
                               PreparedFile *file) {
    const HEADER *header = object->header.get();
    if (header && (header->header_flags & HEADER_CONTENT_LENGTH) &&
        object->size + length > object->header_length + header->content_length) {
        // More than the origin announced: not a copy of that answer (and
        // the mapping that readers follow must not move).
        putlog(LOG_ERRORS | LOG_CACHE, "%s: body longer than its Content-Length",
               object->key.c_str());
        invalidate_unlocked(object);
        return -1;
    }
    if (maxsize && object->size + length > maxsize &&
        !(object->flags & (CACHE_FORCE | CACHE_INVALID))) {
        putlog(LOG_DEBUGGING | LOG_CACHE, "invalidating object: file size: %zu exceeds maxsize: %u",
               object->size + length, maxsize);
        invalidate_unlocked(object);
        return -1;
    }
    if (!object->map && object->store && !file_create(object, file)) {
        invalidate_unlocked(object);
        return -1;
    }
    if (!resize(object, length)) {
        invalidate_unlocked(object);
        return -1;
    }
    memcpy(object->map + object->size, data, length);
    object->size += length;
    mem_bytes += length;
    if (object->flags & CACHE_DISK) {
        object->store->bytes += length;
        if (object->store->bytes > object->store->size) object->store->full = true;
    }
    if (object->refcount > 1) wake_readers(object);
    return 0;
}

int CacheSection::add(CACHEMAP *object, const void *data, size_t length, size_t *stored) {
    if (!file_reserve(object, length)) return -1;
    CacheLock lock(*this);
    if (stored) *stored = object->size + length;
    if (object->flags & CACHE_INVALID) {
        // Killed meanwhile (the key was invalidated): the writer lets go.
        close_unlocked(object);
        return -1;
    }
    return add_unlocked(object, data, length) == 0 ? 0 : -1;
}

void CacheSection::close_unlocked(CACHEMAP *object) {
    object->refcount--;
    // A reader of an object still being written, or of a dead one, leaves;
    // the last user of a dead one frees it.
    if (object->flags & (CACHE_WRITING | CACHE_INVALID)) {
        if (object->refcount <= 0) destroy(object);
        return;
    }
    if (object->flags & CACHE_BUFFERWAIT) return;
    object->atime = utc_time();
    object->use_serial = ++use_serial;
}

bool CacheSection::complete_unlocked(CACHEMAP *object) {
    if (!(object->flags & CACHE_WRITING)) return !(object->flags & CACHE_INVALID);
    object->flags &= ~(CACHE_WRITING | CACHE_BUFFERWAIT);
    // Readers following the writer see the outcome once the lock is free.
    wake_readers(object);
    size_t body = object->size - object->header_length;
    bool known = length_known(object);
    // Only a 204 is whole without a body.
    if ((body == 0 && object->header->code != 204) || body < minsize ||
        (known && body != object->header->content_length) || (!known && !settle_length(object))) {
        if (minsize && body < minsize)
            putlog(LOG_DEBUGGING | LOG_CACHE, "file size: %zu less than minsize: %u", body,
                   minsize);
        object->refcount++;
        invalidate_unlocked(object);
        return false;
    }
    time_t now = utc_time();
    object->atime = now;
    object->use_serial = ++use_serial;
    object->mtime = now;
    return true;
}

bool CacheSection::settle_length(CACHEMAP *object) {
    size_t body = object->size - object->header_length;
    if (!object->map || object->header_length < LENGTH_SLOT_WIDTH + 4 || !cache_header_parser)
        return false;
    size_t at = object->header_length - 4 - LENGTH_SLOT_WIDTH;
    if (std::string_view(object->map + at, LENGTH_SLOT.size()) != LENGTH_SLOT) return false;
    std::string line = std::string(LENGTH_FIELD) + std::to_string(body);
    line.resize(LENGTH_SLOT_WIDTH, ' ');
    std::unique_ptr<HEADER> parsed =
        cache_header_parser(std::string(object->map, at) + line + "\r\n\r\n");
    if (!parsed || !(parsed->header_flags & HEADER_CONTENT_LENGTH) ||
        parsed->content_length != body || parsed->chunked) {
        putlog(LOG_ERRORS | LOG_CACHE, "%s: the stored header cannot take the body's length",
               object->key.c_str());
        return false;
    }
    // Readers copy the header text under the lock; the body below `size`
    // they read without it is not touched.
    memcpy(object->map + at, line.data(), line.size());
    object->header = std::move(parsed);
    // The address space kept for growth goes; the bytes in use stay put.
    if (object->reserved > object->capacity)
        munmap(object->map + object->capacity, object->reserved - object->capacity);
    object->reserved = 0;
    return true;
}

void CacheSection::finish(CACHEMAP *object) {
    CacheLock lock(*this);
    complete_unlocked(object);
}

void CacheSection::cache_close(CACHEMAP *object, bool finished) {
    if (finished) {
        {
            CacheLock lock(*this);
            complete_unlocked(object);
        }
        sync_to_disk(object);
    }
    CacheLock lock(*this);
    close_unlocked(object);
}

void CacheSection::sync_to_disk(CACHEMAP *object) {
    int fd = -1;
    bool digest = false;
    const char *map = nullptr;
    size_t size = 0;
    {
        CacheLock lock(*this);
        if ((object->flags & (CACHE_WRITING | CACHE_INVALID)) || object->fd < 0) return;
        fd = fcntl(object->fd, F_DUPFD_CLOEXEC, 0);
        digest = object->store && object->store->md5;
        map = object->map;
        size = object->size;
    }
    std::string md5 = "0";
    int error = fd < 0 ? errno : 0;
    // The caller's reference keeps the mapping; its bytes are all in.
    if (fd >= 0) {
        offload(OffloadKind::Disk, [&] {
            // A body whose length was not known grew the file in whole
            // steps: it ends where the object does.
            if (ftruncate(fd, static_cast<off_t>(size)) != 0 || fsync(fd) != 0) error = errno;
            if (digest && map) md5 = md5_string({map, size});
        });
        close(fd);
    }
    {
        CacheLock lock(*this);
        if (object->fd >= 0) {
            close(object->fd);
            object->fd = -1;
        }
        if (object->flags & CACHE_INVALID) return;
        if (error) {
            putlog(LOG_ERRORS | LOG_CACHE, "%s: [system: fsync:%d:%s] unable to write cache file",
                   object->key.c_str(), error, strerror(error));
            if (error == ENOSPC && object->store) object->store->full = true;
            // Not on the disk: not kept.
            object->refcount++;
            invalidate_unlocked(object);
            return;
        }
        object->md5 = md5;
        // On the disk now: the journal may call it complete, before the writer
        // goes on (a copy whose answer was logged survives a kill).
        object->unsynced = false;
        journal_add(object);
    }
    offload(OffloadKind::Disk, [this] { journal_flush(); });
}

void CacheSection::invalidate_unlocked(CACHEMAP *object) {
    if (!(object->flags & CACHE_INVALID)) {
        putlog(LOG_DEBUGGING | LOG_CACHE, "invalidated: %s", object->key.c_str());
        object->flags |= CACHE_INVALID;
        journal_add(object);
    }
    // Out of the table at once: a new object may take the key.
    auto found = table.find(object->key);
    if (found != table.end() && found->second.get() == object) {
        graveyard.push_back(std::move(found->second));
        table.erase(found);
    }
    object->refcount--;
    bool was_writing = object->flags & CACHE_WRITING;
    object->flags &= ~CACHE_WRITING;
    if (object->refcount <= 0) {
        destroy(object);
        return;
    }
    // Readers following the writer stop with what they have.
    if (was_writing) wake_readers(object);
}

void CacheSection::wake_readers(CACHEMAP *object) {
    if (object->cond) object->cond->notify_all();
}

void CacheSection::destroy(CACHEMAP *object) {
    mem_delete(object);
    if (object->flags & CACHE_DISK) disk_delete(object);
    auto found = table.find(object->key);
    if (found != table.end() && found->second.get() == object) {
        table.erase(found);
        return;
    }
    std::erase_if(graveyard,
                  [object](const std::unique_ptr<CACHEMAP> &dead) { return dead.get() == object; });
}

void CacheSection::mem_delete(CACHEMAP *object) {
    if (object->fd >= 0) {
        close(object->fd);
        object->fd = -1;
    }
    if (!object->map) return;
    putlog(LOG_DEBUGGING | LOG_CACHE, "unmapping: %s", object->key.c_str());
    munmap(object->map, std::max(object->capacity, object->reserved));
    object->map = nullptr;
    object->reserved = 0;
    mem_bytes -= std::min(mem_bytes, object->size);
    mem_objects--;
    performance_count(&PerformanceLog::set_cache_mmaps_deleted, 1);
    object->flags &= ~CACHE_MEM;
}

void CacheSection::invalidate(CACHEMAP *object) {
    CacheLock lock(*this);
    invalidate_unlocked(object);
}

void CacheSection::invalidate_key(const std::string &key) {
    CacheLock lock(*this);
    auto found = table.find(key);
    if (found == table.end()) return;
    CACHEMAP *object = found->second.get();
    object->refcount++;
    invalidate_unlocked(object);
}

void CacheSection::validated(CACHEMAP *object) {
    CacheLock lock(*this);
    object->flags &= ~CACHE_VALIDATE;
    object->mtime = utc_time();
}

CACHEMAP *CacheSection::revalidated(CACHEMAP *object, const std::string &answer) {
    // A refreshed copy of a store gets a file of its own, made off the loop
    // before the lock is taken for the refresh itself.
    PreparedFile file;
    {
        std::shared_ptr<Store> store;
        std::string key;
        size_t capacity = 0;
        {
            CacheLock lock(*this);
            if (object->map && !(object->flags & (CACHE_WRITING | CACHE_INVALID)) &&
                (object->flags & CACHE_DISK) && object->store) {
                std::string stored(object->map, object->header_length);
                std::string merged = header_merge(stored, answer);
                if (merged != stored) {
                    store = object->store;
                    key = object->key;
                    capacity = merged.size() + (object->size - object->header_length);
                }
            }
        }
        if (store) file = file_prepare(nullptr, key, capacity, store);
    }
    CacheLock lock(*this);
    CACHEMAP *result = revalidated_locked(object, answer, &file);
    file_discard(file);
    return result;
}

CACHEMAP *CacheSection::revalidated_locked(CACHEMAP *object, const std::string &answer,
                                           PreparedFile *file) {
    std::string stored(object->map ? object->map : "", object->map ? object->header_length : 0);
    std::string merged = header_merge(stored, answer);
    std::unique_ptr<HEADER> parsed = cache_header_parser ? cache_header_parser(merged) : nullptr;
    time_t now = utc_time();
    if (!object->map || (object->flags & CACHE_WRITING)) {
        close_unlocked(object);
        return nullptr;
    }
    // The origin confirmed these bytes: when the refreshed copy cannot be
    // made, the old one answers (a 304 must not reach a client that sent no
    // condition).
    if (!parsed) return object;
    auto found = table.find(object->key);
    if (found == table.end() || found->second.get() != object || (object->flags & CACHE_INVALID)) {
        // Replaced or killed meanwhile: the origin still confirmed these
        // bytes, which the caller's reference keeps readable.
        return object;
    }
    if (merged == stored) {
        object->flags &= ~CACHE_VALIDATE;
        object->mtime = now;
        return object;
    }
    // Readers may be sending the old mapping without the lock: the new
    // header goes into a new object and the old one leaves the table.
    std::string key = object->key;
    size_t body = object->size - object->header_length;
    auto fresh = std::make_unique<CACHEMAP>();
    CACHEMAP *copy = fresh.get();
    copy->key = key;
    copy->flags = object->flags & (CACHE_PREFETCHED | CACHE_OFFLINE | CACHE_CLEAN);
    copy->minage = object->minage;
    copy->maxage = object->maxage;
    copy->defaultage = object->defaultage;
    copy->lmfactor = object->lmfactor;
    copy->refresh_rule = object->refresh_rule;
    copy->header = std::move(parsed);
    copy->header_length = merged.size();
    copy->refcount = 2;  // the caller's, and one the failure below may take
    // A copy of a store stays in it: a file of its own under the same name
    // (the old file lives on for the old copy's readers), synced by the
    // caller (sync_to_disk) before the journal calls it complete.
    if (object->flags & CACHE_DISK) copy->store = object->store;
    if (add_unlocked(copy, merged.data(), merged.size(), file) != 0 ||
        add_unlocked(copy, object->map + object->header_length, body) != 0) {
        // Killed on the way: the old copy answers this once. When the new
        // file had taken the name, the old copy has lost its file and goes
        // too (its readers keep their mapping).
        if (copy->flags & CACHE_DISK) {
            object->refcount++;
            invalidate_unlocked(object);
        }
        close_unlocked(copy);  // freed with `fresh`
        return object;
    }
    copy->refcount = 1;
    copy->mtime = now;
    copy->atime = now;
    copy->use_serial = ++use_serial;
    object->refcount++;  // the invalidation's own reference
    invalidate_unlocked(object);
    close_unlocked(object);
    table[key] = std::move(fresh);
    return copy;
}

std::vector<std::string> vary_fields_of(const HEADER &response) {
    std::vector<std::string> fields;
    for (const HTTP_HEADER &line : response.lines)
        if (strcasecmp(line.name.c_str(), "Vary") == 0)
            for (std::string_view field : directives(line.value)) {
                std::string name(field);
                for (char &c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
                if (std::find(fields.begin(), fields.end(), name) == fields.end())
                    fields.push_back(name);
            }
    std::sort(fields.begin(), fields.end());
    return fields;
}

// The key of the variant a request selects: the URL, and for a URL whose
// responses vary, a digest of the request's values of the varying fields
// (no control bytes: keys go into journals).
std::string variant_key(const std::string &url, const std::vector<std::string> &fields,
                        const HEADER &request) {
    if (fields.empty()) return url;
    std::string values;
    for (const std::string &field : fields) {
        values.append(field).append(":");
        // The proxy may have changed what it asks the origin for.
        if (field == "accept-encoding") {
            values.append(request.accept_encoding);
        } else {
            // Values that differ only in the blanks around their members, in
            // empty members, in how they are split over lines or (for
            // language tags) in case select the same variant.
            bool fold = field == "accept-language";
            for (const HTTP_HEADER &line : request.lines)
                if (strcasecmp(line.name.c_str(), field.c_str()) == 0)
                    for (std::string_view member : directives(line.value)) {
                        size_t start = values.size();
                        values.append(member).append(",");
                        if (fold)
                            for (size_t i = start; i < values.size(); i++)
                                values[i] = static_cast<char>(
                                    tolower(static_cast<unsigned char>(values[i])));
                    }
        }
        values.append("\n");
    }
    return url + " vary:" + md5_string(values);
}

std::string CacheSection::key_for(const HEADER &request) {
    CacheLock lock(*this);
    auto found = vary_fields.find(request.url);
    return found == vary_fields.end() ? request.url
                                      : variant_key(request.url, found->second, request);
}

std::string CacheSection::store_key(const HEADER &request, const HEADER &response) {
    if (response.code == 206) return partial_key(request.url);
    CacheLock lock(*this);
    std::vector<std::string> fields = vary_fields_of(response);
    if (fields.empty()) {
        vary_fields.erase(request.url);
        return request.url;
    }
    std::string key = variant_key(request.url, fields, request);
    vary_fields[request.url] = std::move(fields);
    return key;
}

void CacheSection::invalidate_url(const std::string &url) {
    CacheLock lock(*this);
    std::vector<CACHEMAP *> dead;
    for (const std::string &key : {url, partial_key(url)})
        if (auto found = table.find(key); found != table.end()) dead.push_back(found->second.get());
    if (vary_fields.erase(url)) {
        std::string prefix = url + " vary:";
        for (auto &[key, object] : table)
            if (key.compare(0, prefix.size(), prefix) == 0) dead.push_back(object.get());
    }
    for (CACHEMAP *object : dead) {
        object->refcount++;
        invalidate_unlocked(object);
    }
}

bool CacheSection::check(const HEADER &request, CACHEMAP *object) {
    CacheLock lock(*this);
    if (object->flags & CACHE_PREFETCHED) return false;
    time_t now = utc_time();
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
    if (revalidate) object->flags |= CACHE_VALIDATE;
    return revalidate;
}

bool CacheSection::stale_allowed(CACHEMAP *object, StaleUse use) {
    CacheLock lock(*this);
    if (object->no_cache || object->must_revalidate || (object->flags & CACHE_WRITING))
        return false;
    // Seconds since the copy stopped being fresh.
    time_t fresh_until = object->expires      ? object->expires
                         : object->lm_expires ? object->lm_expires
                                              : object->mtime;
    long stale_for = std::max<long>(0, utc_time() - fresh_until);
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

CACHEMAP *CacheSection::share(CACHEMAP *object) {
    CacheLock lock(*this);
    object->refcount++;
    return object;
}

bool CacheSection::refresh_begin(CACHEMAP *object) {
    CacheLock lock(*this);
    if (object->refreshing) return false;
    object->refreshing = true;
    object->refcount++;  // the refresh's own reference, dropped by refresh_end
    return true;
}

void CacheSection::refresh_mark_clear(CACHEMAP *object) {
    CacheLock lock(*this);
    object->refreshing = false;
}

void CacheSection::refresh_end(CACHEMAP *object) {
    refresh_mark_clear(object);
    cache_close(object, false);
}

namespace {

// Writes `length` bytes to the client. False when it is gone or takes
// nothing for the send time-out.
bool write_range(Socket *socket, const char *data, size_t length) {
    // Through the socket when TLS or a bandwidth group stands between the
    // mapping and the descriptor: a hit obeys the client's rate like a miss.
    if (!socket->CanSplice()) {
        for (size_t done = 0; done < length;) {
            size_t piece = std::min(length - done, MAP_STEP);
            if (socket->Write(data + done, static_cast<ssize_t>(piece)) < 0) return false;
            socket->Flush();
            done += piece;
        }
        return true;
    }
    size_t since_wait = 0;
    for (size_t done = 0; done < length;) {
        // A client that takes everything at once would keep the loop's
        // thread for a whole large object: the other fibers get a turn.
        if (since_wait >= YIELD_BYTES) {
            p_yield();
            since_wait = 0;
        }
        size_t piece = std::min(length - done, YIELD_BYTES);
        // A header held back goes out with the first bytes of the body.
        bool held = socket->outbuf_len > 0;
        ssize_t n = held ? socket->SendAfterQueued(data + done, piece)
                         : ::send(socket->fd, data + done, piece, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0 || (held && n == 0)) {
            done += static_cast<size_t>(n);
            since_wait += static_cast<size_t>(n);
            continue;
        }
        since_wait = 0;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        struct pollfd wait_for = {socket->fd, POLLOUT, 0};
        if (p_poll(&wait_for, 1, SEND_TIMEOUT * 1000) <= 0) return false;
    }
    return true;
}

}  // namespace

ssize_t CacheSection::send(CACHEMAP *object, Socket *socket, bool chunked) {
    {
        CacheLock lock(*this);
        object->refcount++;
        if (object->flags & CACHE_WRITING)
            putlog(LOG_DEBUGGING | LOG_CACHE, "sending file while being written");
    }
    // Bytes below `size` never change and a mapping being written never
    // moves (it is made at the announced length, or at the largest size
    // kept, at once), so the mapping is read without the lock under the
    // extra reference. A reader that has caught up with the writer waits
    // until the writer adds bytes or ends. A header held for the body leaves
    // with its first bytes when they can go straight to the descriptor.
    if (!socket->CanSplice()) socket->Flush();
    size_t sent = 0;
    bool complete = false;
    for (;;) {
        const char *body = nullptr;
        size_t available = 0, announced = 0;
        bool writing = false, known = false;
        uint64_t ticket = 0;
        {
            CacheLock lock(*this);
            writing = object->flags & CACHE_WRITING;
            if (object->cond) ticket = object->cond->ticket();
            known = length_known(object);
            if (known) announced = object->header->content_length;
            if (object->map && object->size > object->header_length) {
                body = object->map + object->header_length;
                available = object->size - object->header_length;
            }
        }
        if (available > sent) {
            char head[32];
            int head_length = snprintf(head, sizeof(head), "%zx\r\n", available - sent);
            if ((chunked && !write_range(socket, head, static_cast<size_t>(head_length))) ||
                !write_range(socket, body + sent, available - sent) ||
                (chunked && !write_range(socket, "\r\n", 2)))
                break;
            sent = available;
            continue;
        }
        if (!writing) {
            // A writer that failed leaves less than it announced, or never
            // learnt its length: the client got a part only, and a chunked
            // answer goes without its last chunk.
            complete =
                known && sent >= announced && (!chunked || write_range(socket, "0\r\n\r\n", 5));
            break;
        }
        if (socket->outbuf_len > 0) socket->Flush();  // the header, while the writer is awaited
        // A writer whose origin sends nothing for the send time-out is
        // given up on (the client got a part only).
        if (!object->cond || !object->cond->wait(ticket, SEND_TIMEOUT * 1000)) break;
    }
    if (socket->outbuf_len > 0) socket->Flush();  // a held header with no body after it
    cache_close(object, false);
    return complete ? static_cast<ssize_t>(sent) : -1;
}

ssize_t CacheSection::send_parts(CACHEMAP *object, Socket *socket,
                                 const std::vector<BodyPart> &parts, const std::string &trailer) {
    // A complete copy's mapping never changes: read without the lock under
    // an extra reference.
    const char *body = nullptr;
    size_t available = 0;
    {
        CacheLock lock(*this);
        object->refcount++;
        if (object->map && object->size > object->header_length) {
            body = object->map + object->header_length;
            available = object->size - object->header_length;
        }
    }
    if (!socket->CanSplice()) socket->Flush();
    ssize_t sent = 0;
    bool ok = true;
    for (const BodyPart &part : parts) {
        if (part.offset > available || part.length > available - part.offset) {
            ok = false;
            break;
        }
        if (!write_range(socket, part.before.data(), part.before.size()) ||
            !write_range(socket, body + part.offset, part.length)) {
            ok = false;
            break;
        }
        sent += static_cast<ssize_t>(part.before.size() + part.length);
    }
    ok = ok && write_range(socket, trailer.data(), trailer.size());
    if (socket->outbuf_len > 0) socket->Flush();
    cache_close(object, false);
    return ok ? sent + static_cast<ssize_t>(trailer.size()) : -1;
}

void CacheSection::send_status(CONNECTION_T *connection, CACHEMAP *object) {
    {
        CacheLock lock(*this);
        size_t body =
            object->size > object->header_length ? object->size - object->header_length : 0;
        const HEADER *header = object->header.get();
        TemplateVariables &variables = connection->req.variables;
        variables["TRANSFERRED"] = std::to_string(body);
        variables["MTIME"] = std::to_string(object->mtime);
        variables["SIZE"] = header && (header->header_flags & HEADER_CONTENT_LENGTH)
                                ? std::to_string(header->content_length)
                                : "0";
    }
    if (cache_page_sender) cache_page_sender("downloading", connection, 200);
}

uint32_t CacheSection::flag_get(CACHEMAP *object) {
    CacheLock lock(*this);
    return object->flags;
}

uint32_t CacheSection::flag_set(CACHEMAP *object, uint32_t bits) {
    CacheLock lock(*this);
    return object->flags |= bits;
}

uint32_t CacheSection::flag_unset(CACHEMAP *object, uint32_t bits) {
    CacheLock lock(*this);
    return object->flags &= ~bits;
}

time_t CacheSection::get_mtime(CACHEMAP *object) {
    CacheLock lock(*this);
    return object->mtime;
}

time_t CacheSection::get_lmtime(CACHEMAP *object) {
    CacheLock lock(*this);
    return object->lmtime;
}

bool CacheSection::body_complete(CACHEMAP *object) {
    CacheLock lock(*this);
    const HEADER *header = object->header.get();
    return header && (header->header_flags & HEADER_CONTENT_LENGTH) &&
           object->size >= object->header_length + header->content_length;
}

size_t CacheSection::get_cachemap_size(CACHEMAP *object) {
    CacheLock lock(*this);
    return object->size > object->header_length ? object->size - object->header_length : 0;
}

std::unique_ptr<HEADER> CacheSection::header_copy(CACHEMAP *object) {
    CacheLock lock(*this);
    if (!object->map || !object->header) return nullptr;
    return std::make_unique<HEADER>(*object->header);
}

std::string CacheSection::cachemap_headers(CACHEMAP *object) {
    CacheLock lock(*this);
    if (!object->map) return {};
    return std::string(object->map, object->header_length);
}

bool CacheSection::exists(const std::string &key) {
    CacheLock lock(*this);
    return table.count(key) != 0;
}

bool cache_storable(const CONNECTION_T *connection) {
    const HEADER &request = *connection->req.request;
    const HEADER &response = *connection->req.response;
    // A Range request's answer is kept too: a whole one as any, a part under
    // its own key (never one the request did not ask for, nor one that
    // varies).
    if (!cache_section || request.method != "GET" || !CacheSection::answerable(request) ||
        has_directive(request.cache_control, "no-store") || !CacheSection::cacheable(response))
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

std::string cache_header_text(const HEADER &response) {
    std::string text = header_without(response.raw, "Set-Cookie", "Set-Cookie2");
    if (body_length_stated(response)) return text;
    text = header_without(text, "Content-Length", "Transfer-Encoding");
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::string slot(LENGTH_SLOT);
    slot.resize(LENGTH_SLOT_WIDTH, ' ');
    return text + "\r\n" + slot + "\r\n\r\n";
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
    if (!cache_storable(connection)) return;
    CACHEMAP *object =
        cache_section->cache_open(connection, cache_section->store_key(request, response),
                                  cache_header_text(response), CACHE_MODE_STORE);
    if (!object) return;
    // The prefetcher's copies wait for the client that is about to ask.
    if (connection->req.flags & FLAG_PREFETCH) cache_section->flag_set(object, CACHE_PREFETCHED);
    connection->req.cache_object = CacheRef(object, true);
    connection->req.flags |= FLAG_CACHE_STORE;
}

CacheScanTest cache_needs_scan = nullptr;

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
    if (!cache_storable(connection)) return false;
    const HEADER &request = *connection->req.request;
    const HEADER &response = *connection->req.response;
    CacheRef &held = connection->req.cache_object;
    // A copy the origin did not confirm is replaced.
    if (held && !held.writer()) held = CacheRef();
    if (!held) {
        CACHEMAP *object =
            cache_section->cache_open(connection, cache_section->store_key(request, response),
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
    if (!cache_storable(connection) || body.size == 0 ||
        (connection->req.flags & FLAG_TRANSFER_FAILED))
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
    CACHEMAP *object = cache_section->cache_open(
        connection, cache_section->store_key(request, response), text, CACHE_MODE_STORE);
    if (!object) return;
    if (scanned_clean) cache_section->flag_set(object, CACHE_CLEAN);
    if (cache_section->add(object, body.data, body.size) != 0) return;
    cache_section->cache_close(object, true);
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

}  // namespace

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
    if (stored / YIELD_BYTES != (stored - std::min(stored, length)) / YIELD_BYTES) p_yield();
    // All the announced bytes are in: the copy is complete before its last
    // bytes reach the client, so the client's next request finds it; its
    // file is synced after the client has them (cache_store_end). A body
    // buffered for processing is stored only once processed.
    if (!(connection->req.flags & FLAG_BUFFERED) && cache_section->body_complete(ref.get())) {
        connection->req.flags &= ~FLAG_CACHE_STORE;
        cache_section->finish(ref.get());
    }
}

size_t CacheSection::mem_bytes_get() {
    CacheLock lock(*this);
    return mem_bytes;
}

int CacheSection::mem_objects_get() {
    CacheLock lock(*this);
    return mem_objects;
}

uint32_t CacheSection::memsize_get() {
    CacheLock lock(*this);
    return memsize;
}

std::vector<CacheSection::ObjectInfo> CacheSection::objects_list(size_t limit) {
    std::vector<ObjectInfo> list;
    CacheLock lock(*this);
    for (const auto &[key, object] : table) {
        if (list.size() >= limit) break;
        size_t body =
            object->size > object->header_length ? object->size - object->header_length : 0;
        list.push_back({key, body, object->flags, object->refcount, object->mtime, object->atime});
    }
    return list;
}
