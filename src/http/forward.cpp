#include "http/forward.h"

#include <strings.h>

#include <random>

#include "config/fields/forward.h"
#include "http/connection_t.h"
#include "log/log.h"
#include "main/settings.h"

ForwardSection *forward_section = nullptr;

namespace {

bool protocol_allowed(const Forward &rule, const HEADER &request) {
    if (request.type == HEADER_CONNECT) return rule.protocols & 0x4;
    if (strcasecmp(request.proto.c_str(), "http") == 0) return rule.protocols & 0x1;
    if (strcasecmp(request.proto.c_str(), "ftp") == 0) return rule.protocols & 0x2;
    return true;
}

}  // namespace

Forward::Forward(const Item &item)
    : RuleHead(item, {.enabled = FORWARD_RULE_ENABLED,
                      .comment = FORWARD_RULE_COMMENT,
                      .ldapprofiles = FORWARD_RULE_LDAPPROFILES,
                      .profiles = FORWARD_RULE_PROFILES}),
      proxy(item.text(FORWARD_RULE_PROXY)),
      username(item.text(FORWARD_RULE_USERNAME)),
      password(item.text(FORWARD_RULE_PASSWORD)),
      domain(item.text(FORWARD_RULE_DOMAIN)),
      port(item.number(FORWARD_RULE_PORT)),
      peertype(item.number(FORWARD_RULE_PEERTYPE)),
      type(item.number(FORWARD_RULE_TYPE)),
      protocols(item.number(FORWARD_RULE_PROTOCOLS)) {}

ForwardSection::ForwardSection() : Section("forward") {
    enabled = &field_get(FORWARD_ENABLED).value;
    SectionWriteLock lock(*this);
    update();
}

void ForwardSection::update() {
    rules.clear();
    if (const Subsection *subsection = subsection_get("rule"))
        for (const Item &item : subsection->items) rules.emplace_back(item);
}

int ForwardSection::forward_do(CONNECTION_T *connection) {
    if (!connection->req.request) return 0;
    // Each choice starts from nothing: the parent, its credentials and the
    // Proxy-Authorization made for it belong to that parent alone, never to
    // the next parent tried or to a direct connection.
    RequestState &state = connection->req;
    state.proxy_host.clear();
    state.proxy_port = 0;
    state.proxy_user.clear();
    state.proxy_password.clear();
    state.proxy_domain.clear();
    state.proxy_authorization.clear();
    const HEADER &request = *connection->req.request;
    SectionReadLock lock(*this);
    if (!*enabled) return 0;
    std::vector<const Forward *> candidates;
    for (const Forward &rule : rules) {
        if (!rule.enabled || (!proxyhost.empty() && rule.proxy == proxyhost)) continue;
        if (!protocol_allowed(rule, request)) continue;
        if (!rule.applies_to(connection->req.ldap_profiles, connection->req.profiles)) continue;
        if (rule.proxy.empty()) break;
        if (rule.type == PROXY_HTTP && (connection->req.flags & FLAG_HTTPS)) continue;
        if (rule.peertype != 0) continue;  // ICP peers need a query round
        candidates.push_back(&rule);
    }
    if (candidates.empty()) return 0;
    // Per thread, not per fiber: drawn from with no wait in between.
    static thread_local std::minstd_rand random(std::random_device{}());
    const Forward &chosen = *candidates[random() % candidates.size()];
    connection->req.proxy_type = chosen.type;
    connection->req.proxy_host = chosen.proxy;
    connection->req.proxy_user = chosen.username;
    connection->req.proxy_password = chosen.password;
    connection->req.proxy_domain = chosen.domain;
    connection->req.proxy_port = chosen.port != -1 ? chosen.port : chosen.type == 3 ? 443 : 3128;
    connection->log.set_peercode(PEERCODE_DEFAULT_PARENT);
    putlog(LOG_FORWARD, "[IP:%s] proxy %s:%d", connection->ip.c_str(),
           connection->req.proxy_host.c_str(), connection->req.proxy_port);
    return 0;
}
