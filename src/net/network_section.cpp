/*
 * Turns the "network" configuration section into two rule lists, listen entries and interface
 * entries, which update rebuilds under the section write lock. check opens a listener for each
 * usable listen entry through net_listen. interface_select reads the interface list under the read
 * lock to pick an outbound source address.
 */
#include "net/network_section.h"

#include <arpa/inet.h>

#include "config/fields/network.h"
#include "log/log.h"
#include "net/network.h"

NetworkSection *network_section = nullptr;

Listen::Listen(const Item &item)
    : RuleHead(item, {.enabled = NETWORK_LISTEN_ENABLED, .comment = NETWORK_LISTEN_COMMENT}),
      port(item.number(NETWORK_LISTEN_PORT)),
      address(item.text(NETWORK_LISTEN_ADDRESS)) {}

Interface::Interface(const Item &item)
    : RuleHead(item, {.enabled = NETWORK_INTERFACE_ENABLED,
                      .comment = NETWORK_INTERFACE_COMMENT,
                      .ldapprofiles = NETWORK_INTERFACE_LDAPPROFILES,
                      .profiles = NETWORK_INTERFACE_PROFILES}),
      address(item.text(NETWORK_INTERFACE_ADDRESS)) {}

NetworkSection::NetworkSection() : Section("network") {
    // update expects the write lock to be held, so the constructor takes it before the first
    // build.
    SectionWriteLock lock(*this);
    update();
}

void NetworkSection::update() {
    // Both lists are emptied first, so a missing subsection leaves its list empty.
    listens.clear();
    interfaces.clear();
    if (const Subsection *subsection = subsection_get("listen"))
        for (const Item &item : subsection->items) listens.emplace_back(item);
    if (const Subsection *subsection = subsection_get("interface"))
        for (const Item &item : subsection->items) interfaces.emplace_back(item);
}

int NetworkSection::check() {
    SectionReadLock lock(*this);
    int opened = 0;
    for (const Listen &entry : listens) {
        if (!entry.enabled || entry.port == -1) continue;
        if (net_listen(entry.port, entry.address) != -1) opened++;
    }
    return opened;
}

in_addr_t NetworkSection::interface_select(const StringList &ldap_profiles,
                                           const StringList &profiles) {
    SectionReadLock lock(*this);
    for (const Interface &entry : interfaces) {
        if (!entry.applies_to(ldap_profiles, profiles)) continue;
        putlog(LOG_NETWORK, "binding outgoing connection to %s", entry.address.c_str());
        struct in_addr address;
        // The first entry that applies decides: an address that is not IPv4 yields 0 without
        // trying later entries.
        if (inet_pton(AF_INET, entry.address.c_str(), &address) != 1) {
            putlog(LOG_ERRORS | LOG_NETWORK, "interface address %s is not an IPv4 address",
                   entry.address.c_str());
            return 0;
        }
        return address.s_addr;
    }
    return 0;
}
