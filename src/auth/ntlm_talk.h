// NTLM and Negotiate exchanges with clients. Neither the authentication
// service nor Kerberos is available in this build yet: an exchange never
// proves a user, so such clients always end in a challenge that also offers
// Basic.
#pragma once

struct CONNECTION_T;
class Filebuf;

// Carries one step of the exchange for the request's credentials. On success
// sets `auth_state` to 2 and `auth_user`; otherwise leaves `auth_state`
// below 2 (the caller answers with a challenge). Returns 1 when a user was
// proven, else 0.
int ntlm_communicate(CONNECTION_T *connection, Filebuf *buffer);
