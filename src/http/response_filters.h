// Checks of a request or response that the pipeline (main/request.cpp) and
// the exchange with the origin (http/protocol.cpp) run at fixed steps, by
// sections of the policy floor: declared here, defined with those sections
// (policy/mimefilter.cpp, policy/keywords.cpp, policy/redirect.cpp) and
// called through the hook table of http/policy_hooks.h. Without a section
// they pass and do nothing.
#pragma once

#include "cache/header_t.h"
#include "http/verdict.h"

struct CONNECTION_T;

// The redirect rules on the request URL (Direction::REQUEST) or on the
// Location of a redirection response (RESPONSE). Answered when the client
// has been answered (a 302, or a refusal of the new URL) and the request is
// finished; Continue when it goes on, possibly re-addressed or with a new
// Location (always so for a response).
Verdict redirect_do(CONNECTION_T *connection, Direction place);

// The MIME filter, once the response header is known and before any body
// byte is sent; with the "mime" URL command, the page naming the rule that
// would decide. Continue when the response may go on to the client;
// Answered when a page replaced it (the refusal page, its access-log record
// filled, or the command's page). The body is then left unread.
Verdict mime_filter_response(CONNECTION_T *connection);
// Notes that the response will not be scored for keywords because `why`
// (its body is streamed, not buffered); logged only when keyword scoring
// would have wanted the body.
void keyword_unscored(CONNECTION_T *connection, const char *why);
