#include "net/network_section.h"

#include <arpa/inet.h>

#include "config/fields/network.h"
#include "http/connection_t.h"
#include "log/log.h"
#include "net/network.h"

NetworkSection *network_section = nullptr;

NetworkSection::NetworkSection() : Section("network") {
    SectionWriteLock lock(*this);
    update();
}

void NetworkSection::update() {
    listens.clear();
    interfaces.clear();
    if (const Subsection *subsection = subsection_get("listen")) {
        for (const Item &item : subsection->items) {
            Listen entry;
            entry.enabled = item.field_get(NETWORK_LISTEN_ENABLED).value != 0;
            entry.comment = item.field_get(NETWORK_LISTEN_COMMENT).text;
            entry.port = item.field_get(NETWORK_LISTEN_PORT).value;
            entry.address = item.field_get(NETWORK_LISTEN_ADDRESS).text;
            listens.push_back(std::move(entry));
        }
    }
    if (const Subsection *subsection = subsection_get("interface")) {
        for (const Item &item : subsection->items) {
            Interface entry;
            entry.enabled = item.field_get(NETWORK_INTERFACE_ENABLED).value != 0;
            entry.comment = item.field_get(NETWORK_INTERFACE_COMMENT).text;
            entry.ldapprofiles = item.field_get(NETWORK_INTERFACE_LDAPPROFILES).list;
            entry.profiles = item.field_get(NETWORK_INTERFACE_PROFILES).list;
            entry.address = item.field_get(NETWORK_INTERFACE_ADDRESS).text;
            interfaces.push_back(std::move(entry));
        }
    }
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

in_addr_t NetworkSection::interface_select(const CONNECTION_T *connection) {
    SectionReadLock lock(*this);
    for (const Interface &entry : interfaces) {
        if (!entry.enabled || !profile_find(connection->req.ldap_profiles, entry.ldapprofiles) ||
            !profile_find(connection->req.profiles, entry.profiles))
            continue;
        putlog(LOG_NETWORK, "binding outgoing connection to %s", entry.address.c_str());
        struct in_addr address;
        if (inet_pton(AF_INET, entry.address.c_str(), &address) != 1) {
            putlog(LOG_ERRORS | LOG_NETWORK, "interface address %s is not an IPv4 address",
                   entry.address.c_str());
            return 0;
        }
        return address.s_addr;
    }
    return 0;
}
