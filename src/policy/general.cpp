/*
 * Holds the process-wide general settings and the ordered general rules, and answers per-request
 * questions from the first rule that fits. The constructor binds pointers to three global integer
 * fields and builds the rule list under the write lock. update() rebuilds that list in entry order
 * and pushes the line length and pool limits to their users. Each per-request getter takes the
 * read lock, picks a rule through find() and falls back to fixed values when none fits.
 * set_general_properties does this in one pass and copies the results into the connection.
 */
#include "policy/general.h"

#include <arpa/inet.h>

#include "config/fields/general.h"
#include "http/connection_t.h"
#include "net/global_t.h"
#include "net/serverpool.h"
#include "util/html.h"

GeneralSection *general_section = nullptr;

// The shared rule parts (enabled flag, comment and both profile lists) are read by RuleHead from
// the field ids given here.
General::General(const Item &item)
    : RuleHead(item, {.enabled = GENERAL_RULE_ENABLED,
                      .comment = GENERAL_RULE_COMMENT,
                      .ldapprofiles = GENERAL_RULE_LDAPPROFILES,
                      .profiles = GENERAL_RULE_PROFILES}),
      ctimeout(item.number(GENERAL_RULE_CTIMEOUT)),
      timeout(item.number(GENERAL_RULE_TIMEOUT)),
      keeptimeout(item.number(GENERAL_RULE_KEEPTIMEOUT)),
      maxdbuffer(item.file_size(GENERAL_RULE_MAXDBUFFER)),
      maxubuffer(item.file_size(GENERAL_RULE_MAXUBUFFER)),
      bufferwait(item.number(GENERAL_RULE_BUFFERWAIT)),
      cportrange(item.port_ranges(GENERAL_RULE_CPORTRANGE)),
      compressout(item.flag(GENERAL_RULE_COMPRESSOUT)),
      compressin(item.number(GENERAL_RULE_COMPRESSIN)),
      xforwardedfor(item.flag(GENERAL_RULE_XFORWARDEDFOR)),
      via(item.flag(GENERAL_RULE_VIA)) {
    const std::string &mime = item.text(GENERAL_RULE_ENCODEMIME);
    // The pattern is compiled once, without regard to case. Empty text leaves the pointer null,
    // and encodemime_check then returns false.
    if (!mime.empty()) encodemime = reg_compile(mime.c_str(), REG_FLAG_ICASE);
}

GeneralSection::GeneralSection() : Section("general") {
    // These point into the field storage and are later read through atomic_read without the
    // section lock.
    linelength = &field_get(GENERAL_LINELENGTH).value;
    poolsize = &field_get(GENERAL_POOLSIZE).value;
    pooltimeout = &field_get(GENERAL_POOLTIMEOUT).value;
    SectionWriteLock lock(*this);
    update();
}

void GeneralSection::update() {
    // The list is rebuilt from scratch; without a "rule" subsection it stays empty and every
    // request gets the defaults.
    rules.clear();
    if (const Subsection *subsection = subsection_get("rule"))
        for (const Item &item : subsection->items) rules.emplace_back(item);
    // Text shown as HTML and the server pool follow the global values at once.
    string_to_html_set_linelength(*linelength);
    // The pool limits are pushed only once the global state and its server pool exist; during
    // startup they may not.
    if (::global && ::global->serverpool) ::global->serverpool->set_limits(*poolsize, *pooltimeout);
}

std::string GeneralSection::hostname_get() const {
    SectionReadLock lock(*this);
    // The text is copied while the lock is held, so the caller keeps a value that a later update
    // cannot change.
    return field_get(GENERAL_HOSTNAME).text;
}

std::string GeneralSection::tempdir_get() const {
    SectionReadLock lock(*this);
    return field_get(GENERAL_TEMPDIR).text;
}

bool GeneralSection::trustedproxy_check(const std::string &address) const {
    SectionReadLock lock(*this);
    const IpRangeList &trusted = field_get(GENERAL_TRUSTEDPROXIES).ip_ranges;
    // An empty range list would match every address: here it means nobody.
    if (trusted.ranges.empty()) return false;
    try {
        // An address the range list cannot parse throws ConfigError and is treated as not trusted.
        return trusted.has(address);
    } catch (const ConfigError &) {
        return false;
    }
}

std::string GeneralSection::client_address(const CONNECTION_T *connection) const {
    const HEADER *request = connection->req.request.get();
    if (!request || request->x_forwarded_for.empty() || !trustedproxy_check(connection->ip))
        return connection->ip;
    // The trusted proxy appended the address it saw last; earlier entries
    // are only the client's claims.
    const std::string &list = request->x_forwarded_for;
    size_t comma = list.rfind(',');
    std::string last = list.substr(comma == std::string::npos ? 0 : comma + 1);
    size_t start = last.find_first_not_of(" \t");
    size_t end = last.find_last_not_of(" \t");
    if (start == std::string::npos) return connection->ip;
    // `end` is valid here because a non-blank character was found, so `end >= start`.
    last = last.substr(start, end - start + 1);
    struct in_addr parsed;
    if (inet_pton(AF_INET, last.c_str(), &parsed) != 1) return connection->ip;
    return last;
}

// The first fitting rule wins, so entry order decides. The returned pointer points into `rules`
// and stays valid only while the caller holds the lock.
const General *GeneralSection::find(const CONNECTION_T *connection) const {
    for (const General &rule : rules)
        if (rule.applies_to(connection->req.ldap_profiles, connection->req.profiles)) return &rule;
    return nullptr;
}

int GeneralSection::ctimeout_get(CONNECTION_T *connection) const {
    SectionReadLock lock(*this);
    const General *rule = find(connection);
    // Besides returning it, the chosen time-out is stored in the connection; the same holds for
    // the two getters below.
    connection->connect_timeout = rule ? rule->ctimeout : GENERAL_DEFAULT_TIMEOUT;
    return connection->connect_timeout;
}

int GeneralSection::timeout_get(CONNECTION_T *connection) const {
    SectionReadLock lock(*this);
    const General *rule = find(connection);
    connection->timeout = rule ? rule->timeout : GENERAL_DEFAULT_TIMEOUT;
    return connection->timeout;
}

int GeneralSection::keeptimeout_get(CONNECTION_T *connection) const {
    SectionReadLock lock(*this);
    const General *rule = find(connection);
    connection->keepalive_timeout = rule ? rule->keeptimeout : GENERAL_DEFAULT_TIMEOUT;
    return connection->keepalive_timeout;
}

size_t GeneralSection::maxdbuffer_get(CONNECTION_T *connection) const {
    SectionReadLock lock(*this);
    const General *rule = find(connection);
    return rule ? rule->maxdbuffer : 0;
}

size_t GeneralSection::maxubuffer_get(CONNECTION_T *connection) const {
    SectionReadLock lock(*this);
    const General *rule = find(connection);
    return rule ? rule->maxubuffer : 0;
}

int GeneralSection::bufferwait_get(CONNECTION_T *connection) const {
    SectionReadLock lock(*this);
    const General *rule = find(connection);
    return rule ? rule->bufferwait : 0;
}

bool GeneralSection::cportrange_check(CONNECTION_T *connection, int port) const {
    SectionReadLock lock(*this);
    const General *rule = find(connection);
    // A rule whose port list is non-empty decides alone. An empty list, or no rule at all, falls
    // back to the global CONNECT ports.
    if (rule && !rule->cportrange.ranges.empty()) return rule->cportrange.has(port);
    return field_get(GENERAL_CONNECTPORTS).port_ranges.has(port);
}

bool GeneralSection::encodemime_check(CONNECTION_T *connection, const std::string &mime) const {
    SectionReadLock lock(*this);
    const General *rule = find(connection);
    if (!rule || !rule->encodemime) return false;
    // reg_exec returns 0 on a match.
    return reg_exec(rule->encodemime.get(), mime) == 0;
}

int GeneralSection::compressout_get(CONNECTION_T *connection) const {
    SectionReadLock lock(*this);
    const General *rule = find(connection);
    return rule ? rule->compressout : 0;
}

int GeneralSection::compressin_get(CONNECTION_T *connection) const {
    SectionReadLock lock(*this);
    const General *rule = find(connection);
    return rule ? rule->compressin : 0;
}

int GeneralSection::xforwardedfor_get(CONNECTION_T *connection) const {
    SectionReadLock lock(*this);
    const General *rule = find(connection);
    return rule ? rule->xforwardedfor : 0;
}

int GeneralSection::via_get(CONNECTION_T *connection) const {
    SectionReadLock lock(*this);
    const General *rule = find(connection);
    return rule ? rule->via : 0;
}

int GeneralSection::set_general_properties(CONNECTION_T *connection) const {
    SectionReadLock lock(*this);
    // A single lock and a single find give every value from the same rule, even if update() runs
    // between other calls.
    const General *rule = find(connection);
    connection->connect_timeout = rule ? rule->ctimeout : GENERAL_DEFAULT_TIMEOUT;
    connection->keepalive_timeout = rule ? rule->keeptimeout : GENERAL_DEFAULT_TIMEOUT;
    connection->timeout = rule ? rule->timeout : GENERAL_DEFAULT_TIMEOUT;
    GeneralSnapshot &general = connection->general;
    general.from_section = true;
    general.maxdbuffer = rule ? rule->maxdbuffer : 0;
    general.maxubuffer = rule ? rule->maxubuffer : 0;
    general.bufferwait = rule ? rule->bufferwait : 0;
    general.compressout = rule ? rule->compressout : 0;
    general.compressin = rule ? rule->compressin : 0;
    general.xforwardedfor = rule ? rule->xforwardedfor : 0;
    general.via = rule ? rule->via : 0;
    // Copying the shared pointer keeps the compiled pattern alive in the snapshot after update()
    // replaces the rules.
    general.encodemime = rule ? rule->encodemime : nullptr;
    return connection->connect_timeout;
}
