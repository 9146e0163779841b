// Performance log (-r): a comma-separated record every two seconds of how
// busy the proxy is — connections and requests, worker slots, upstream
// connections, traffic, cache mappings, DNS cache use, memory, load and CPU
// time — each as a running total and as the change since the previous record.
//
// The subsystems that own the events report them through the set_ operations
// of the one PerformanceLog (`performance_log`): relaxed atomic counters, so
// reporting takes no lock and never waits for the file. Only the service
// thread `performance_check` builds and writes records; the signal thread
// rotates the file (performance_log_rotate).
#pragma once

#include <sys/time.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

// X(counter, how a report changes it): `add` adds n, `max` keeps the largest
// n seen, `last` keeps the last n reported. Each counter has
// set_<counter>(n) and get_<counter>().
#define QV_PERFORMANCE_COUNTERS(X) \
    X(connections_handled, max)    \
    X(connections_closed, add)     \
    X(requests_completed, add)     \
    X(clients_in_pool, last)       \
    X(threading_error, add)        \
    X(new_connection, add)         \
    X(connection_fail, add)        \
    X(connection_pool_hit, add)    \
    X(connection_pool_size, last)  \
    X(bytes_in, add)               \
    X(bytes_out, add)              \
    X(cache_mmaps_created, add)    \
    X(cache_mmaps_deleted, add)    \
    X(dns_hit, add)                \
    X(dns_miss, add)               \
    X(dns_fail, add)

// The process's memory from /proc/self/statm, in KB, in statm's own order.
struct Statm {
    size_t size = 0, resident = 0, shared = 0, text = 0, library = 0, data = 0, dirty = 0;
};

// Worker slots by state, as the thread table counts them.
struct ThreadSlotCounts {
    unsigned unused = 0, client = 0, waiting = 0, special = 0, prefetch = 0;
};

class PerformanceLog {
  public:
    PerformanceLog();
    ~PerformanceLog();
    PerformanceLog(const PerformanceLog &) = delete;
    PerformanceLog &operator=(const PerformanceLog &) = delete;

#define QV_PERFORMANCE_ACCESSORS(name, how)             \
    void set_##name(uint64_t n) {                       \
        report_##how(name##_, n);                       \
    }                                                   \
    uint64_t get_##name() const {                       \
        return name##_.load(std::memory_order_relaxed); \
    }
    QV_PERFORMANCE_COUNTERS(QV_PERFORMANCE_ACCESSORS)
#undef QV_PERFORMANCE_ACCESSORS

    // Reads the process's memory into `statm`. Returns 1, or 0 when the file
    // cannot be opened or read or does not hold seven numbers.
    int read_memory_usage(Statm *statm);
    // Reads the load averages and the runnable / total scheduling entities.
    // Returns 1, or 0 when the file cannot be read (the values stay).
    int set_read_load_avg();
    // Takes the process's user and system CPU time; a failing call keeps the
    // previous values.
    void set_my_rusage();

    // The next record: "\n" and the 63 values. Remembers this record's
    // values for the next one's deltas (one builder at a time).
    std::string Build();
    // Builds a record and appends it to the file; a new file starts with the
    // legend. An unopenable file is logged once until it opens; a failed
    // write is logged and closes the file, which the next record reopens.
    void Write();

    // Files read for a record; tests point them elsewhere.
    std::string statm_path = "/proc/self/statm";
    std::string loadavg_path = "/proc/loadavg";

    float load_1 = 0, load_5 = 0, load_15 = 0;
    unsigned running = 0, entities = 0;                     // runnable / all scheduling entities
    double user_time = 0, system_time = 0, total_time = 0;  // seconds

  private:
    static void report_add(std::atomic<uint64_t> &counter, uint64_t n) {
        if (n != 0) counter.fetch_add(n, std::memory_order_relaxed);
    }
    static void report_max(std::atomic<uint64_t> &counter, uint64_t n) {
        uint64_t seen = counter.load(std::memory_order_relaxed);
        while (n > seen && !counter.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
        }
    }
    static void report_last(std::atomic<uint64_t> &counter, uint64_t n) {
        counter.store(n, std::memory_order_relaxed);
    }

#define QV_PERFORMANCE_MEMBER(name, how) std::atomic<uint64_t> name##_{0};
    QV_PERFORMANCE_COUNTERS(QV_PERFORMANCE_MEMBER)
#undef QV_PERFORMANCE_MEMBER

    struct timeval start_ {};

    // The values of the previous record, for the deltas (0 before the first).
    struct Previous {
        std::array<uint64_t, 21> totals{};  // columns 3 to 23
        double user_time = 0, system_time = 0, total_time = 0;
    } previous_;

    // Paths whose failure was logged; cleared once they read or open again.
    bool statm_failed_ = false, loadavg_failed_ = false, open_failed_ = false;
    // The system files stay open between records: each read is one pread.
    int statm_fd_ = -1, loadavg_fd_ = -1;
};

// The one performance log; created at start-up before the sections and never
// destroyed. Null before that: report through performance_count() below.
extern PerformanceLog *performance_log;

// Reports an event when the performance log exists:
//     performance_count(&PerformanceLog::set_dns_hit, 1);
inline void performance_count(void (PerformanceLog::*set)(uint64_t), uint64_t n) {
    if (PerformanceLog *log = performance_log) (log->*set)(n);
}

// Gives the performance log the worker slots by state (start-up hands in the
// thread table's count; without it the columns show 0).
void performance_set_slot_counter(ThreadSlotCounts (*count)());

// Seconds between two records.
constexpr int performance_log_write_invl = 2;

// Service thread body: writes a record every performance_log_write_invl
// seconds, for ever.
[[noreturn]] void performance_check();

// Rotation signal (after the other logs): moves the file to its time-stamped
// name — never compressed or deleted, whatever -j says — and the next record
// starts a new file with the legend. A file an outside tool moved away is
// only closed.
void performance_log_rotate();

// The legend line: the 63 column titles joined with "," and a line break.
extern const char *const performance_legend;

// Performance log file state, shared with tests.
extern int plogfd;
