// The proxy's own authentication towards an upstream proxy that answered
// 407: Basic, or a three-message NTLM exchange (libntlm) on one kept-alive
// upstream connection (the 407's, or a new one when the parent goes quiet
// after it), with the forwarding rule's user, password and domain.
#pragma once

#include <string>

struct CONNECTION_T;
struct HEADER;

// Opens a new connection to the parent in place of the connection's upstream
// socket (protocol_reconnect); a negative result when it cannot.
using ParentReconnect = int (*)(CONNECTION_T *connection);

// After an upstream 407 (in connection->req.response) to the request header
// `sent` (the client's request, or the CONNECT made for a tunnel parent):
// reads the 407's body and sends `sent` again with credentials. Returns 1
// when it was sent again (the caller sends a body, when there is one, and
// reads the new answer), 0 when no credentials fit the challenge. With
// `reconnect` (plain requests) an NTLM negotiation the parent does not
// answer within a second on the connection of its 407 is made again on a
// new connection.
int proxy_authenticate(CONNECTION_T *connection, HEADER &sent, ParentReconnect reconnect = nullptr);
// The same for the client's request.
int proxy_authenticate(CONNECTION_T *connection, ParentReconnect reconnect = nullptr);

// "Basic <base64 of user:password>".
std::string basic_credentials(const std::string &user, const std::string &password);
