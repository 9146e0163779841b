// What the web interface reads of the thread table and the event loops (it
// stands on a lower floor than the threads).
#include <mutex>

#include "main/threads.h"
#include "prefetch/prefetch.h"
#include "util/eventloop.h"
#include "web/interface_sources.h"

std::vector<InterfaceConnectionRow> interface_connections() {
    std::vector<InterfaceConnectionRow> rows;
    std::lock_guard list_guard(threadlistlock);
    for (thread_slot_t &slot : threads) {
        if (slot.state != THREAD_CLIENT) continue;
        std::lock_guard info_guard(slot.info_lock);
        if (slot.client_id == 0) continue;
        rows.push_back(
            {slot.client_id, slot.ip, slot.requests, slot.method, slot.url, slot.request_start});
    }
    return rows;
}

std::vector<InterfaceLoopRow> interface_loops() {
    std::vector<InterfaceLoopRow> rows;
    for (int i = 0; i < loops_count(); i++)
        if (const EventLoop *loop = loop_at(i))
            rows.push_back({loop->ready_depth(), loop->fiber_count()});
    return rows;
}

std::string interface_prefetch_queue(CONNECTION_T *connection, const std::string &url) {
    switch (prefetch_queue_url(connection, url)) {
        case PrefetchQueued::Added:
            return "queued";
        case PrefetchQueued::Full:
            return "not queued: the queue is full";
        case PrefetchQueued::Cached:
            return "not queued: already cached";
        case PrefetchQueued::Queued:
            return "already queued";
        case PrefetchQueued::HostLimit:
            return "not queued: the host limit is reached";
        case PrefetchQueued::NotFetched:
            break;
    }
    return "not queued: not a URL the prefetcher fetches";
}

std::vector<std::string> interface_prefetch_list() {
    return prefetch_section ? prefetch_section->queue_list() : std::vector<std::string>{};
}
