// The cookie filter ("cookies-filtering"): decides, cookie line by cookie
// line, which cookies servers may set on clients (Set-Cookie lines of
// responses, direction 0) and which cookies clients may send to servers
// (Cookie lines of requests, direction 1). The decision is made while the
// header is written: a refused line is left out and logged, an allowed one
// is written in the normal form of CookieHeader.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "config/rule_head.h"
#include "config/rulevalues.h"
#include "config/section.h"
#include "policy/cookie_header.h"
#include "util/pattern_index.h"
#include "util/regexp.h"

struct CONNECTION_T;
struct HEADER;
struct HTTP_HEADER;

// `Cookie::direction` and the direction of CookieSection::check.
constexpr int COOKIE_INCOMING = 0;  // Set-Cookie from a server
constexpr int COOKIE_OUTGOING = 1;  // Cookie to a server
constexpr int COOKIE_BOTH = 2;

// One allow or deny entry.
class Cookie : public RuleHead {
  public:
    explicit Cookie(const Item &item);

    // True when the entry tests what only a Set-Cookie line has: expiry,
    // domain or path.
    bool tests_set_cookie() const;

    // The expiry range of incoming cookies; components not set are not tested.
    tm_partial start, end;
    bool alltime = false;
    RulePattern domain, path;  // empty: no test
    int direction = COOKIE_BOTH;
};

// One ordered list of entries, with the domain and path patterns of all its
// entries each matched in one pass.
struct CookieList {
    std::vector<Cookie> entries;
    PatternIndex domain, path;
};

class CookieSection : public Section {
  public:
    CookieSection();
    ~CookieSection() override;
    void update() override;
    std::unique_ptr<Prepared> prepare(const EntriesOf &entries) const override;
    void install(std::unique_ptr<Prepared> prepared) override;

    // Returns true when `cookie` may travel in `direction` (COOKIE_INCOMING
    // or COOKIE_OUTGOING) for the connection's request, false when it is
    // refused. Takes the read lock; does no I/O.
    bool check(int direction, const CONNECTION_T &connection, const CookieHeader &cookie) const;

  private:
    // True when `rule` speaks for the cookie; the caller holds the read lock.
    bool matches(const Cookie &rule, int direction, const CONNECTION_T &connection,
                 const CookieHeader &cookie, const struct tm &expiry) const;
    const Cookie *first_match(const CookieList &list, int direction, const CONNECTION_T &connection,
                              const CookieHeader &cookie, const struct tm &expiry) const;

    const int *enabled, *allowfirst;  // read under the section lock
    CookieList allow, deny;           // guarded by the section lock
};

// The header writer's pass over one Cookie or Set-Cookie line (installed in
// the writer by CookieSection): the value to write, or nothing when the line
// is refused.
std::optional<std::string> cookie_line_filter(const CONNECTION_T &connection, const HEADER &header,
                                              const HTTP_HEADER &line);

// The single instance, created by config().
extern CookieSection *cookie_section;
