#include "http/answer.h"

#include <memory>

#include "http/connection_t.h"
#include "http/http_header.h"
#include "log/log.h"
#include "log/logentry.h"
#include "net/socket.h"
#include "util/clock.h"
#include "util/html.h"
#include "util/status.h"
#include "util/times.h"

namespace {

// The header of an answer this proxy makes from scratch.
std::unique_ptr<HEADER> own_header(OwnAnswer &answer) {
    std::unique_ptr<HEADER> header = header_new();
    header->type = HEADER_RESPONSE;
    header->version = 2;
    header->code = answer.code;
    header->content_length = answer.body.size();
    header->header_flags |= HEADER_CONTENT_LENGTH;
    header->content_type = answer.content_type;
    header->location = answer.location;
    header->last_modified = answer.last_modified;
    header->lines = std::move(answer.lines);
    if (answer.shape == AnswerShape::Page) {
        header->cache_control = "no-cache";
        // The proxy is the origin of its own pages, which carry their date.
        header->lines.push_back({1, "Date", gmt_format(clock_now())});
    }
    return header;
}

// How a page is written: its lines as they are (the web interface's session
// cookie is the proxy's own, not the cookie filter's).
HeaderWriteContext page_context(const CONNECTION_T *connection) {
    HeaderWriteContext context;
    context.keepalive_client = connection->keepalive_client;
    context.keepalive_server = connection->keepalive_server;
    context.client_request_type =
        connection->req.request ? connection->req.request->type : static_cast<int>(HEADER_ABSOLUTE);
    return context;
}

// Writes `header` and `body` (left out for HEAD) to the client in one write
// and flushes it. A page is written as a page; any other answer like every
// header the proxy sends, logged at debug level.
bool answer_write(CONNECTION_T *connection, HEADER &header, std::string_view body, bool page) {
    HeaderWriteContext context = page ? page_context(connection) : header_write_context(connection);
    std::string text = header_build(header, HEADER_TO_CLIENT, context);
    connection->keepalive_client = context.keepalive_client;
    if (!page && putlog_wanted(LOG_DEBUGGING | LOG_HEADERFILTER))
        putlog(LOG_DEBUGGING | LOG_HEADERFILTER, "to %s:\n%s", connection->ip.c_str(),
               header_log_text(text).c_str());
    if (!(connection->req.flags & FLAG_HEAD)) text.append(body);
    if (connection->client->Write(text.data(), static_cast<ssize_t>(text.size())) < 0) {
        connection->req.flags |= FLAG_CLIENT_GONE;
        connection->keepalive_client = 0;
        return false;
    }
    connection->client->Flush();
    return true;
}

// The answer a stage left in the response, framed by the length of `body`.
// Its record keeps the status and reason the stage gave; a page adds its
// type and size (none for HEAD), as every own answer logs them whether or
// not the client is still there to read them.
bool stage_answer_send(CONNECTION_T *connection, std::string_view body) {
    HEADER &header = *connection->req.response;
    header.content_length = body.size();
    header.header_flags |= HEADER_CONTENT_LENGTH;
    header.chunked = 0;
    if (!body.empty()) {
        if (!(connection->req.flags & FLAG_HEAD)) connection->log.size = body.size();
        if (!header.content_type.empty()) connection->log.mime = header.content_type;
    }
    if ((connection->req.flags & FLAG_CLIENT_GONE) || !connection->client) return false;
    return answer_write(connection, header, body, false);
}

}  // namespace

bool answer_send(CONNECTION_T *connection, OwnAnswer answer) {
    if (answer.shape == AnswerShape::Stage) return stage_answer_send(connection, answer.body);
    const bool page = answer.shape == AnswerShape::Page;
    if (page && answer.content_type.empty()) answer.content_type = "text/plain";
    answer_log(connection, answer.log, answer.code, answer.body.size(), answer.content_type);
    if ((connection->req.flags & FLAG_CLIENT_GONE) || !connection->client) return false;
    // The header stands as the response while it is written.
    std::unique_ptr<HEADER> header = own_header(answer);
    connection->req.response.swap(header);
    bool sent = answer_write(connection, *connection->req.response, answer.body, page);
    connection->req.response.swap(header);
    return sent;
}

bool answer_redirect(CONNECTION_T *connection, const std::string &location) {
    if (connection->req.request->header_flags & HEADER_BODY_UNREAD)
        connection->keepalive_client = 0;
    return answer_send(
        connection,
        {.code = 302, .shape = AnswerShape::Bare, .location = location, .log = AnswerLog::Page});
}

void answer_log(CONNECTION_T *connection, AnswerLog kind, int status, size_t size,
                const std::string &content_type) {
    if (kind == AnswerLog::None) return;
    LogEntry &log = connection->log;
    bool denied = kind == AnswerLog::Interface && status == 403;
    log.set_cachecode(denied ? CACHECODE_TCP_DENIED : CACHECODE_TCP_MISS);
    log.set_peercode(PEERCODE_DIRECT);
    log.peer = LOG_PEER_SELF;
    log.status = status;
    log.size = size;
    if (!content_type.empty()) log.mime = content_type;
}

void answer_page_send(CONNECTION_T *connection, int code, const std::string &text) {
    std::string title = string_to_html(std::to_string(code) + " " + code_to_error(code), 0);
    std::string body = "<html><head><title>" + title + "</title></head><body><h1>" + title +
                       "</h1><p>" + string_to_html(text, 0) + "</p></body></html>\n";
    answer_send(connection, {.code = code, .content_type = "text/html", .body = body});
}
