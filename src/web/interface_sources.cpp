/*
 * Forwards each interface reader to the function that start-up installed; a reader with nothing
 * installed returns empty, and queueing returns a fixed refusal instead.
 */
#include "web/interface_sources.h"

namespace {
// Written once at start-up, before the interface serves a page.
InterfaceSources sources;
}  // namespace

// Replaces all four readers at once, so any left null in `installed` falls back even if set
// before.
void interface_sources_install(const InterfaceSources &installed) {
    sources = installed;
}

std::vector<InterfaceConnectionRow> interface_connections() {
    return sources.connections ? sources.connections() : std::vector<InterfaceConnectionRow>{};
}

std::vector<InterfaceLoopRow> interface_loops() {
    return sources.loops ? sources.loops() : std::vector<InterfaceLoopRow>{};
}

std::string interface_prefetch_queue(CONNECTION_T *connection, const std::string &url) {
    return sources.prefetch_queue ? sources.prefetch_queue(connection, url)
                                  : "not queued: not a URL the prefetcher fetches";
}

std::vector<std::string> interface_prefetch_list() {
    return sources.prefetch_list ? sources.prefetch_list() : std::vector<std::string>{};
}
