// The DNS blacklist ("dnsbl"): refuses requests to domains listed in a
// domain-based DNS blacklist. The request's registered domain (the host's
// last two labels) is looked up as a name under the blacklist zone; an
// address answer inside the configured ranges means the domain is listed,
// and the request gets a template page (sent with 200, logged as refused
// with 403).
//
// The query goes through the DNS cache and, on a miss, the resolver on the
// offload pool: no section lock is held while it waits, and a resolver that
// fails or does not answer lets the request pass (with a log line).
#pragma once

#include <memory>
#include <string>

#include "config/rulevalues.h"
#include "config/section.h"
#include "http/verdict.h"

struct CONNECTION_T;
class Filebuf;

// The settings one check works on.
struct DnsblRules {
    bool active = false;  // `enabled` is exactly 1, and a zone and answers are set
    std::string template_name;
    std::string zone;  // without a trailing dot
    IpRangeList answers;
};

class DnsblSection : public Section {
  public:
    // Reads the schema and registers dnsbl_reqcheck (STAGE_REQCHECK).
    DnsblSection();
    void update() override;

    // Answered when the request was refused and its page sent, Continue when
    // it may go on (not listed, not checked, or the lookup failed).
    Verdict check_and_block(CONNECTION_T *connection);

  private:
    std::shared_ptr<const DnsblRules> rules_get() const;

    std::shared_ptr<const DnsblRules> rules;  // replaced by update(); guarded by the section lock
};

// The name looked up for `host` under `zone`: the host's last two labels
// (the whole host when it has fewer), one trailing dot of the host removed,
// lower-cased; empty for an IP-address host, which is never looked up.
std::string dnsbl_query_name(const std::string &host, const std::string &zone);

// Stage-0 step: Continue for requests to the web interface, else
// check_and_block's verdict (Answered: refused, the page has been sent).
Verdict dnsbl_reqcheck(CONNECTION_T *connection, Filebuf *buffer);

// The single instance, created by config().
extern DnsblSection *dnsbl_section;
