// The proxy's own authentication towards an upstream proxy that answered
// 407: Basic, or a three-message NTLM exchange (libntlm) on the same
// kept-alive upstream connection, with the forwarding rule's user, password
// and domain.
#pragma once

#include <string>

struct CONNECTION_T;
struct HEADER;

// After an upstream 407 (in connection->req.response) to the request header
// `sent` (the client's request, or the CONNECT made for a tunnel parent):
// reads the 407's body and sends `sent` again with credentials. Returns 1
// when it was sent again (the caller sends a body, when there is one, and
// reads the new answer), 0 when no credentials fit the challenge.
int proxy_authenticate(CONNECTION_T *connection, HEADER &sent);
// The same for the client's request.
int proxy_authenticate(CONNECTION_T *connection);

// "Basic <base64 of user:password>".
std::string basic_credentials(const std::string &user, const std::string &password);
