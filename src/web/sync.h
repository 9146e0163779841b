// Configuration synchronisation: loading the configuration from a URL, and a
// slave proxy taking its master's configuration ("/xml" of the master's web
// interface).
#pragma once

#include <string>
#include <vector>

// Loads the configuration from a URL. Returns 1 when it was fetched and
// applied; 0 otherwise (logged, and said in `problem` when given; the URL's
// password never is).
int config_url_load(const std::string &url, int clear, std::string *problem = nullptr);

// Reads the master's web-interface login (-W) from `path`: one line
// "user:password". Returns false with `problem` set (never quoting the
// file) when it cannot be read or holds no such line.
bool sync_login_read(const std::string &path, std::string &problem);

// One synchronisation attempt (the argument, given by the timer, is
// ignored); does nothing unless the process is a slave (-M). Fetches the
// master's document, and when the master changed since the last attempt
// that took, tests it whole, loads the chosen sections (-S, -E) and saves the
// configuration file (-c), each step logged. A document that fails the test
// changes nothing. An attempt begun while another runs only logs. On a
// fiber the fetch parks it; the document's test, load and save run on the
// offload pool.
void config_sync(void *argument);

// --check with -M: fetches the master's document and tests it as a
// synchronisation would, taking nothing. Returns every problem, for an
// operator; empty when the document would be taken.
std::vector<std::string> config_sync_check();
