// What the web interface reads of the thread table (it stands on a lower
// floor than the threads).
#include <mutex>

#include "main/threads.h"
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

std::vector<size_t> interface_loop_workers() {
    // A worker's thread is its loop's: the workers are counted by thread, in
    // the order the loops' threads first appear in the table.
    std::vector<size_t> counts;
    std::vector<pthread_t> loop_threads;
    std::lock_guard list_guard(threadlistlock);
    for (thread_slot_t &slot : threads) {
        if (slot.state != THREAD_CLIENT) continue;
        size_t index = 0;
        while (index < loop_threads.size() && !pthread_equal(loop_threads[index], slot.thread_id))
            index++;
        if (index == loop_threads.size()) {
            loop_threads.push_back(slot.thread_id);
            counts.push_back(0);
        }
        counts[index]++;
    }
    return counts;
}
