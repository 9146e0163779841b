/*
 * Refuses requests whose host's registered domain is listed in a DNS blacklist zone. update()
 * builds a fresh, immutable DnsblRules from the schema fields and swaps it in under the write
 * lock. check_and_block copies the shared pointer under the read lock, so an update cannot change
 * the rules in the middle of a check, and the DNS lookup runs with no lock held. dnsbl_reqcheck,
 * registered by the constructor, skips web-interface requests and passes the rest to
 * check_and_block. A failed lookup, a no-such-name answer or an address outside the configured
 * ranges each lets the request continue.
 */
#include "policy/dnsbl.h"

#include <arpa/inet.h>

#include "cache/header_t.h"
#include "config/fields/dnsbl.h"
#include "http/connection_t.h"
#include "http/processors.h"
#include "http/refusal.h"
#include "log/log.h"
#include "log/logentry.h"
#include "net/network.h"
#include "policy/blacklist_table.h"
#include "util/interface_host.h"

DnsblSection *dnsbl_section = nullptr;

DnsblSection::DnsblSection() : Section("dnsbl") {
    {
        // The rules are built under the write lock before the step is registered, so the first
        // request checked already finds a rule set.
        SectionWriteLock lock(*this);
        update();
    }
    processors.Add(stage_function<dnsbl_reqcheck>, STAGE_REQCHECK);
}

void DnsblSection::update() {
    auto next = std::make_shared<DnsblRules>();
    next->template_name = field_get(DNSBL_TEMPLATE).text;
    next->zone = field_get(DNSBL_ZONE).text;
    // Only one trailing dot is stripped, so the query name joined with "." does not end in a
    // doubled dot; "bl.example.org." becomes "bl.example.org".
    if (!next->zone.empty() && next->zone.back() == '.') next->zone.pop_back();
    next->answers = field_get(DNSBL_ANSWERS).ip_ranges;
    // An inactive rule set makes check_and_block return Continue before any lookup.
    next->active =
        field_get(DNSBL_ENABLED).value == 1 && !next->zone.empty() && !next->answers.ranges.empty();
    // Checks still holding the previous shared pointer keep that rule set alive until they finish.
    rules = std::move(next);
}

std::shared_ptr<const DnsblRules> DnsblSection::rules_get() const {
    SectionReadLock lock(*this);
    return rules;
}

std::string dnsbl_query_name(const std::string &host, const std::string &zone) {
    std::string name = blacklist_name(host);
    struct in_addr address;
    // IP-address hosts are never looked up: a ':' or leading '[' marks IPv6, and a successful
    // inet_pton marks dotted IPv4.
    if (name.empty() || name.find(':') != std::string::npos || name.front() == '[' ||
        inet_pton(AF_INET, name.c_str(), &address) == 1)
        return {};
    size_t last = name.rfind('.');
    if (last != std::string::npos && last > 0) {
        size_t second = name.rfind('.', last - 1);
        if (second != std::string::npos) name.erase(0, second + 1);
    }
    return name + "." + zone;
}

Verdict DnsblSection::check_and_block(CONNECTION_T *connection) {
    if (connection->req.bypass & BYPASS_DNSBL) return Verdict::Continue;
    const HEADER *request = connection->req.request.get();
    if (!request || request->host.empty()) return Verdict::Continue;
    std::shared_ptr<const DnsblRules> current = rules_get();
    if (!current->active) return Verdict::Continue;
    std::string name = dnsbl_query_name(request->host, current->zone);
    if (name.empty()) return Verdict::Continue;

    // No lock is held: the resolver may take its whole time-out.
    DnsAnswer answer = net_dns_lookup(name);
    if (answer.outcome == DnsOutcome::Failed) {
        putlog(LOG_DNSBL | LOG_WARNINGS, "[IP:%s] lookup of %s failed (%s): %s passes unchecked",
               connection->ip.c_str(), name.c_str(), answer.reason.c_str(), request->host.c_str());
        return Verdict::Continue;
    }
    if (answer.outcome == DnsOutcome::NoName) {
        putlog(LOG_DNSBL | LOG_DEBUGGING, "%s is not listed (%s)", name.c_str(),
               answer.reason.c_str());
        return Verdict::Continue;
    }
    char address[INET_ADDRSTRLEN] = "";
    // The answer is turned into text because the range list is tested with an address string.
    inet_ntop(AF_INET, &answer.address, address, sizeof(address));
    bool listed = false;
    try {
        listed = current->answers.has(address);
    } catch (const ConfigError &) {
        // An answer that is no address counts as not listed.
    }
    if (!listed) {
        // Some resolvers answer unknown names with an address of their own.
        putlog(LOG_DNSBL, "[IP:%s] %s answered %s, which is no listing: %s passes",
               connection->ip.c_str(), name.c_str(), address, request->host.c_str());
        return Verdict::Continue;
    }

    // The listed address is exposed to the refusal template as DNSBL_IP.
    connection->req.variables["DNSBL_IP"] = address;
    // An empty template name falls back to "blocked".
    refuse(connection, Refusal::DnsBlacklist,
           current->template_name.empty() ? "blocked" : current->template_name);
    connection->log.reason = address;
    putlog(LOG_DNSBL, "domain %s is blacklisted", request->host.c_str());
    return Verdict::Answered;
}

Verdict dnsbl_reqcheck(CONNECTION_T *connection, Filebuf *) {
    // Until config() creates the section, every request passes.
    if (!dnsbl_section) return Verdict::Continue;
    const HEADER *request = connection->req.request.get();
    if (request && request->host == INTERFACE_HOSTNAME) return Verdict::Continue;
    return dnsbl_section->check_and_block(connection);
}
