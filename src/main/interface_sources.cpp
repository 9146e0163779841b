// What the web interface reads of the thread table, the event loops and the
// prefetch queue (it stands on a lower floor than the threads), handed in
// at start-up.
#include "main/interface_sources.h"

#include <mutex>

#include "main/threads.h"
#include "prefetch/prefetch.h"
#include "util/eventloop.h"
#include "web/interface_sources.h"

namespace {

// Copies one row per thread in the client state whose client id is non-zero. The list lock is
// taken first and held throughout, and each slot's info lock is held while its fields are copied,
// so the page gets rows it can show without holding any lock.
std::vector<InterfaceConnectionRow> thread_connections() {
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

// Makes one row per loop index that loop_at resolves; null loops are skipped, so a row's position
// need not match its loop index.
std::vector<InterfaceLoopRow> loop_rows() {
    std::vector<InterfaceLoopRow> rows;
    for (int i = 0; i < loops_count(); i++)
        if (const EventLoop *loop = loop_at(i))
            rows.push_back({loop->ready_depth(), loop->fiber_count()});
    return rows;
}

// NotFetched breaks out to the final return, as would any value the switch does not list.
std::string prefetch_queue(CONNECTION_T *connection, const std::string &url) {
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

std::vector<std::string> prefetch_list() {
    // Gives an empty list while prefetch_section is null.
    return prefetch_section ? prefetch_section->queue_list() : std::vector<std::string>{};
}

}  // namespace

void interface_sources_register() {
    interface_sources_install({thread_connections, loop_rows, prefetch_queue, prefetch_list});
}
