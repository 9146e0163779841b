/*
 * Samples the proxy's event counters, the worker slot counts, the process's memory and CPU time,
 * the system memory and the load averages, and turns them into one comma-separated record of
 * totals and of changes since the previous record. Build gathers and formats a record and stores
 * its totals in previous_ for the next one's deltas. Write builds the record outside the file lock
 * and hands it to the shared append machinery through performance_file. That same descriptor
 * serves rotation. performance_check is the loop that calls Write on a fixed beat, and it skips
 * the write while performance_log is still null.
 */
#include "log/performance.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <shared_mutex>
#include <thread>

#include "log/log.h"
#include "util/clock.h"
#include "util/settings.h"

// Stays null until start-up creates the log; performance_check and performance_count do nothing
// with it until then.
PerformanceLog *performance_log = nullptr;
// -1 while the file is not open; the append machinery opens, closes and rotates it through
// performance_file.
int plogfd = -1;

// Written at the head of every new file; its column order must follow the order in which Build
// appends values.
const char *const performance_legend =
    "Time Stamp (YYYYMMDDhhmmss) , Elapsed Time , Client Connections Handled , Client "
    "Connections Closed , Client Transactions Handled , Client Connections in Pool , Spare "
    "Client Threads , Client Threads in Use , Client Threads in Waiting , Threads Starting up , "
    "Threads Reserved for Prefetching , Threading Errors , Outbound Connections created , "
    "Outbound Connections Failed , Outbound Connection Pool Reused , Outbound Connections in "
    "Pool , Bytes in (KBytes) , Bytes Out (KBytes) , Caching Objects Created in Memory , Caching "
    "Objects Removed from Memory , DNS Queries Reused , New DNS Queries , DNS Query failures , "
    "Total System Memory (KBytes) , Free System Memory (KBytes) , Quillvane Virtual Memory "
    "(KBytes) , Quillvane Resident Memory (KBytes) , Quillvane Shared Memory (KBytes) , "
    "Quillvane Code Memory (KBytes) , Quillvane Data Memory (KBytes) , Quillvane Library Memory "
    "(KBytes) , Connections Handled Delta , Connections Closed Delta , Transactions Handled Delta "
    ", Client Pool Delta , Spare Threads Delta , Active Threads Delta , Threads Waiting Delta , "
    "Threads Starting up Delta , Threads Prefetching Delta , Threading Errors Delta , Outbound "
    "Connections created Delta , Outbound Connections Failed Delta , Outbound Connection Pool "
    "Reused Delta , Outbound Connections in Pool Delta , Bytes in (KBytes) Delta , Bytes Out "
    "(KBytes) Delta , Caching Objects Created in Memory Delta , Caching Objects Removed from "
    "Memory Delta , DNS Queries Reused Delta , New DNS Queries Delta , DNS Query failures Delta, "
    "load avg.(1 min), load avg.(5 min), load avg.(15 min), Running Processes, Waiting Processes, "
    "User Time, System Time, Total (user + system) Time , User Time Delta , System Time Delta , "
    "Total Time Delta\n";

namespace {

// Passed to the append machinery alongside the descriptor and guarded by the lock below.
uint64_t plogsize = 0;
// The descriptor, the size and every write and rotation of the file; the
// records are built before it is taken.
std::shared_mutex plogfile_lock;

// Binds the file name, lock, descriptor, size and legend into the one descriptor that log_append,
// log_file_rotate, log_file_is_open and log_file_close_if_removed all work on; kept_at_rotation
// keeps the rotated file in place.
const AppendLog performance_file{&plogfile,
                                 &plogfile_lock,
                                 &plogfd,
                                 &plogsize,
                                 performance_legend,
                                 nullptr,
                                 /*kept_at_rotation=*/true};

// Null until performance_set_slot_counter stores the thread table's count; the release store and
// acquire load make sure the reader sees the function as it was stored.
std::atomic<ThreadSlotCounts (*)()> slot_counter{nullptr};

// Taken once at start, as the system does not change them while running.
const long page_kb = [] {
    // sysconf gives -1 when it cannot tell, so 4 KB is assumed then; a 16384-byte page gives 16.
    long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? size / 1024 : 4;
}();
// Pages times KB per page, for example 2,000,000 pages at 4 KB give 8,000,000 KB; 0 when the count
// is unknown.
const unsigned long long total_memory_kb = [] {
    long pages = sysconf(_SC_PHYS_PAGES);
    return pages > 0 ? static_cast<unsigned long long>(pages) * page_kb : 0ULL;
}();

// Read at every record, unlike the total, because free memory changes.
unsigned long long free_memory_kb() {
    long pages = sysconf(_SC_AVPHYS_PAGES);
    return pages > 0 ? static_cast<unsigned long long>(pages) * page_kb : 0ULL;
}

// Reads a small file whole from its start, opening it into `*fd` when it is
// not open yet (/proc files give their current content at every read from
// offset 0). False when it cannot be opened or read; it is then closed, to
// be opened anew next time.
bool read_small_file(const std::string &path, int *fd, char *text, size_t size) {
    // The descriptor is opened only on the first call or after a failure closed it.
    if (*fd == -1) *fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (*fd == -1) return false;
    // One byte is held back for the terminator, and reading at offset 0 needs no seek; an empty
    // read counts as a failure, just as an error does.
    ssize_t n = pread(*fd, text, size - 1, 0);
    if (n <= 0) {
        close(*fd);
        *fd = -1;
        return false;
    }
    text[n] = '\0';
    return true;
}

// Logs a file that cannot be read once, until it reads again.
void report_unreadable(bool readable, bool *reported, const std::string &path) {
    // A successful read clears the flag, so the next run of failures is reported again, once.
    if (readable) {
        *reported = false;
    } else if (!*reported) {
        *reported = true;
        putlog(LOG_ERRORS, "performance log: unable to read %s: its columns show 0 until it reads",
               path.c_str());
    }
}

double seconds(const struct timeval &time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// Appends one formatted column.
void column(std::string &out, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Each column is formatted into a 64-byte buffer; vsnprintf returns the full length it wanted, so
// the append is capped at 63 characters, and an error or empty result appends nothing.
void column(std::string &out, const char *format, ...) {
    char text[64];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (n > 0) out.append(text, std::min(static_cast<size_t>(n), sizeof(text) - 1));
}

}  // namespace

// This stamp is the base for the elapsed-time column.
PerformanceLog::PerformanceLog() : start_(clock_now_timeval()) {}

// Closes the /proc descriptors that read_small_file kept open between records.
PerformanceLog::~PerformanceLog() {
    for (int fd : {statm_fd_, loadavg_fd_})
        if (fd != -1) close(fd);
}

// statm gives seven page counts; each is scaled by page_kb, so 2500 resident pages at 4 KB become
// 10000 KB. On failure *statm is left untouched and 0 is returned.
int PerformanceLog::read_memory_usage(Statm *statm) {
    char text[256];
    bool readable = read_small_file(statm_path, &statm_fd_, text, sizeof(text));
    unsigned long pages[7];
    readable = readable && sscanf(text, "%lu %lu %lu %lu %lu %lu %lu", &pages[0], &pages[1],
                                  &pages[2], &pages[3], &pages[4], &pages[5], &pages[6]) == 7;
    report_unreadable(readable, &statm_failed_, statm_path);
    if (!readable) return 0;
    size_t kb[7];
    for (int i = 0; i < 7; i++) kb[i] = pages[i] * static_cast<size_t>(page_kb);
    *statm = Statm{kb[0], kb[1], kb[2], kb[3], kb[4], kb[5], kb[6]};
    return 1;
}

// Reads the five leading fields of /proc/loadavg: three averages and "runnable/all". On any
// failure the public fields keep the values of the last good read.
int PerformanceLog::set_read_load_avg() {
    char text[256];
    bool readable = read_small_file(loadavg_path, &loadavg_fd_, text, sizeof(text));
    float one, five, fifteen;
    unsigned runnable, all;
    readable =
        readable && sscanf(text, "%f %f %f %u/%u", &one, &five, &fifteen, &runnable, &all) == 5;
    report_unreadable(readable, &loadavg_failed_, loadavg_path);
    if (!readable) return 0;
    load_1 = one;
    load_5 = five;
    load_15 = fifteen;
    running = runnable;
    entities = all;
    return 1;
}

// The user and system CPU times of the whole process, summed for the total column.
void PerformanceLog::set_my_rusage() {
    struct rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) != 0) return;
    user_time = seconds(usage.ru_utime);
    system_time = seconds(usage.ru_stime);
    total_time = user_time + system_time;
}

// Collects every source first and then formats. previous_ is replaced only at the very end, so
// each delta column compares against the record before this one.
std::string PerformanceLog::Build() {
    Statm memory;
    // A failed read shows as zeros in the memory columns.
    if (!read_memory_usage(&memory)) memory = Statm{};
    struct timeval now = clock_now_timeval();
    struct tm local = clock_localtime(now.tv_sec);
    ThreadSlotCounts (*count_slots)() = slot_counter.load(std::memory_order_acquire);
    // Without a slot counter, the five slot columns show 0.
    ThreadSlotCounts slots = count_slots ? count_slots() : ThreadSlotCounts{};
    // Return values are ignored: a failure keeps the previous load and CPU figures in the record.
    set_read_load_avg();
    set_my_rusage();
    // A record for a file that is not open yet (the first, the first after
    // a rotation) starts its own count.
    unsigned long long elapsed = log_file_is_open(performance_file) && now.tv_sec > start_.tv_sec
                                     ? static_cast<unsigned long long>(now.tv_sec - start_.tv_sec)
                                     : 0ULL;

    // Columns 3 to 23: the totals, in the order their deltas take again in
    // columns 32 to 52. Bytes count in KB.
    Previous current;
    // The 21 entries must keep the legend's order for columns 3 to 23, since the delta loop walks
    // the same array. The shift turns bytes into whole KB, so 5000 bytes become 4.
    current.totals = {get_connections_handled(),
                      get_connections_closed(),
                      get_requests_completed(),
                      get_clients_in_pool(),
                      slots.unused,
                      slots.client,
                      slots.waiting,
                      slots.special,
                      slots.prefetch,
                      get_threading_error(),
                      get_new_connection(),
                      get_connection_fail(),
                      get_connection_pool_hit(),
                      get_connection_pool_size(),
                      get_bytes_in() >> 10,
                      get_bytes_out() >> 10,
                      get_cache_mmaps_created(),
                      get_cache_mmaps_deleted(),
                      get_dns_hit(),
                      get_dns_miss(),
                      get_dns_fail()};
    current.user_time = user_time;
    current.system_time = system_time;
    current.total_time = total_time;
    // A reference is enough here because previous_ is not written until the record is finished.
    const Previous &before = previous_;

    char stamp[32];
    // The local time as 14 digits with no separators, matching the legend's first column.
    strftime(stamp, sizeof(stamp), "%Y%m%d%H%M%S", &local);
    std::string out;
    out.reserve(1024);
    // The record opens with its line break and has no trailing one, so each append finishes the
    // line before it.
    out += '\n';
    out += stamp;
    out += ',';
    column(out, "%llu,", elapsed);
    for (uint64_t total : current.totals)
        column(out, "%llu,", static_cast<unsigned long long>(total));
    // Columns 24 and 25, the system's total and free memory.
    column(out, "%llu,", total_memory_kb);
    column(out, "%llu,", free_memory_kb());
    // statm's order (size, resident, shared, text, library, data) is not
    // the columns' (code, data, library).
    for (size_t kb :
         {memory.size, memory.resident, memory.shared, memory.text, memory.data, memory.library})
        column(out, "%zu,", kb);
    // Each delta is signed, so a counter that only keeps the last value can fall: a pool going
    // from 10 to 7 gives -3. The first record compares against zeros.
    for (size_t i = 0; i < current.totals.size(); i++)
        column(
            out, "%lld,",
            static_cast<long long>(current.totals[i]) - static_cast<long long>(before.totals[i]));
    column(out, "%.2f,", static_cast<double>(load_1));
    column(out, "%.2f,", static_cast<double>(load_5));
    column(out, "%.2f,", static_cast<double>(load_15));
    column(out, "%u,", running);
    column(out, "%u,", entities);
    // The last column has no trailing comma, which closes the record.
    column(out, "%.6f,", user_time);
    column(out, "%.6f,", system_time);
    column(out, "%.6f,", total_time);
    column(out, "%.6f,", user_time - before.user_time);
    column(out, "%.6f,", system_time - before.system_time);
    column(out, "%.6f", total_time - before.total_time);
    previous_ = current;
    return out;
}

// An empty file name means the log is not configured, so nothing is built.
void PerformanceLog::Write() {
    if (plogfile.empty()) return;
    // A file whose directory was removed starts anew (or says why not)
    // rather than taking records nobody will find.
    if (log_file_close_if_removed(performance_file))
        putlog(LOG_ERRORS, "performance log %s was removed: opening it again", plogfile.c_str());
    // The record is built before log_append takes the file lock.
    std::string record = Build();
    AppendResult result = log_append(performance_file, record);
    // open_failed_ keeps a file that stays unopenable to one message; a successful open clears it,
    // so a later failure is reported again.
    if (result.open_error) {
        if (!open_failed_)
            putlog(LOG_ERRORS, "failed to open %s: %s", plogfile.c_str(),
                   strerror(result.open_error));
        open_failed_ = true;
        return;
    }
    open_failed_ = false;
    // Unlike open failures, every failed write is logged.
    if (result.write_error)
        putlog(LOG_ERRORS, "failed to write into %s: %s", plogfile.c_str(),
               strerror(result.write_error));
}

void performance_set_slot_counter(ThreadSlotCounts (*count)()) {
    slot_counter.store(count, std::memory_order_release);
}

// The next deadline moves forward by the interval each round. When a write overran it, say by
// taking 5 s on a 2 s beat, the deadline restarts from now, so the missed records are not written
// back to back.
void performance_check() {
    using clock = std::chrono::steady_clock;
    const auto interval = std::chrono::seconds(performance_log_write_invl);
    auto next = clock::now();
    for (;;) {
        // While the log does not exist yet, the beat keeps running and nothing is written.
        if (performance_log) performance_log->Write();
        // Records keep their two-second beat; one that took longer than
        // that does not make the next ones crowd in.
        next += interval;
        if (next < clock::now()) next = clock::now() + interval;
        std::this_thread::sleep_until(next);
    }
}

// Goes through the same descriptor and lock as Write, so a rotation never falls in the middle of
// an append.
void performance_log_rotate() {
    log_file_rotate(performance_file);
}
