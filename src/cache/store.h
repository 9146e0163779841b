// Disk stores of the cache: one file per object under a store directory (256
// sub-directories named by two hex digits), a journal of object states that
// start-up reads back, and a paced queue of files to delete.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/rule_head.h"
#include "config/section.h"

// One entry of the "store" subsection and its running state. The state is
// guarded by the cache section's mutex, but for the journal's descriptor.
struct Store : RuleHead {
    explicit Store(const Item &item);
    ~Store();  // closes the journal
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    std::string directory;
    uint64_t size = 0;       // bytes allowed
    uint64_t cleansize = 0;  // bytes a cleaning of a full store frees
    bool md5 = false;        // keep and verify an MD5 of every object

    // The journal opened for appending: used, opened and closed only by the
    // thread that writes the journal (with the section's journal writing
    // mutex), never on an event loop.
    int journal_fd = -1;
    // Journal lines of state changes not written yet, in order: a loop only
    // queues them, and a thread off the loops appends them.
    std::vector<std::string> journal_pending;
    unsigned appended = 0;  // lines queued since the last rewrite
    int entries = 0;        // objects on disk
    uint64_t bytes = 0;     // their bytes
    bool full = false;      // over its size, or the disk is full
    time_t rewritten = 0;   // last journal rewrite
    uint64_t target = 0;    // bytes the current cleaning aims at
    bool rewrite_due = false;

    // A store the configuration leaves out or that lacks a place or size.
    bool usable() const { return enabled && !directory.empty() && size > 0; }
    std::string journal_path() const { return directory + "/journal"; }
};

// An object's file: the store directory, the two hex digits of
// hash_key(256, key), and the MD5 of the key.
std::string object_filename(const std::string &directory, const std::string &key,
                            unsigned *subdirectory = nullptr);

// True when `key` may go into a journal: no control bytes (a TAB or newline
// would break the line) and short enough for a journal line.
bool journal_key_ok(std::string_view key);

// One journal line: the object's state.
struct JournalLine {
    int flags = 0;
    std::string key;
    uint64_t size = 0;
    time_t mtime = 0, atime = 0;
    bool has_refresh = false;  // fields 5 to 8 present
    unsigned minage = 0, maxage = 0, defaultage = 0, lmfactor = 0;
    std::string md5 = "0";
};
std::string journal_format(const JournalLine &line);
// Nullopt for a line of fewer than 5 fields or with fields that are not
// numbers where numbers belong (a damaged journal loses that line only).
std::optional<JournalLine> journal_parse(std::string_view text);
// Longest journal line read or written.
constexpr size_t JOURNAL_LINE_MAX = 8192;

// The paced deletion queue: files are unlinked one every 10 ms by its own
// thread, so that clearing a large store does not starve the disk.
class UnlinkQueue {
  public:
    UnlinkQueue();
    ~UnlinkQueue();  // stops the thread; files still queued are deleted first
    UnlinkQueue(const UnlinkQueue &) = delete;
    UnlinkQueue &operator=(const UnlinkQueue &) = delete;

    void add(const std::string &path);
    // Removes every queued entry of `path`: a file about to be created there
    // must not be deleted by an older request.
    void zap(const std::string &path);
    // Deletes everything queued at once, without the pause.
    void drain();
    size_t pending();

  private:
    void run();
    bool unlink_one(std::unique_lock<std::mutex> &lock);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> queue_;
    bool stopping_ = false;
    std::thread thread_;
};
