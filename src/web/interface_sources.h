// State the interface pages read from the thread table, which stands on the
// floor above: declared here, defined in main/interface_sources.cpp.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

// One worker serving a client, for the connections page.
struct InterfaceConnectionRow {
    unsigned client_id = 0;
    std::string ip;
    int requests = 0;
    std::string method, url;
    time_t start = 0;
};
// The workers serving clients now, copied from the thread table.
std::vector<InterfaceConnectionRow> interface_connections();
// Workers serving clients per event loop (loops without any left out).
std::vector<size_t> interface_loop_workers();
