/*
 * Serves the request-path placeholders: process_request sets the default access flags and runs the
 * two-argument process_request over the request body, and builtin_page_send answers with a minimal
 * HTML page. page_send escapes the title and text into the body, sends a header giving its byte
 * length, writes the body only when the client is still there and the request is not HEAD, and
 * flushes in every case.
 */
#include "http/placeholders.h"

#include "http/protocol.h"

#include "http/connection_t.h"
#include "http/http_header.h"
#include "http/processors.h"
#include "http/refusal.h"
#include "log/log.h"
#include "net/global_t.h"
#include "net/network.h"
#include "net/serverpool.h"
#include "net/socket.h"
#include "util/status.h"

namespace {

// Replaces the five HTML-significant characters with entities, so text cannot open tags or end a
// quoted attribute; for example a<b"c becomes a&lt;b&quot;c. Every other byte passes through
// unchanged.
std::string html_escape(const std::string &text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Sends a response with an HTML body made of `title` and `text`.
void page_send(CONNECTION_T *connection, int code, const std::string &title,
               const std::string &text) {
    std::string body = "<html><head><title>" + html_escape(title) + "</title></head><body><h1>" +
                       html_escape(title) + "</h1><p>" + html_escape(text) + "</p></body></html>\n";
    HEADER response;
    response.type = HEADER_RESPONSE;
    response.code = code;
    response.content_type = "text/html";
    // The length is that of the escaped body; for HEAD or a gone client the header still announces
    // it, but no body follows.
    response.content_length = body.size();
    response.header_flags = HEADER_CONTENT_LENGTH;
    header_send(response, connection, Direction::RESPONSE, HEADER_TO_CLIENT);
    // Skips the write when the client is gone or the request is HEAD, while the flush below still
    // runs to push out the header.
    if ((connection->req.flags & (FLAG_CLIENT_GONE | FLAG_HEAD)) == 0)
        connection->client->Write(body.data(), static_cast<ssize_t>(body.size()));
    connection->client->Flush();
}

}  // namespace

int process_request(CONNECTION_T *connection) {
    connection->req.access_flags = ACCESS_DEFAULT_FLAGS;
    // Maps the overload's result: 0 becomes 1, and any other value becomes 0.
    return process_request(connection, connection->req.postbody.get()) == 0 ? 1 : 0;
}

void builtin_page_send(CONNECTION_T *connection, int code, const std::string &text) {
    // The title is the code and its reason text; for code 404 it is "404 " followed by what
    // code_to_error returns for 404.
    page_send(connection, code, std::to_string(code) + " " + code_to_error(code), text);
}
