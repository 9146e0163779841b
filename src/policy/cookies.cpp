#include "policy/cookies.h"

#include "config/allow_deny.h"
#include "config/fields/cookies_filtering.h"
#include "http/connection_t.h"
#include "http/http_header.h"
#include "log/log.h"
#include "util/text.h"
#include "util/times.h"

CookieSection *cookie_section = nullptr;

namespace {

// The time an incoming cookie's expiry range is tested with. Max-Age wins
// over Expires, as at the client; a cookie with neither ends with the
// client's session, which is taken as now.
struct tm expiry_of(const CookieHeader &cookie) {
    time_t now = utc_time();
    for (const CookiePair &attribute : cookie.attributes) {
        if (!equal_nocase(attribute.name, "max-age")) continue;
        long seconds = parse_bounded(attribute.value, 4000000000L);
        if (seconds < 0) break;  // a negative or unreadable age: as no age
        struct tm when {};
        time_t at = now + static_cast<time_t>(seconds);
        gmtime_r(&at, &when);
        return when;
    }
    if (cookie.expires_set) return cookie.expires;
    struct tm when {};
    gmtime_r(&now, &when);
    return when;
}

// The domain a cookie belongs to: its Domain attribute, or else the host
// that set it, so that a domain pattern also catches cookies that name none.
std::string cookie_domain(const CookieHeader &cookie, const CONNECTION_T &connection) {
    if (!cookie.domain.empty() || !connection.req.request) return cookie.domain;
    return connection.req.request->host;
}

// The path a cookie belongs to: its Path attribute, or else the client's
// default, the request path up to its last "/".
std::string cookie_path(const CookieHeader &cookie, const CONNECTION_T &connection) {
    if (!cookie.path.empty() || !connection.req.request) return cookie.path;
    std::string path = connection.req.request->file;
    path = path.substr(0, path.find('?'));
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

Cookie::Cookie(const Item &item)
    : RuleHead(item, {.enabled = COOKIEFILTER_ENTRY_ENABLED,
                      .comment = COOKIEFILTER_ENTRY_COMMENT,
                      .ldapprofiles = COOKIEFILTER_ENTRY_LDAPPROFILES,
                      .profiles = COOKIEFILTER_ENTRY_PROFILES}),
      alltime(item.flag(COOKIEFILTER_ENTRY_ALLTIME)),
      domain(item.text(COOKIEFILTER_ENTRY_DOMAIN), list_on_limit(item)),
      path(item.text(COOKIEFILTER_ENTRY_PATH), list_on_limit(item)),
      direction(item.number(COOKIEFILTER_ENTRY_DIRECTION)) {
    const std::pair<int, tm_partial::Component> times[] = {
        {COOKIEFILTER_ENTRY_YEAR, tm_partial::YEAR},
        {COOKIEFILTER_ENTRY_MONTH, tm_partial::MONTH},
        {COOKIEFILTER_ENTRY_DAY, tm_partial::MDAY},
        {COOKIEFILTER_ENTRY_WEEKDAY, tm_partial::WDAY},
        {COOKIEFILTER_ENTRY_HOUR, tm_partial::HOUR},
        {COOKIEFILTER_ENTRY_MINUTE, tm_partial::MINUTE},
    };
    for (const auto &[position, component] : times) {
        const Field &field = item.field_get(position);
        if (!field.active) continue;
        // Years are configured as calendar years and compared as tm_year.
        int offset = component == tm_partial::YEAR ? 1900 : 0;
        start.component_set(component, field.value - offset);
        end.component_set(component, field.value2 - offset);
    }
}

bool Cookie::tests_set_cookie() const {
    if (domain || path) return true;
    for (bool set : start.set)
        if (set) return true;
    return false;
}

CookieSection::CookieSection() : Section("cookies-filtering") {
    enabled = &field_get(COOKIEFILTER_ENABLED).value;
    allowfirst = &field_get(COOKIEFILTER_ALLOWFIRST).value;
    {
        SectionWriteLock lock(*this);
        update();
    }
    header_cookie_filter_install(cookie_line_filter);
}

CookieSection::~CookieSection() {
    header_cookie_filter_install(nullptr);
}

namespace {

CookieList cookie_list(const std::list<Item> *items) {
    CookieList list;
    if (items)
        for (const Item &item : *items) list.entries.emplace_back(item);
    list.domain = PatternIndex::of(list.entries, &Cookie::domain);
    list.path = PatternIndex::of(list.entries, &Cookie::path);
    return list;
}

}  // namespace

void CookieSection::update() {
    install(prepare(installed_entries()));
}

std::unique_ptr<Section::Prepared> CookieSection::prepare(const EntriesOf &entries) const {
    return std::make_unique<AllowDenyLists<CookieList>>(entries, cookie_list);
}

void CookieSection::install(std::unique_ptr<Prepared> prepared) {
    AllowDenyLists<CookieList>::install(*prepared, allow, deny);
}

bool CookieSection::matches(const Cookie &rule, int direction, const CONNECTION_T &connection,
                            const CookieHeader &cookie, const struct tm &expiry) const {
    if (rule.direction != COOKIE_BOTH && rule.direction != direction) return false;
    if (!rule.applies_to(connection.req.ldap_profiles, connection.req.profiles)) return false;
    // A request's Cookie line has no expiry, domain or path: an entry that
    // tests them speaks only for incoming cookies, else a deny entry for one
    // domain would refuse every cookie that clients send.
    if (direction != COOKIE_INCOMING) return !rule.tests_set_cookie();
    bool in_range = rule.alltime ? in_alltimerange(expiry, rule.start, rule.end)
                                 : in_absolutetimerange(expiry, rule.start, rule.end);
    if (!in_range) return false;
    if (rule.domain && !rule.domain.matches(cookie_domain(cookie, connection))) return false;
    if (rule.path && !rule.path.matches(cookie_path(cookie, connection))) return false;
    return true;
}

const Cookie *CookieSection::first_match(const CookieList &list, int direction,
                                         const CONNECTION_T &connection, const CookieHeader &cookie,
                                         const struct tm &expiry) const {
    // Only an incoming cookie is tested by domain and path; of its entries
    // only those whose patterns may match are tested, in entry order, with
    // all their conditions.
    EntrySet candidates(list.entries.size(), true);
    if (direction == COOKIE_INCOMING) {
        candidates = list.domain.candidates(cookie_domain(cookie, connection));
        candidates &= list.path.candidates(cookie_path(cookie, connection));
    }
    for (size_t i : candidates)
        if (matches(list.entries[i], direction, connection, cookie, expiry))
            return &list.entries[i];
    return nullptr;
}

bool CookieSection::check(int direction, const CONNECTION_T &connection,
                          const CookieHeader &cookie) const {
    struct tm expiry {};
    if (direction == COOKIE_INCOMING) expiry = expiry_of(cookie);
    SectionReadLock lock(*this);
    if (!*enabled || (connection.req.bypass & BYPASS_COOKIEFILTER)) return true;
    if (!*allowfirst) {
        if (!first_match(deny, direction, connection, cookie, expiry)) return true;
        return first_match(allow, direction, connection, cookie, expiry) != nullptr;
    }
    if (!first_match(allow, direction, connection, cookie, expiry)) return false;
    return first_match(deny, direction, connection, cookie, expiry) == nullptr;
}

std::optional<std::string> cookie_line_filter(const CONNECTION_T &connection, const HEADER &header,
                                              const HTTP_HEADER &line) {
    const bool incoming = header.type == HEADER_RESPONSE;
    CookieHeader cookie(line.value, incoming ? CookieLine::Response : CookieLine::Request);
    if (cookie_section &&
        !cookie_section->check(incoming ? COOKIE_INCOMING : COOKIE_OUTGOING, connection, cookie)) {
        putlog(LOG_COOKIEFILTER, incoming ? "blocked: incoming from %s" : "blocked: outgoing to %s",
               header.host.c_str());
        return std::nullopt;
    }
    if (cookie.pairs.empty()) return line.value;
    return cookie.Build();
}
