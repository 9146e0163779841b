// Fuzz target for the request and response header parsers and the writer.
// The first byte chooses request or response; the rest is the header text.
// A header that parses must be written out in a form that parses again to
// the same target and the same body framing: otherwise this proxy and the
// next peer could split the stream into different requests.
#include <strings.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/http_header.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

// Lines written from the list. X-Cache is a response header: in a request the
// first one is kept in its member and not written, so the next one moves up.
std::string passed_lines(const HEADER &header) {
    std::string text;
    for (const HTTP_HEADER &line : header.lines)
        if (line.flag && strcasecmp(line.name.c_str(), "x-cache") != 0)
            text += line.name + ": " + line.value + "\n";
    return text;
}

void fuzz_request(std::string_view text) {
    HeaderError error = HeaderError::None;
    auto request = http_header_parse_request(text, &error);
    check((request != nullptr) == (error == HeaderError::None));
    if (!request) return;
    // An origin-form request goes to the origin as it came; the others are
    // written for an upstream proxy, with the full URL.
    bool origin = request->type == HEADER_ORIGIN;
    if (origin) {
        request->host = "origin.example";
        header_complete(*request);
    }
    // The proxy refuses a URL that it could not write so that it reads back
    // the same (admit_by_form); every other one must.
    if (!origin && request->type != HEADER_CONNECT &&
        header_target_check(*request) != HeaderError::None)
        return;
    HeaderWriteContext context;
    std::string written =
        header_build(*request, origin ? HEADER_TO_ORIGIN : HEADER_TO_PROXY, context);
    auto again = http_header_parse_request(written);
    check(again != nullptr);
    if (origin)
        check(again->host_header == request->host);
    else
        check(again->host == request->host && again->port == request->port);
    check(again->type == request->type);
    check(again->proto == request->proto);
    // CONNECT is recognised in any case and written in capitals.
    check(request->type == HEADER_CONNECT
              ? strcasecmp(again->method.c_str(), request->method.c_str()) == 0
              : again->method == request->method);
    check(again->file == request->file);
    // Credentials go upstream only as a pair.
    bool pair = !origin && !request->user.empty() && !request->password.empty();
    check(again->user == (pair ? request->user : ""));
    check(again->password == (pair ? request->password : ""));
    check(again->chunked == request->chunked);
    check(again->content_length == request->content_length);
    check(passed_lines(*again) == passed_lines(*request));
    header_build(*request, HEADER_TO_ORIGIN, context);
}

void fuzz_response(std::string_view text) {
    auto response = http_header_parse_response(text);
    if (!response || response->version == 0) return;
    HeaderWriteContext context;
    std::string written = header_build(*response, HEADER_TO_CLIENT, context);
    auto again = http_header_parse_response(written);
    check(again != nullptr);
    check(again->code == response->code);
    check(again->chunked == response->chunked);
    check(again->content_length == response->content_length);
    check((again->header_flags & HEADER_CONTENT_LENGTH) ==
          (response->header_flags & HEADER_CONTENT_LENGTH));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    std::string_view text(reinterpret_cast<const char *>(data) + 1, size - 1);
    if (data[0] & 1)
        fuzz_response(text);
    else
        fuzz_request(text);
    return 0;
}
