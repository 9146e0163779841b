#include "prefetch/prefetch.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <utility>

#include "cache/cache.h"
#include "config/fields/prefetch.h"
#include "http/connection.h"
#include "http/forward.h"
#include "http/http_header.h"
#include "http/processors.h"
#include "http/protocol.h"
#include "http/refusal.h"
#include "http/urlcommand.h"
#include "log/log.h"
#include "net/network.h"
#include "net/socket.h"
#include "policy/general.h"
#include "policy/views.h"
#include "util/hstream.h"
#include "util/interface_host.h"
#include "util/text.h"

PrefetchSection *prefetch_section = nullptr;

namespace {

constexpr const char *PREFETCH_USER_AGENT =
    "Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; Win 9x 4.90)";

struct ConnectionDeleter {
    void operator()(CONNECTION_T *connection) const { connection_free(connection); }
};
using ConnectionPtr = std::unique_ptr<CONNECTION_T, ConnectionDeleter>;

bool starts_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equal_nocase(text.substr(0, prefix.size()), prefix);
}

// Request lines that belong to one hop, or to this proxy, or that would
// send one client's identity with a fetch whose answer every client shares.
bool line_kept_for_prefetch(const std::string &name) {
    static const char *const dropped[] = {
        "Host",
        "Connection",
        "Keep-Alive",
        "Proxy-Connection",
        "TE",
        "Trailer",
        "Transfer-Encoding",
        "Upgrade",
        "Content-Length",
        "Expect",
        "Proxy-Authorization",
        "Authorization",
        "Cookie",
        "Cookie2",
        "Range",
        "If-Range",
        "If-None-Match",
        "If-Modified-Since",
        "Accept-Encoding",
    };
    for (const char *drop : dropped)
        if (equal_nocase(name, drop)) return false;
    return true;
}

// The request a client would send for `url`, read by the same parser, so
// that its cache key is the one the client's own request looks up.
std::unique_ptr<HEADER> prefetch_request(const URL &url, const std::vector<HTTP_HEADER> *headers) {
    HEADER target;
    target.proto = url.proto;
    target.host = url.host;
    target.port = url.port;
    target.file = url.file;
    std::string absolute = header_proxy_target(target);
    std::string text = "GET " + absolute + " HTTP/1.1\r\nHost: " + url.host;
    if (url.port != protocol_port(url.proto)) text += ":" + std::to_string(url.port);
    text += "\r\nReferer: " + absolute + "\r\n";
    bool agent = false;
    if (headers)
        for (const HTTP_HEADER &line : *headers) {
            if (!line_kept_for_prefetch(line.name)) continue;
            if (line.name.find_first_of("\r\n:") != std::string::npos ||
                line.value.find_first_of("\r\n") != std::string::npos)
                continue;
            if (equal_nocase(line.name, "Referer")) continue;
            if (equal_nocase(line.name, "User-Agent")) agent = true;
            text += line.name + ": " + line.value + "\r\n";
        }
    if (!agent) text += std::string("User-Agent: ") + PREFETCH_USER_AGENT + "\r\n";
    text += "\r\n";
    std::unique_ptr<HEADER> request = http_header_parse_request(text);
    if (!request) return nullptr;
    request->type = HEADER_ABSOLUTE;
    header_complete(*request);
    return request;
}

// A connection without a client that asks for `url` as the page's client
// would: its profiles, its bypass bits, its client id.
ConnectionPtr prefetch_connection(std::unique_ptr<HEADER> request, int depth, uint32_t maxsize,
                                  const PrefetchOrigin &origin) {
    ConnectionPtr connection(connection_new());
    connection->req.flags = FLAG_PREFETCH | FLAG_CLIENT_GONE;
    connection->prefetch_depth = depth;
    // Never the client's own: its private pooled sockets (a login made
    // on them) stay its own.
    connection->client_id = 0;
    connection->ip = "127.0.0.1";
    connection->interface = "127.0.0.1";
    connection->keepalive_client = 0;
    connection->download_limit =
        maxsize == PREFETCH_NO_LIMIT ? static_cast<size_t>(-1) : static_cast<size_t>(maxsize);
    connection->req.profiles = origin.profiles;
    connection->req.ldap_profiles = origin.ldap_profiles;
    connection->req.bypass = origin.bypass;
    connection->req.request = std::move(request);
    if (general_section) general_section->set_general_properties(connection.get());
    return connection;
}

// True when `url` names this proxy: its interface host, or the listener
// the client reached.
bool names_this_proxy(const URL &url, const PrefetchOrigin &origin) {
    if (equal_nocase(url.host, INTERFACE_HOSTNAME)) return true;
    if (origin.port == 0 || url.port != origin.port) return false;
    return url.host == origin.interface || url.host == "localhost" ||
           starts_nocase(url.host, "127.") || url.host == "[::1]";
}

// The request checks a client's request makes before anything is fetched
// (URL filter, URL and DNS blacklists), made for the client of the page.
// True, with a debug line, when they refuse the request of `connection`.
bool refused_by_request_checks(CONNECTION_T *connection) {
    if (processors.Execute(STAGE_REQCHECK, connection, nullptr) != 1) return false;
    putlog(LOG_DEBUGGING | LOG_PREFETCH, "refused by the request checks: %s",
           connection->req.request->url.c_str());
    return true;
}

// Decodes the character references a URL in an attribute may hold.
std::string entities_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '&') {
            out += text[i];
            continue;
        }
        size_t end = text.find(';', i);
        if (end == std::string_view::npos || end - i > 10) {
            out += '&';
            continue;
        }
        std::string_view name = text.substr(i + 1, end - i - 1);
        long code = -1;
        if (name == "amp")
            code = '&';
        else if (name == "quot")
            code = '"';
        else if (name == "apos")
            code = '\'';
        else if (name == "lt")
            code = '<';
        else if (name == "gt")
            code = '>';
        else if (name.size() > 1 && name[0] == '#') {
            std::string digits(name.substr(1));
            int base = 10;
            if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
                base = 16;
                digits.erase(0, 1);
            }
            char *rest = nullptr;
            code = digits.empty() ? -1 : strtol(digits.c_str(), &rest, base);
            if (rest && *rest) code = -1;
        }
        if (code < 0x20 || code > 0x7e) {
            out += '&';
            continue;
        }
        out += static_cast<char>(code);
        i = end;
    }
    return out;
}

// Bytes a request line cannot carry as they stand.
constexpr std::array<bool, 256> request_line_unsafe_bytes() {
    std::array<bool, 256> unsafe{};
    for (int c = 0; c < 256; c++)
        unsafe[c] = c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' ||
                    c == '^' || c == '`' || c == '{' || c == '|' || c == '}';
    return unsafe;
}
constexpr std::array<bool, 256> REQUEST_LINE_UNSAFE = request_line_unsafe_bytes();

bool request_line_unsafe(unsigned char c) {
    return REQUEST_LINE_UNSAFE[c];
}

// Percent-encodes what a request line cannot carry as it stands, as a
// browser does before it asks.
std::string request_line_safe(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (request_line_unsafe(c)) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// True when resolve_path would give `path` back as it is: it starts with
// "/" and has no empty, "." or ".." segment. Most links are like that.
bool path_resolved(std::string_view path) {
    if (path.empty() || path[0] != '/') return false;
    for (size_t at = 0; at < path.size(); at++) {
        if (path[at] != '/') continue;
        std::string_view rest = path.substr(at + 1);
        if (rest.starts_with('/') || rest == "." || rest == ".." || rest.starts_with("./") ||
            rest.starts_with("../"))
            return false;
    }
    return true;
}

// "." and ".." of the path resolved, the query kept as it is.
std::string path_resolve(std::string file) {
    size_t query = file.find('?');
    std::string_view path = std::string_view(file).substr(0, query);
    if (path_resolved(path)) return file;
    std::string resolved = resolve_path(path);
    if (query != std::string::npos) resolved += std::string_view(file).substr(query);
    return resolved;
}

// The attribute values a page gave already, for each rule, with whether
// they were taken: one table of 64-bit digests, no allocation per value.
// Two values with the same digest (about once in 10^10 pages) would cost a
// link its prefetch, nothing more.
class SeenValues {
  public:
    enum class Seen { No, NotTaken, Taken };

    Seen find(size_t rule, std::string_view value) const {
        if (slots.empty()) return Seen::No;
        uint64_t key = digest(rule, value);
        for (size_t at = home(key);; at = (at + 1) & (slots.size() - 1)) {
            if (slots[at] == 0) return Seen::No;
            if ((slots[at] & ~uint64_t{1}) == key)
                return (slots[at] & 1) ? Seen::Taken : Seen::NotTaken;
        }
    }
    void add(size_t rule, std::string_view value, bool taken) {
        if (2 * (used + 1) > slots.size()) {
            // Past the largest table the page's values are forgotten.
            size_t size = slots.empty() ? 1024 : slots.size() * 2;
            if (size > SLOTS_MAX) {
                std::fill(slots.begin(), slots.end(), 0);
                used = 0;
            } else {
                grow(size);
            }
        }
        place(digest(rule, value) | (taken ? 1 : 0));
        used++;
    }

  private:
    static constexpr size_t SLOTS_MAX = size_t{1} << 15;  // 256 KiB

    // Never 0 (an empty slot); bit 0 is left for "taken".
    static uint64_t digest(size_t rule, std::string_view value) {
        uint64_t hash = std::hash<std::string_view>{}(value) ^ ((rule + 1) * 0x9e3779b97f4a7c15);
        hash ^= hash >> 29;
        return (hash | 2) & ~uint64_t{1};
    }
    // The slot a digest goes to first: its two low bits are the same for all.
    size_t home(uint64_t key) const { return (key >> 2) & (slots.size() - 1); }
    void place(uint64_t slot) {
        size_t at = home(slot);
        while (slots[at] != 0) at = (at + 1) & (slots.size() - 1);
        slots[at] = slot;
    }
    void grow(size_t size) {
        std::vector<uint64_t> old = std::move(slots);
        slots.assign(size, 0);
        for (uint64_t slot : old)
            if (slot != 0) place(slot);
    }

    std::vector<uint64_t> slots;  // a power of two of them, at most half used
    size_t used = 0;
};

// Reads one HTML page as it passes and queues the links its rules name.
class PrefetchPage : public BodyReader {
  public:
    PrefetchPage(std::vector<const Prefetch *> rules,
                 std::shared_ptr<const std::vector<Prefetch>> keep, const URL &base, int depth,
                 PrefetchOrigin origin)
        : stream(HTMLStream::Keep::Callbacks),
          rules(std::move(rules)),
          keep(std::move(keep)),
          resolver(base),
          depth(depth),
          origin(std::move(origin)) {
        for (const Prefetch *rule : this->rules)
            stream.Callback(rule->tag, prefetch_callback, this);
    }
    void add(const char *data, size_t length) override {
        if (length > 0) stream.Add(data, length);
    }
    void end() override { stream.Add(nullptr, 0); }

    void element(const htmlstream_node *node) {
        if (!node->tag) return;
        for (size_t index = 0; index < rules.size(); index++) {
            const Prefetch *rule = rules[index];
            if (!equal_nocase(rule->tag, node->tag->name)) continue;
            if (rule->maxdepth != 0 && depth >= rule->maxdepth) continue;
            for (const htmlstream_attr *attribute = node->tag->attributes; attribute;
                 attribute = attribute->next) {
                if (!equal_nocase(attribute->name, rule->attribute)) continue;
                // A value the page repeats (menus, icons) gives what it
                // gave the first time: taken, and then checked and queued
                // already, or not.
                SeenValues::Seen before = seen.find(index, attribute->value);
                if (before == SeenValues::Seen::Taken) return;
                if (before == SeenValues::Seen::NotTaken) continue;
                std::optional<URL> url = resolver.resolve(attribute->value);
                bool taken = url && (!rule->pattern || rule->accepts(url_create(*url)));
                seen.add(index, attribute->value, taken);
                if (!taken) continue;
                prefetch_section->queue_add(std::move(*url), nullptr,
                                            rule->maxsize ? rule->maxsize : PREFETCH_NO_LIMIT,
                                            depth + 1, origin);
                return;  // one URL per element
            }
        }
    }

  private:
    HTMLStream stream;
    std::vector<const Prefetch *> rules;
    std::shared_ptr<const std::vector<Prefetch>> keep;  // what `rules` point into
    LinkResolver resolver;
    int depth;
    PrefetchOrigin origin;
    SeenValues seen;
};

PrefetchOrigin origin_of(const CONNECTION_T *connection) {
    PrefetchOrigin origin;
    // A prefetched page's links belong to the client whose page led to it.
    origin.client_id =
        (connection->req.flags & FLAG_PREFETCH) ? log_clientid() : connection->client_id;
    origin.profiles = connection->req.profiles;
    origin.ldap_profiles = connection->req.ldap_profiles;
    origin.bypass = connection->req.bypass;
    origin.interface = connection->interface;
    origin.port = connection->port;
    return origin;
}

// Chooses the upstream, connects and runs the exchange of the scheme, which
// stores the answer; the upstream socket goes back to the pool when it may.
void fetch(CONNECTION_T *connection) {
    if (forward_section) forward_section->forward_do(connection);
    const HEADER &request = *connection->req.request;
    bool to_parent = connection->req.proxy_type == PROXY_HTTP;
    if (!to_parent && request.proto != "http" && !protocols.Has(request.proto)) return;
    if (protocol_start(connection) < 0) {
        putlog(LOG_PREFETCH | LOG_NETWORK, "connection failed host: %s", request.host.c_str());
        return;
    }
    connection->req.flags |= FLAG_PROCESS;
    if (to_parent || request.proto == "http")
        protocol_http(connection);
    else
        protocols.Execute(request.proto, connection);
    if (connection->req.flags & FLAG_TRANSFER_FAILED) connection->keepalive_server = 0;
    protocol_release_server(connection);
}

}  // namespace

Prefetch::Prefetch(const Item &item)
    : RuleHead(item, {.enabled = PREFETCH_LINK_ENABLED,
                      .comment = PREFETCH_LINK_COMMENT,
                      .profiles = PREFETCH_LINK_PROFILES}),
      tag(item.text(PREFETCH_LINK_TAG)),
      attribute(item.text(PREFETCH_LINK_ATTRIBUTE)),
      pattern(item.text(PREFETCH_LINK_PATTERN), OnLimit::NO_MATCH),
      maxsize(item.file_size(PREFETCH_LINK_MAXSIZE)),
      maxdepth(item.number(PREFETCH_LINK_MAXDEPTH)) {}

bool Prefetch::accepts(const std::string &url) const {
    return !pattern || pattern.matches(url);
}

PrefetchSection::PrefetchSection() : Section("prefetch") {
    enabled = &field_get(PREFETCH_ENABLED).value;
    threads = &field_get(PREFETCH_THREADS).value;
    queuesize = &field_get(PREFETCH_QUEUESIZE).value;
    hostlimit = &field_get(PREFETCH_HOSTLIMIT).value;
    SectionWriteLock lock(*this);
    update();
}

void PrefetchSection::update() {
    auto built = std::make_shared<std::vector<Prefetch>>();
    if (const Subsection *subsection = subsection_get("link"))
        for (const Item &item : subsection->items) built->emplace_back(item);
    rules = std::move(built);
}

std::shared_ptr<const std::vector<Prefetch>> PrefetchSection::rules_get() const {
    SectionReadLock lock(*this);
    return rules;
}

PrefetchSection::Settings PrefetchSection::settings_get() const {
    SectionReadLock lock(*this);
    return {*enabled != 0, *threads, *queuesize, *hostlimit};
}

std::unique_ptr<BodyReader> PrefetchSection::setup_callbacks(CONNECTION_T *connection) {
    const HEADER *request = connection->req.request.get();
    const HEADER *response = connection->req.response.get();
    if (!request || !response || !settings_get().enabled) return nullptr;
    // What is fetched goes nowhere without a cache.
    if (!cache_section || !cache_section->active()) return nullptr;
    if (!starts_nocase(response->content_type, "text/html")) return nullptr;
    // The page's links are read from its bytes: never over TLS, and not
    // from a body still encoded.
    if ((connection->req.flags & FLAG_HTTPS_CONNECT) || !response->content_encoding.empty())
        return nullptr;
    if ((connection->req.flags & FLAG_HEAD) || (connection->req.bypass & BYPASS_PREFETCH))
        return nullptr;
    if (connection->prefetch_depth >= PREFETCH_DEPTH_MAX) return nullptr;
    std::shared_ptr<const std::vector<Prefetch>> all = rules_get();
    std::vector<const Prefetch *> applying;
    for (const Prefetch &rule : *all)
        if (rule.active() &&
            rule.applies_to(connection->req.ldap_profiles, connection->req.profiles))
            applying.push_back(&rule);
    if (applying.empty()) return nullptr;
    URL base;
    base.proto = request->proto;
    base.host = request->host;
    base.port = request->port;
    base.file = request->file.empty() ? "/" : request->file;
    return std::make_unique<PrefetchPage>(std::move(applying), std::move(all), base,
                                          connection->prefetch_depth, origin_of(connection));
}

void prefetch_callback(HTMLStream *, htmlstream_node *node, void *page) {
    static_cast<PrefetchPage *>(page)->element(node);
}

std::unique_ptr<BodyReader> prefetch_body_reader(CONNECTION_T *connection) {
    return prefetch_section ? prefetch_section->setup_callbacks(connection) : nullptr;
}

LinkResolver::LinkResolver(const URL &page) : base(page) {
    path = base.file.substr(0, base.file.find('?'));
    directory = path.substr(0, path.rfind('/') + 1);
    if (directory.empty()) directory = "/";
}

std::optional<URL> LinkResolver::resolve(std::string_view value) const {
    // Copies are made only for the values that need them.
    std::string decoded, cleaned;
    std::string_view text = value;
    if (text.find('&') != std::string_view::npos) {
        decoded = entities_decode(text);
        text = decoded;
    }
    // Plain loops: string_view's find_first_of and find_first_not_of ask
    // memchr once for every byte.
    auto line_break = [](char c) { return c == '\n' || c == '\r' || c == '\t'; };
    if (std::any_of(text.begin(), text.end(), line_break)) {
        for (char c : text)
            if (!line_break(c)) cleaned += c;
        text = cleaned;
    }
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    text = text.substr(0, text.find('#'));
    if (text.empty()) return std::nullopt;

    size_t colon = text.find(':');
    auto path_start =
        std::find_if(text.begin(), text.end(), [](char c) { return c == '/' || c == '?'; });
    if (text.starts_with("//") || (colon != std::string_view::npos &&
                                   static_cast<size_t>(path_start - text.begin()) > colon)) {
        // Other schemes (https, mailto, javascript...) are never fetched:
        // told before the URL is read.
        std::string_view scheme =
            text.starts_with("//") ? std::string_view(base.proto) : text.substr(0, colon);
        if (!equal_nocase(scheme, "http") && !equal_nocase(scheme, "ftp")) return std::nullopt;
        std::string absolute =
            text.starts_with("//") ? base.proto + ":" + std::string(text) : std::string(text);
        std::optional<URL> url = url_parse(request_line_safe(absolute));
        if (!url) return std::nullopt;
        url->file = path_resolve(std::move(url->file));
        return url;
    }
    URL url;
    url.proto = base.proto;
    url.host = base.host;
    url.port = base.port;
    std::string_view prefix = text[0] == '/'   ? std::string_view()
                              : text[0] == '?' ? path
                                               : directory;
    auto unsafe = [](char c) { return request_line_unsafe(static_cast<unsigned char>(c)); };
    bool safe = std::none_of(prefix.begin(), prefix.end(), unsafe) &&
                std::none_of(text.begin(), text.end(), unsafe);
    std::string file;
    file.reserve(prefix.size() + text.size());
    file += prefix;
    if (safe)
        file += text;
    else
        file = request_line_safe(file + std::string(text));
    url.file = path_resolve(std::move(file));
    return url;
}

std::optional<URL> link_resolve(const URL &base, std::string_view value) {
    return LinkResolver(base).resolve(value);
}

PrefetchQueued PrefetchSection::queue_add(URL url, const std::vector<HTTP_HEADER> *headers,
                                          uint32_t maxsize, int depth,
                                          const PrefetchOrigin &origin) {
    if ((url.proto != "http" && url.proto != "ftp") || url.user || depth > PREFETCH_DEPTH_MAX ||
        depth < 1 || names_this_proxy(url, origin)) {
        putlog(LOG_DEBUGGING | LOG_PREFETCH, "not fetched: %s", url_create(url).c_str());
        return PrefetchQueued::NotFetched;
    }
    Settings settings = settings_get();
    // What the queue alone refuses is told before anything costly is done
    // for the URL: a page holds thousands of links.
    {
        std::lock_guard guard(queue_mutex);
        if (queue_full(settings.queuesize)) return PrefetchQueued::Full;
    }
    std::string text = url_create(url);
    {
        std::lock_guard guard(queue_mutex);
        if (queued.contains(text)) return PrefetchQueued::Queued;
    }
    std::string host = url.host;
    string_tolower(host);
    std::unique_ptr<HEADER> request = prefetch_request(url, nullptr);
    if (!request) {
        putlog(LOG_DEBUGGING | LOG_PREFETCH, "not fetched: %s", text.c_str());
        return PrefetchQueued::NotFetched;
    }
    if (cache_section && cache_section->exists(cache_section->key_for(*request))) {
        putlog(LOG_DEBUGGING | LOG_PREFETCH, "url already cached");
        return PrefetchQueued::Cached;
    }
    if (refused_by_request_checks(
            prefetch_connection(std::move(request), depth, maxsize, origin).get()))
        return PrefetchQueued::NotFetched;
    {
        std::lock_guard guard(queue_mutex);
        if (queue_full(settings.queuesize)) return PrefetchQueued::Full;
        if (queued.contains(text)) return PrefetchQueued::Queued;
        auto same_host = queued_per_host.find(host);
        if (settings.hostlimit != 0 && same_host != queued_per_host.end() &&
            same_host->second >= settings.hostlimit) {
            putlog(LOG_WARNINGS | LOG_PREFETCH,
                   "max hostlimit: %d cannot add this request into prefetch queue, consider "
                   "increasing the hostlimit",
                   settings.hostlimit);
            return PrefetchQueued::HostLimit;
        }
        auto entry = std::make_unique<PREFETCH_QUEUE>();
        entry->origin = origin;
        entry->depth = depth;
        entry->maxsize = maxsize;
        entry->url = std::move(url);
        entry->key = text;
        entry->host = host;
        if (headers) entry->headers = *headers;
        queued.insert(std::move(text));
        queued_per_host[std::move(host)]++;
        queue.push_back(std::move(entry));
    }
    queue_wake.notify_all();
    putlog(LOG_PREFETCH, "url added to queue");
    return PrefetchQueued::Added;
}

bool PrefetchSection::queue_full(int queuesize) {
    if (queue.size() < static_cast<size_t>(std::max(queuesize, 0))) return false;
    // Once until the queue has room again, not for every link of the pages
    // that keep coming meanwhile.
    if (!full_reported)
        putlog(LOG_WARNINGS | LOG_PREFETCH,
               "max quesize: %d cannot add this request into prefetch queue, consider "
               "increasing the queuesize",
               queuesize);
    full_reported = true;
    return true;
}

std::unique_ptr<PREFETCH_QUEUE> PrefetchSection::queue_take() {
    std::lock_guard guard(queue_mutex);
    if (queue.empty()) return nullptr;
    std::unique_ptr<PREFETCH_QUEUE> entry = std::move(queue.front());
    queue.pop_front();
    queued.erase(entry->key);
    auto same_host = queued_per_host.find(entry->host);
    if (same_host != queued_per_host.end() && --same_host->second <= 0)
        queued_per_host.erase(same_host);
    full_reported = false;
    return entry;
}

std::vector<std::string> PrefetchSection::queue_list() {
    std::lock_guard guard(queue_mutex);
    std::vector<std::string> list;
    for (const auto &entry : queue) list.push_back(url_create(entry->url));
    return list;
}

size_t PrefetchSection::queue_length() {
    std::lock_guard guard(queue_mutex);
    return queue.size();
}

void PrefetchSection::init_threads(PrefetchRuntime given) {
    runtime = std::move(given);
    int count = settings_get().threads;
    for (int index = 0; index < count; index++)
        if (!runtime.start || !runtime.start(index))
            putlog(LOG_ERRORS | LOG_PREFETCH, "prefetch worker %d could not be started", index);
}

void PrefetchSection::worker() {
    for (;;) {
        uint64_t ticket = queue_wake.ticket();
        std::unique_ptr<PREFETCH_QUEUE> entry = queue_take();
        if (!entry) {
            queue_wake.wait(ticket, -1);
            continue;
        }
        log_set_clientid(entry->origin.client_id);
        if (runtime.show) runtime.show(url_create(entry->url), entry->origin.client_id);
        protocol_prefetch(*entry);
        if (runtime.show) runtime.show("", 0);
        log_set_clientid(0);
    }
}

int PrefetchSection::protocol_prefetch(PREFETCH_QUEUE &entry) {
    std::string text = url_create(entry.url);
    std::unique_ptr<HEADER> request =
        prefetch_request(entry.url, entry.headers ? &*entry.headers : nullptr);
    if (!request) return 0;
    std::string key = cache_section ? cache_section->key_for(*request) : std::string();
    if (cache_section && cache_section->exists(key)) {
        putlog(LOG_DEBUGGING | LOG_PREFETCH, "url already cached");
        return 0;
    }
    ConnectionPtr connection =
        prefetch_connection(std::move(request), entry.depth, entry.maxsize, entry.origin);
    // The rules may have changed since the URL was queued.
    if (refused_by_request_checks(connection.get())) return 0;
    // A client asking for the URL meanwhile waits for this fetch rather
    // than make its own; one that is fetching it already is left to it.
    if (cache_section && !cache_section->fetch_or_wait(key, connection->req.cache_claim, 0)) {
        putlog(LOG_DEBUGGING | LOG_PREFETCH, "url being fetched already: %s", text.c_str());
        return 0;
    }
    putlog(LOG_PREFETCH, "fetching %s (depth %d)", text.c_str(), entry.depth);
    fetch(connection.get());
    putlog(LOG_PREFETCH, "fetched %s", text.c_str());
    return 1;
}

void prefetch_worker(CONNECTION_T *) {
    if (prefetch_section) prefetch_section->worker();
}

void prefetch_url_command(CONNECTION_T *connection) {
    const HEADER &request = *connection->req.request;
    std::optional<URL> url = url_parse(request.url);
    if (url && prefetch_section) {
        uint32_t limit = connection->download_limit >= PREFETCH_NO_LIMIT
                             ? PREFETCH_NO_LIMIT
                             : static_cast<uint32_t>(connection->download_limit);
        prefetch_section->queue_add(std::move(*url), &request.lines, limit, 1,
                                    origin_of(connection));
    }
    if (url_command_find(connection, "template"))
        template_command_send(connection);
    else
        template_send("unknown", connection, 404);
}

PrefetchQueued prefetch_queue_url(CONNECTION_T *connection, const std::string &text) {
    std::optional<URL> url = url_parse(text);
    if (!url || !prefetch_section) return PrefetchQueued::NotFetched;
    return prefetch_section->queue_add(std::move(*url), nullptr, PREFETCH_NO_LIMIT, 1,
                                       origin_of(connection));
}
