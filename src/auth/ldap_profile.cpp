#include "auth/ldap_profile.h"

#include "http/connection_t.h"

void set_connection_dn(const std::string &, CONNECTION_T *connection) {
    connection->ldap_dn.clear();
    connection->req.ldap_profiles.clear();
}

int auth_ldap(const std::string &, const std::string &, CONNECTION_T *) {
    return -1;
}
