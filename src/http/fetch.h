// The proxy's own small HTTP client: fetches one URL (a configuration file
// from a master, an object for another subsystem) through the same
// connection set-up and body transfer as proxied requests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cache/header_t.h"
#include "util/filebuf.h"

struct HTTPRESPONSE {
    std::unique_ptr<HEADER> header;  // the parsed response header
    Filebuf body;                    // the response body, chunk framing removed
};

// How one fetch is made; the defaults are those of every fetch.
struct FetchOptions {
    // "Name: value" texts sent with the GET; none: a single User-Agent line.
    std::vector<std::string> lines;
    // The Authorization value (credentials in the URL make a Basic one).
    std::string authorization;
    // Sent to this HTTP proxy (the URL in absolute form) instead of where the
    // forwarding rules say.
    std::string parent_host;
    int parent_port = 0;
    // Seconds for the connect and for each wait of the answer.
    int timeout = 60;
};

// Fetches `url` with a GET. Returns the response, or null when the URL is
// unusable, the origin cannot be reached or stays silent past the time-out,
// the answer is not HTTP or the body did not arrive whole.
std::unique_ptr<HTTPRESPONSE> http_fetch(const std::string &url, const FetchOptions &options);
std::unique_ptr<HTTPRESPONSE> http_fetch(const std::string &url,
                                         const std::vector<std::string> &lines = {});
void httpresponse_free(std::unique_ptr<HTTPRESPONSE> response);
