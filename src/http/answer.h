// The one writer of every answer the proxy makes itself (template pages,
// refusals, views, web-interface pages, program templates, built-in pages):
// status, header lines with the Date of this proxy as the origin, the body
// (left out for HEAD) and, when asked, the access-log fields of the answer,
// all in one place.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cache/header_t.h"

struct CONNECTION_T;

enum class AnswerLog {
    None,       // the record is left as it is
    Page,       // this proxy's page: status, size, type, TCP_MISS, DIRECT to itself
    Interface,  // the same, but a 403 of the web interface is TCP_DENIED
};

// What an answer carries besides its status, lines and framing.
enum class AnswerShape {
    Page,   // a body with its type (text/plain when none is given),
            // "Cache-Control: no-cache" and Date
    Bare,   // a header alone, as the redirections have always gone out: no body
            // type, caching rule or Date
    Stage,  // the answer a stage left in the connection's response (a
            // challenge, a refusal, a module's page), written as it stands
            // with `body`'s length; the other fields are not used
};
// Bare and Stage answers are written like every header the proxy sends (the
// cookie filter, a debug log line).

struct OwnAnswer {
    int code = 200;
    std::string content_type{};  // text/plain when empty
    std::string_view body{};
    AnswerShape shape = AnswerShape::Page;
    std::string location{};  // where a redirection points
    // Lines sent before Date: an X-Template name, cookies, Location, framing
    // rules of the web interface.
    std::vector<HTTP_HEADER> lines{};
    std::string last_modified{};
    // How the access-log record is filled; refusals fill theirs from their
    // table afterwards.
    AnswerLog log = AnswerLog::None;
};

// Writes the whole answer to the client in one write and flushes it. True
// when it was handed to the socket, false when the client is gone (the
// connection is then not kept alive).
bool answer_send(CONNECTION_T *connection, OwnAnswer answer);

// Answers the client with a 302 to `location` and an empty body (a bare
// header), logged as this proxy's own answer. A body the client is still
// sending cannot be read as its next request, so the connection then closes.
bool answer_redirect(CONNECTION_T *connection, const std::string &location);

// The access-log fields of an answer this proxy made itself, as `kind` says;
// an empty `content_type` leaves the logged type as it is.
void answer_log(CONNECTION_T *connection, AnswerLog kind, int status, size_t size,
                const std::string &content_type);

// A plain HTML page "<code> <reason>" with `text`, for answers that have no
// template.
void answer_page_send(CONNECTION_T *connection, int code, const std::string &text);
