// CONNECT tunnels: once the request pipeline has admitted a CONNECT request
// and connection set-up has produced the upstream socket (to the target
// directly, through SOCKS, through a parent proxy used by CONNECT, or to an
// HTTP parent proxy), the client and the upstream are joined by a blind
// two-way byte relay. Through an HTTP parent the CONNECT request itself is
// forwarded first, and a refusal of the parent is passed to the client.
//
// A tunnel is the last request of a client connection: both keep-alive
// decisions are cleared, so the worker closes both sockets afterwards.
#pragma once

#include <sys/types.h>

#include <cstddef>

struct CONNECTION_T;

// Serves an admitted CONNECT request whose `server` socket is connected:
// forwards the request to an HTTP parent (proxy_type 0) and reads its answer,
// tells the client "200 Connection Established", relays bytes until the
// tunnel ends and records status 200 and the bytes of both directions in the
// access-log record. A parent's refusal (any answer other than 2xx) is
// relayed to the client as that answer; no answer sends "noconnect" and is
// logged with status 503. Returns 0.
int protocol_connect(CONNECTION_T *connection);

// Relays bytes between `client` and `server` of the connection, bytes already
// held in either socket's input buffer first. A side that ends its stream
// (half-close) has that passed on to the other side while the other direction
// keeps flowing; the relay ends when both directions have ended, when either
// side fails or resets, or once `limit` bytes have passed (-1 = no limit).
// An idle tunnel has no time limit: TCP keep-alive finds a dead peer.
// Returns the bytes relayed in both directions together.
size_t net_proxy(CONNECTION_T *connection, ssize_t limit);

// Passes a parent proxy's refusal of a CONNECT request (in `response`) to the
// client: the header without Proxy-Authenticate (the client's credentials are
// not the ones the parent wants) and a body of announced length, read from
// `server` (without a server socket the answer goes out without its body:
// a parent used through CONNECT whose socket was dropped). Fills the
// access-log record with the parent's status and the body bytes and clears
// `keepalive_client`. Returns the body bytes sent.
size_t tunnel_refusal_relay(CONNECTION_T *connection);
