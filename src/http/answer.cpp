#include "http/answer.h"

#include <memory>

#include "http/connection_t.h"
#include "http/http_header.h"
#include "log/logentry.h"
#include "net/socket.h"
#include "util/clock.h"
#include "util/html.h"
#include "util/status.h"
#include "util/times.h"

bool answer_send(CONNECTION_T *connection, OwnAnswer answer) {
    if (answer.content_type.empty()) answer.content_type = "text/plain";
    answer_log(connection, answer.log, answer.code, answer.body.size(), answer.content_type);
    if ((connection->req.flags & FLAG_CLIENT_GONE) || !connection->client) return false;
    std::unique_ptr<HEADER> header = header_new();
    header->type = HEADER_RESPONSE;
    header->version = 2;
    header->code = answer.code;
    header->content_length = answer.body.size();
    header->header_flags |= HEADER_CONTENT_LENGTH;
    header->content_type = answer.content_type;
    header->cache_control = "no-cache";
    header->last_modified = answer.last_modified;
    header->lines = std::move(answer.lines);
    // The proxy is the origin of its own answers, which carry their date.
    header->lines.push_back({1, "Date", gmt_format(clock_now())});

    // The header stands as the response while it is written: the writer
    // decides keep-alive from it. Header and body leave in one write.
    connection->req.response.swap(header);
    HeaderWriteContext context;
    context.keepalive_client = connection->keepalive_client;
    context.keepalive_server = connection->keepalive_server;
    context.client_request_type =
        connection->req.request ? connection->req.request->type : static_cast<int>(HEADER_ABSOLUTE);
    std::string text = header_build(*connection->req.response, HEADER_TO_CLIENT, context);
    connection->keepalive_client = context.keepalive_client;
    connection->req.response.swap(header);
    if (!(connection->req.flags & FLAG_HEAD)) text.append(answer.body);
    if (connection->client->Write(text.data(), static_cast<ssize_t>(text.size())) < 0) {
        connection->req.flags |= FLAG_CLIENT_GONE;
        connection->keepalive_client = 0;
        return false;
    }
    connection->client->Flush();
    return true;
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
    log.mime = content_type;
}

void answer_page_send(CONNECTION_T *connection, int code, const std::string &text) {
    std::string title = string_to_html(std::to_string(code) + " " + code_to_error(code), 0);
    std::string body = "<html><head><title>" + title + "</title></head><body><h1>" + title +
                       "</h1><p>" + string_to_html(text, 0) + "</p></body></html>\n";
    answer_send(connection, {.code = code, .content_type = "text/html", .body = body});
}
