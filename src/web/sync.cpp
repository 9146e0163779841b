#include "web/sync.h"

#include <memory>
#include <optional>

#include "config/config_store.h"
#include "http/fetch.h"
#include "log/log.h"
#include "util/url.h"

int config_url_load(const std::string &url, int clear, std::string *problem) {
    // The URL may carry a password: only its host goes into the log.
    std::optional<URL> parsed = url_parse(url);
    if (!parsed) {
        putlog(LOG_ERRORS, "config_url_load: the configuration path is not a URL");
        if (problem) *problem = "the configuration path is not a URL";
        return 0;
    }
    std::unique_ptr<HTTPRESPONSE> fetched = http_fetch(url);
    if (!fetched || fetched->header->code != 200) {
        putlog(LOG_ERRORS, "config_url_load: cannot fetch from %s", parsed->host.c_str());
        if (problem) *problem = "cannot fetch from " + parsed->host;
        return 0;
    }
    return config_text_load(fetched->body.view(), parsed->host, clear, problem);
}
