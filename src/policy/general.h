// General settings: the proxy's own host name, process-wide numbers and the
// general rules. The first enabled rule whose profile lists fit a request
// gives that request its time-outs, buffer limits, CONNECT ports and header
// and compression behaviour; without one, fixed defaults apply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/rule_head.h"
#include "config/rulevalues.h"
#include "config/section.h"
#include "util/regexp.h"

struct CONNECTION_T;

// Values every request gets when no general rule fits it.
constexpr int GENERAL_DEFAULT_TIMEOUT = 60;

// One general rule, built from an entry of the "rule" subsection.
class General : public RuleHead {
  public:
    explicit General(const Item &item);

    int ctimeout = 0, timeout = 0, keeptimeout = 0;
    size_t maxdbuffer = 0, maxubuffer = 0;
    int bufferwait = 0;
    PortRangeList cportrange;
    std::shared_ptr<const reg_pattern_t> encodemime;  // null: no MIME type is worth compressing
    bool compressout = false;
    int compressin = 0;  // GENERAL_COMPRESSIN_* position
    bool xforwardedfor = false, via = false;
};

class GeneralSection : public Section {
  public:
    GeneralSection();
    void update() override;

    // Global values. The texts are copies taken under the read lock.
    std::string hostname_get() const;
    std::string tempdir_get() const;
    int linelength_get() const { return atomic_read(linelength); }
    int poolsize_get() const { return atomic_read(poolsize); }
    int pooltimeout_get() const { return atomic_read(pooltimeout); }
    // True when `address` is a downstream proxy whose X-Forwarded-For is
    // believed; an empty list trusts nobody.
    bool trustedproxy_check(const std::string &address) const;
    // The address that stands for the client of this request: the last
    // address of the request's X-Forwarded-For when the connection comes
    // from a trusted proxy and that address is a valid IPv4 address,
    // otherwise the connection's own address.
    std::string client_address(const CONNECTION_T *connection) const;

    // Per-request values from the first fitting rule (defaults without one).
    // The three time-outs are also stored in the connection.
    int ctimeout_get(CONNECTION_T *connection) const;
    int timeout_get(CONNECTION_T *connection) const;
    int keeptimeout_get(CONNECTION_T *connection) const;
    // Largest response (by announced length) / request body that is
    // buffered whole; 0 without a rule.
    size_t maxdbuffer_get(CONNECTION_T *connection) const;
    size_t maxubuffer_get(CONNECTION_T *connection) const;
    // Seconds buffering a response for scanning may last; 0 = no limit.
    int bufferwait_get(CONNECTION_T *connection) const;
    // True when a CONNECT to `port` is allowed: by the rule's port list, or,
    // when no rule gives one, by the default CONNECT ports.
    bool cportrange_check(CONNECTION_T *connection, int port) const;
    // True when the rule has a compressible-MIME pattern matching `mime`.
    bool encodemime_check(CONNECTION_T *connection, const std::string &mime) const;
    int compressout_get(CONNECTION_T *connection) const;
    // Position of the chosen "compressin" option; 0 (disabled) without a rule.
    int compressin_get(CONNECTION_T *connection) const;
    int xforwardedfor_get(CONNECTION_T *connection) const;
    int via_get(CONNECTION_T *connection) const;
    // Stores the rule's connect, keep-alive and read/write time-outs in the
    // connection (60 each without a rule), takes the rule's snapshot
    // (`connection->general`: buffer limits, compression, Via,
    // X-Forwarded-For, compressible MIME types; zeros without a rule) and
    // returns the connect time-out.
    int set_general_properties(CONNECTION_T *connection) const;

  private:
    // The first enabled rule whose profile lists fit the request, or null;
    // the caller holds the read lock.
    const General *find(const CONNECTION_T *connection) const;

    const int *linelength, *poolsize, *pooltimeout;  // read through atomic_read
    std::vector<General> rules;                      // entry order; guarded by the section lock
};

// The single instance, created by config().
extern GeneralSection *general_section;
