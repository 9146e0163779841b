// ICAP server answers: the answer head (parse_answer), its Encapsulated
// offsets (encapsulation_parse), the encapsulated HTTP headers and the
// chunked body (read_chunked), read in the order the client reads them.
// The module's reading functions are file-local, so its source is compiled
// into this target.
#include "../../modules/icap/icap.cpp"

#include <cstdint>

#include "fuzz_support.h"

namespace {

// The reading steps of one exchange over `socket`, after the request went.
void answer_read(Socket &socket, size_t sent) {
    const Deadline deadline(1);  // the whole exchange, as the client has it
    std::optional<Answer> answer = read_answer(socket, deadline);
    for (int count = 0; answer && answer->code == 100 && count < CONTINUES_MAX; ++count)
        answer = read_answer(socket, deadline);
    if (!answer) return;
    CHECK(answer->code >= 100 && answer->code <= 999);
    infection_of(*answer);
    answer->keepalive();
    const std::string *encapsulated = answer->find("Encapsulated");
    if (!encapsulated) return;
    Encapsulation offsets = ICAPSection::encapsulation_parse(*encapsulated);
    for (int offset :
         {offsets.req_hdr, offsets.res_hdr, offsets.req_body, offsets.res_body, offsets.null_body})
        CHECK(offset >= -1);
    std::vector<std::pair<int, bool>> parts;
    if (offsets.req_hdr >= 0) parts.emplace_back(offsets.req_hdr, false);
    if (offsets.res_hdr >= 0) parts.emplace_back(offsets.res_hdr, true);
    std::sort(parts.begin(), parts.end());
    for (const auto &[offset, is_response] : parts) {
        std::optional<std::string> text = read_block(socket, deadline);
        if (!text) return;
        header_log_text(*text);
        if (is_response ? !http_header_parse_response(*text) : !http_header_parse_request(*text))
            return;
    }
    if (offsets.req_body < 0 && offsets.res_body < 0) return;
    Filebuf body;
    if (read_chunked(socket, body, 1 << 20, deadline)) CHECK(body.size <= sent);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text = fuzz_text(data, size);
    ICAPSection::encapsulation_parse(text);
    FedSocket server(text);
    answer_read(server.get(), size);
    return 0;
}
