// The "network" configuration section: the listening ports opened at start
// and the local addresses chosen for outgoing connections by profile.
#pragma once

#include <netinet/in.h>

#include <string>
#include <vector>

#include "config/rule_head.h"
#include "config/rulevalues.h"
#include "config/section.h"

// One entry of the "listen" subsection.
// Listeners choose no requests: their profile lists stay empty.
struct Listen : RuleHead {
    explicit Listen(const Item &item);
    int port = -1;        // -1: entry ignored
    std::string address;  // empty: every address
};

// One entry of the "interface" subsection.
struct Interface : RuleHead {
    explicit Interface(const Item &item);
    std::string address;
};

class NetworkSection : public Section {
  public:
    NetworkSection();
    // Rebuilds the two rule lists from the entries (write lock held).
    void update() override;
    // Opens a listener for every enabled listen entry whose port is not -1.
    // Returns the number opened. Listeners are opened once, at start.
    int check();
    // Local address (network byte order) for an outgoing connection of a
    // request with these profile lists: the first enabled interface entry
    // whose profile lists match; 0 (any address) when none does.
    in_addr_t interface_select(const StringList &ldap_profiles, const StringList &profiles);

  private:
    std::vector<Listen> listens;        // guarded by the section lock
    std::vector<Interface> interfaces;  // guarded by the section lock
};

extern NetworkSection *network_section;
