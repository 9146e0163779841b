// FTP control-connection replies as a server may send them: every call
// takes one whole completion reply (preliminary ones skipped) or reports
// none, and the calls end with the input. The PASV address text goes
// through its parser too.
#include <cstdint>

#include "fuzz_support.h"
#include "http/connection_t.h"
#include "http/ftp.h"
#include "net/socket.h"
#include "util/formats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text = fuzz_text(data, size);
    ftpport_parse(text);
    FedSocket fed(text);
    CONNECTION_T connection;
    connection.server = fed.take();
    // A preliminary (1xx) reply is never the answer. Each reply takes at least one line: there are
    // never more replies than bytes.
    for (size_t replies = 0;; replies++) {
        int code = ftp_code_wait(&connection, 200, 226);
        if (code == -1) break;
        CHECK(code >= 0 && code <= 999 && (code < 100 || code >= 200));
        CHECK(replies < size);
    }
    return 0;
}
