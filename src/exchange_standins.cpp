// Weak stand-ins for the header reader/writer on sockets and for template
// pages, so that the origin side links and runs before those modules do.
// Any strong definition elsewhere replaces them; delete this file once the
// header I/O and the templates section are linked in.
#include <string>

#include "connection.h"
#include "http_header.h"
#include "log.h"
#include "protocol.h"
#include "socket.h"
#include "transfer.h"

// Only a stored value of exactly 1 becomes 1, so a keep-alive value of 2 or -1 is written as 0;
// client_request_type keeps its HeaderWriteContext default when the connection has no request.
__attribute__((weak)) HeaderWriteContext header_write_context(const CONNECTION_T *connection) {
    HeaderWriteContext context;
    context.keepalive_client = connection->keepalive_client == 1 ? 1 : 0;
    context.keepalive_server = connection->keepalive_server == 1 ? 1 : 0;
    context.proxy_authorization = connection->proxy_authorization;
    if (connection->request) context.client_request_type = connection->request->type;
    return context;
}

__attribute__((weak)) std::optional<std::string> header_get(CONNECTION_T *connection, int which,
                                                            int seconds, HeaderGetResult *result) {
    // which == 1 reads from the server socket; any other value reads from the client.
    Socket *socket = which == 1 ? connection->server.get() : connection->client.get();
    // Closed is set first so that a missing socket reports it.
    if (result) *result = HeaderGetResult::Closed;
    if (!socket) return std::nullopt;
    HeaderAccumulator block;
    // The buffer is one byte longer than HEADER_LINE_MAX, so a read that fills it, like the
    // socket's too-long code, means the line went past the limit.
    std::string line(HEADER_LINE_MAX + 1, '\0');
    for (;;) {
        ssize_t got = socket->GetLine(line.data(), static_cast<ssize_t>(line.size()),
                                      seconds > 0 ? seconds : -1);
        if (got == SOCKET_LINE_TOO_LONG || got >= static_cast<ssize_t>(line.size())) {
            if (result) *result = HeaderGetResult::TooLong;
            return std::nullopt;
        }
        // A read of 0 bytes is reported as Timeout and a negative one as Closed.
        if (got < 1) {
            if (result) *result = got == 0 ? HeaderGetResult::Timeout : HeaderGetResult::Closed;
            return std::nullopt;
        }
        // Each line goes to the accumulator, which alone decides when the block is complete or too
        // long; the loop reads on only while it answers More.
        switch (block.add(std::string_view(line.data(), static_cast<size_t>(got)))) {
            case HeaderAccumulator::Done:
                if (result) *result = HeaderGetResult::Complete;
                return block.text();
            case HeaderAccumulator::TooLong:
                if (result) *result = HeaderGetResult::TooLong;
                return std::nullopt;
            case HeaderAccumulator::More:
                break;
        }
    }
}

__attribute__((weak)) int header_send(HEADER &header, CONNECTION_T *connection, int direction,
                                      int mode) {
    // Direction 0 is the client side: once the client is gone, nothing is written and 0 is
    // returned; direction 1 uses the server socket and any other value the client's.
    if (direction == 0 && (connection->flags & FLAG_CLIENT_GONE)) return 0;
    Socket *socket = direction == 1 ? connection->server.get() : connection->client.get();
    if (!socket || socket->closed) return 0;
    HeaderWriteContext context = header_write_context(connection);
    std::string text = header_build(header, mode, context);
    // header_build may clear the client keep-alive flag in the context, and that is copied back to
    // the connection only for the client direction.
    if (direction == 0 && context.keepalive_client == 0) connection->keepalive_client = 0;
    Filebuf out;
    out.Add(text);
    // 1 only when every byte of the header text was sent; a short or failed send gives 0.
    return net_filebuf_send(out, connection, direction == 1 ? 1 : 0) ==
                   static_cast<ssize_t>(text.size())
               ? 1
               : 0;
}

__attribute__((weak)) void template_send(const std::string &name, CONNECTION_T *connection,
                                         int code) {
    // Nothing is sent when the client is gone or has no socket.
    if ((connection->flags & FLAG_CLIENT_GONE) || !connection->client) return;
    std::string body =
        "<html><head><title>" + name + "</title></head><body><h1>" + name + "</h1></body></html>\n";
    auto response = std::make_unique<HEADER>();
    response->type = HEADER_RESPONSE;
    response->version = 2;
    response->code = code;
    response->content_type = "text/html";
    response->content_length = body.size();
    response->header_flags = HEADER_CONTENT_LENGTH;
    HeaderWriteContext context = header_write_context(connection);
    std::string text = header_build(*response, HEADER_TO_CLIENT, context);
    Filebuf out;
    out.Add(text);
    // For HEAD the Content-Length still counts the body, but only the header is written.
    if (!(connection->flags & FLAG_HEAD)) out.Add(body);
    net_filebuf_send(out, connection, 0);
}
