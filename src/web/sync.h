// Configuration synchronisation: loading the configuration from a URL, the
// master's "/xml" page for a slave proxy.
#pragma once

#include <string>

// Loads the configuration from a URL. Returns 1 when it was fetched and
// applied; 0 otherwise (logged, and said in `problem` when given; the URL's
// password never is).
int config_url_load(const std::string &url, int clear, std::string *problem = nullptr);
