// Connection records: made for an accepted client, freed with their private
// pooled upstream sockets.
#pragma once

#include "http/connection_t.h"
#include "net/network.h"

// Accepts one waiting client on `listener`; null when none is waiting (or
// after a failure, which is logged).
CONNECTION_T *net_accept_on(const ListenerSocket &listener);
// Waits up to `seconds` (-1: no limit) for a new client on any listener.
// Returns a new connection record (owning its client socket) or null.
CONNECTION_T *net_accept(int seconds);

CONNECTION_T *connection_new();
// Releases the record and its private pooled upstream sockets; does not
// touch `client`, `server`, `request` or `response`.
void connection_free(CONNECTION_T *connection);
// Destroys the client socket and the record (null is counted only).
void net_close(CONNECTION_T *connection);
