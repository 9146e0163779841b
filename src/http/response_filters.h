// Checks of a response that the exchange with the origin (http/protocol.cpp)
// runs at fixed steps, by sections of the policy floor: declared here,
// defined with those sections (policy/mimefilter.cpp, policy/keywords.cpp).
// Without a section they pass and do nothing.
#pragma once

struct CONNECTION_T;

// The MIME filter, once the response header is known and before any body
// byte is sent; with the "mime" URL command, the page naming the rule that
// would decide. Returns 1 when the response may go on to the client; 0 when
// a page replaced it (the refusal page, its access-log record filled, or the
// command's page). The body is then left unread.
int mime_filter_response(CONNECTION_T *connection);
// Notes that the response will not be scored for keywords because `why`
// (its body is streamed, not buffered); logged only when keyword scoring
// would have wanted the body.
void keyword_unscored(CONNECTION_T *connection, const char *why);
