// The request pipeline: one request of a client connection from reading its
// header to the moment the answer has been sent or the request refused.
#pragma once

struct CONNECTION_T;

// Serves one request. Returns nothing: every decision is left in the record
// (`keepalive_client`, `req.flags`, the access-log record `log`) for the worker.
void handle_request(CONNECTION_T *connection);

// End-of-request work, run by the worker after handle_request: writes the
// access-log records, releases the upstream socket and resets the request's
// state (`req`) with one assignment.
void request_finish(CONNECTION_T *connection);

// True when the request is addressed to the web interface. An origin-form
// request whose Host names the interface is re-typed as absolute form.
bool isthis_interface_request(CONNECTION_T *connection);
