// Upstream forwarding: the "forward" section's rules choose, per request, an
// upstream proxy (HTTP parent, SOCKS4, SOCKS5, or an HTTP parent used through
// CONNECT) and its credentials. Requests no rule takes go direct.
//
// This is the selection by rule only; ICP queries and CARP hashing are not
// built yet (ICP peers and CARP settings are passed over).
#pragma once

#include <string>
#include <vector>

#include "config/rule_head.h"
#include "config/rulevalues.h"
#include "config/section.h"

struct CONNECTION_T;

// One forwarding rule.
struct Forward : RuleHead {
    explicit Forward(const Item &item);
    std::string proxy;  // empty: the request goes direct
    std::string username, password, domain;
    int port = -1;  // -1: 443 for type 3, else 3128
    int peertype = 0;
    int type = 0;       // becomes the connection's proxy_type
    int protocols = 0;  // 0x1 http, 0x2 ftp, 0x4 CONNECT
};

class ForwardSection : public Section {
  public:
    ForwardSection();
    void update() override;
    // Chooses the upstream of the request: sets proxy_type, proxy_host,
    // proxy_port and the credentials, or leaves proxy_type direct. Returns 0.
    int forward_do(CONNECTION_T *connection);

  private:
    const int *enabled = nullptr;
    std::vector<Forward> rules;  // guarded by the section lock
};

extern ForwardSection *forward_section;
