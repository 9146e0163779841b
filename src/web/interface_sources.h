// State the interface pages read from the thread table, the event loops and
// the prefetch queue, which stand beside or above the interface: start-up
// hands in where to read it (main/interface_sources.cpp). Until then each
// source reads empty.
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
// One event loop as its last turn left it: fibers ready to run (its queue
// depth) and fibers alive (its workers and waiting fibers).
struct InterfaceLoopRow {
    size_t ready = 0;
    size_t fibers = 0;
};
// Every event loop, in loop order.
std::vector<InterfaceLoopRow> interface_loops();

struct CONNECTION_T;
// Queues `url` for the prefetcher on behalf of the interface's client.
// Returns what became of it, as the page says it.
std::string interface_prefetch_queue(CONNECTION_T *connection, const std::string &url);
// The URLs waiting in the prefetch queue, in order.
std::vector<std::string> interface_prefetch_list();

// The readers behind the four functions above.
struct InterfaceSources {
    std::vector<InterfaceConnectionRow> (*connections)() = nullptr;
    std::vector<InterfaceLoopRow> (*loops)() = nullptr;
    std::string (*prefetch_queue)(CONNECTION_T *connection, const std::string &url) = nullptr;
    std::vector<std::string> (*prefetch_list)() = nullptr;
};
void interface_sources_install(const InterfaceSources &sources);
