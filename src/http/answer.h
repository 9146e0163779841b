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

struct OwnAnswer {
    int code = 200;
    std::string content_type{};  // text/plain when empty
    std::string_view body{};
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

// The access-log fields of an answer this proxy made itself, as `kind` says.
void answer_log(CONNECTION_T *connection, AnswerLog kind, int status, size_t size,
                const std::string &content_type);

// A plain HTML page "<code> <reason>" with `text`, for answers that have no
// template.
void answer_page_send(CONNECTION_T *connection, int code, const std::string &text);
