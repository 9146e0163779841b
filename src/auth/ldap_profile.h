// Directory (LDAP) users: the DN cache that gives a user's DN and directory
// profiles, and password verification against the directory. The directory
// is not configured in this build yet: every call answers as a disabled
// directory does, so the callers' choices (PAM versus the directory) already
// behave as they will with the directory switched off.
#pragma once

#include <string>

struct CONNECTION_T;

// Fills the connection's `ldap_dn` and `ldap_profiles` for `user` from the
// DN cache. A disabled directory leaves both empty.
void set_connection_dn(const std::string &user, CONNECTION_T *connection);

// Verifies the password with a bind as the user's DN. Returns 1 when the
// directory accepted it, 0 when it refused it, -1 when no verification was
// performed (directory disabled or unreachable).
int auth_ldap(const std::string &user, const std::string &password, CONNECTION_T *connection);
