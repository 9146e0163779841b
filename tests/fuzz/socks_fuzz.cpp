// SOCKS 4 and 5 server replies: a reply is read to its end or refused,
// never past what the server sent. The first byte chooses the version and
// whether this proxy has credentials for a SOCKS 5 login.
#include <cstdint>

#include "fuzz_support.h"
#include "http/connection_t.h"
#include "http/http_header.h"
#include "http/protocol.h"
#include "net/socket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    std::string_view reply = fuzz_text(data + 1, size - 1);
    FedSocket server(reply);
    CONNECTION_T connection;
    connection.server = server.take();
    connection.ip = "127.0.0.1";
    connection.connect_timeout = 1;
    connection.req.request = http_header_parse_request(
        "GET http://127.0.0.1:8080/ HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n");
    CHECK(connection.req.request);
    if (data[0] & 2) {
        connection.req.proxy_user = "user";
        connection.req.proxy_password = "secret";
    }
    int result = data[0] & 1 ? proxy_socks5(&connection) : proxy_socks4(&connection);
    CHECK(result == 1 || result < 0);
    // Accepted means a whole reply was there: the shortest SOCKS 5 one
    // names an empty host.
    if (result == 1) CHECK(reply.size() >= ((data[0] & 1) ? 9u : 8u));
    return 0;
}
