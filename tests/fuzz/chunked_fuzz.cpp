// Chunked bodies and their trailers as an origin may send them. Read into a
// buffer, the body is never longer than what came. Relayed to a client, a
// body that passed whole is framed so that the client reads the same body
// back, whole: this proxy and the client never split the stream apart.
#include <cstdint>

#include "fuzz_support.h"
#include "http/connection_t.h"
#include "http/http_header.h"
#include "http/transfer.h"
#include "net/socket.h"
#include "util/filebuf.h"

namespace {

struct Outcome {
    std::string body;  // buffered, or what the client received when relayed
    bool failed;
};

Outcome transfer(std::string_view sent, bool relay) {
    FedSocket origin(sent);
    SinkSocket client;
    CONNECTION_T connection;
    connection.server = origin.take();
    connection.client = client.take();
    connection.ip = "127.0.0.1";
    connection.connect_timeout = 1;
    connection.timeout = 1;
    connection.req.request =
        http_header_parse_request("GET http://origin.test/ HTTP/1.1\r\nHost: origin.test\r\n\r\n");
    connection.req.response =
        http_header_parse_response("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    CHECK(connection.req.request && connection.req.response);
    Outcome outcome;
    if (relay) {
        http_transfer(&connection, Direction::RESPONSE);
        connection.client->Flush();
        connection.client.reset();
        outcome.body = client.received();
    } else {
        std::unique_ptr<Filebuf> body = http_transfer_filebuf(&connection, Direction::RESPONSE);
        outcome.body.assign(body->data, body->size);
    }
    outcome.failed = connection.req.flags & FLAG_TRANSFER_FAILED;
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view sent = fuzz_text(data, size);
    Outcome buffered = transfer(sent, false);
    CHECK(buffered.body.size() <= size);
    Outcome relayed = transfer(sent, true);
    CHECK(relayed.failed == buffered.failed);
    if (relayed.failed) return 0;
    Outcome again = transfer(relayed.body, false);
    CHECK(!again.failed);
    CHECK(again.body == buffered.body);
    return 0;
}
