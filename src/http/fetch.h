// The proxy's own small HTTP client: fetches one URL (a configuration file
// from a master, an object for another subsystem) through the same
// connection set-up and body transfer as proxied requests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "http/header_t.h"
#include "util/filebuf.h"

struct HTTPRESPONSE {
    std::unique_ptr<HEADER> header;  // the parsed response header
    Filebuf body;                    // the response body, chunk framing removed
};

// Fetches `url` with a GET carrying `lines` ("Name: value" texts; none: a
// single User-Agent line). Returns the response, or null when the URL is
// unusable, the origin cannot be reached, the answer is not HTTP or the body
// did not arrive whole.
std::unique_ptr<HTTPRESPONSE> http_fetch(const std::string &url,
                                         const std::vector<std::string> &lines = {});
void httpresponse_free(std::unique_ptr<HTTPRESPONSE> response);
