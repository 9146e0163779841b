#include "policy/general.h"

#include <arpa/inet.h>

#include "config/fields/general.h"
#include "http/connection_t.h"
#include "main/global_t.h"
#include "net/serverpool.h"
#include "util/misc.h"

GeneralSection *general_section = nullptr;

General::General(const Item &item) {
    enabled = item.field_get(GENERAL_RULE_ENABLED).value != 0;
    ldapprofiles = item.field_get(GENERAL_RULE_LDAPPROFILES).list;
    profiles = item.field_get(GENERAL_RULE_PROFILES).list;
    ctimeout = item.field_get(GENERAL_RULE_CTIMEOUT).value;
    timeout = item.field_get(GENERAL_RULE_TIMEOUT).value;
    keeptimeout = item.field_get(GENERAL_RULE_KEEPTIMEOUT).value;
    maxdbuffer = item.field_get(GENERAL_RULE_MAXDBUFFER).uvalue;
    maxubuffer = item.field_get(GENERAL_RULE_MAXUBUFFER).uvalue;
    bufferwait = item.field_get(GENERAL_RULE_BUFFERWAIT).value;
    cportrange = item.field_get(GENERAL_RULE_CPORTRANGE).port_ranges;
    const std::string &mime = item.field_get(GENERAL_RULE_ENCODEMIME).text;
    if (!mime.empty()) encodemime = reg_compile(mime.c_str(), REG_FLAG_ICASE);
    compressout = item.field_get(GENERAL_RULE_COMPRESSOUT).value != 0;
    compressin = item.field_get(GENERAL_RULE_COMPRESSIN).value;
    xforwardedfor = item.field_get(GENERAL_RULE_XFORWARDEDFOR).value != 0;
    via = item.field_get(GENERAL_RULE_VIA).value != 0;
}

GeneralSection::GeneralSection() : Section("general") {
    linelength = &field_get(GENERAL_LINELENGTH).value;
    poolsize = &field_get(GENERAL_POOLSIZE).value;
    pooltimeout = &field_get(GENERAL_POOLTIMEOUT).value;
    SectionWriteLock lock(*this);
    update();
}

void GeneralSection::update() {
    rules.clear();
    if (const Subsection *subsection = subsection_get("rule"))
        for (const Item &item : subsection->items) rules.emplace_back(item);
    // Text shown as HTML and the server pool follow the global values at once.
    string_to_html_set_linelength(*linelength);
    if (::global && ::global->serverpool) ::global->serverpool->set_limits(*poolsize, *pooltimeout);
}

std::string GeneralSection::hostname_get() const {
    SectionReadLock lock(*this);
    return field_get(GENERAL_HOSTNAME).text;
}

std::string GeneralSection::tempdir_get() const {
    SectionReadLock lock(*this);
    return field_get(GENERAL_TEMPDIR).text;
}

int GeneralSection::trustedproxy_check(const std::string &address) const {
    SectionReadLock lock(*this);
    const IpRangeList &trusted = field_get(GENERAL_TRUSTEDPROXIES).ip_ranges;
    // An empty range list would match every address: here it means nobody.
    if (trusted.ranges.empty()) return 0;
    try {
        return trusted.has(address);
    } catch (const ConfigError &) {
        return 0;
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
    last = last.substr(start, end - start + 1);
    struct in_addr parsed;
    if (inet_pton(AF_INET, last.c_str(), &parsed) != 1) return connection->ip;
    return last;
}

const General *GeneralSection::find(const CONNECTION_T *connection) const {
    for (const General &rule : rules) {
        if (!rule.enabled) continue;
        if (!profile_find(connection->req.ldap_profiles, rule.ldapprofiles)) continue;
        if (!profile_find(connection->req.profiles, rule.profiles)) continue;
        return &rule;
    }
    return nullptr;
}

int GeneralSection::ctimeout_get(CONNECTION_T *connection) const {
    SectionReadLock lock(*this);
    const General *rule = find(connection);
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

int GeneralSection::cportrange_check(CONNECTION_T *connection, int port) const {
    SectionReadLock lock(*this);
    const General *rule = find(connection);
    if (rule && !rule->cportrange.ranges.empty()) return rule->cportrange.has(port);
    return field_get(GENERAL_CONNECTPORTS).port_ranges.has(port);
}

int GeneralSection::encodemime_check(CONNECTION_T *connection, const std::string &mime) const {
    SectionReadLock lock(*this);
    const General *rule = find(connection);
    if (!rule || !rule->encodemime) return 0;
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
    general.encodemime = rule ? rule->encodemime : nullptr;
    return connection->connect_timeout;
}
