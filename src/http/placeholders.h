// Interfaces of modules that are not built yet, with the behaviour of an
// empty, unconfigured section: allow, no-op, miss, direct. Each entry names
// the module that replaces it; remove an entry when that module arrives and
// call the module from the request path instead.
#pragma once

#include <string>
#include <vector>

#include "http/header_t.h"
#include "http/protocol.h"

struct CONNECTION_T;

// Access control (access section): permissions when no access rule matches:
// proxying in absolute form, origin form with the host from Host, and
// CONNECT; no web interface, bypass or URL commands.
constexpr int ACCESS_DEFAULT_FLAGS = 0x2 | 0x4 | 0x8 | 0x10;

// Authentication and request modification: the access permissions above, then
// the authentication and request-modification stages. Returns 1 when a stage
// answered the request itself (the answer has been sent), else 0.
int process_request(CONNECTION_T *connection);

// A plain page with `code` for refusals that have no template.
void builtin_page_send(CONNECTION_T *connection, int code, const std::string &text);
