/*
 * Builds Store entries from their configuration, names object files, turns journal lines into text
 * and back, and runs the paced deletion queue. An object's file lies in one of the subdirectories
 * chosen by hash_key(256, key) and is named by the MD5 of its key. journal_format writes ten
 * tab-separated fields; journal_parse reads lines of five fields or more and takes the refresh and
 * MD5 fields only when they are there. UnlinkQueue's own thread and the add, zap and pending calls
 * share one mutex over the queue, and the destructor stops the thread before deleting what is
 * left.
 */
#include "cache/store.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "config/fields/cache.h"
#include "log/log.h"
#include "util/digest.h"
#include "util/hash.h"
#include "util/signal_stack.h"
#include "util/text.h"

namespace {

// Deletions are paced: at most one per this many milliseconds.
constexpr int UNLINK_PAUSE_MS = 10;

// Takes the whole text as one number: false for empty text, a stray character ("12x" stops short
// of the end) or a value outside T's range; from_chars takes no leading '+' or blank.
template <typename T>
bool number(std::string_view text, T &out) {
    if (text.empty()) return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

// Trailing slashes are cut so journal_path and object_filename join with a single '/'; a directory
// of just "/" keeps its one character.
Store::Store(const Item &item)
    : RuleHead(item, {.enabled = CACHE_STORE_ENABLED,
                      .comment = CACHE_STORE_COMMENT,
                      .profiles = CACHE_STORE_PROFILES}),
      directory(item.text(CACHE_STORE_DIRECTORY)),
      size(item.field_get(CACHE_STORE_SIZE).lvalue),
      cleansize(item.field_get(CACHE_STORE_CLEANSIZE).lvalue),
      md5(item.flag(CACHE_STORE_MD5)) {
    while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
}

Store::~Store() {
    if (journal_fd >= 0) close(journal_fd);
}

std::string object_filename(const std::string &directory, const std::string &key,
                            unsigned *subdirectory) {
    unsigned bucket = hash_key(256, key);
    if (subdirectory) *subdirectory = bucket;
    char name[16];
    // "%.2x" pads to two hex digits, so bucket 10 gives "/0a/".
    snprintf(name, sizeof name, "/%.2x/", bucket);
    return directory + name + md5_string(key);
}

bool journal_key_ok(std::string_view key) {
    // Leaves 256 bytes of a journal line for the flags, the numbers and the MD5. A TAB would split
    // the key into two fields and a newline would end the line; bytes of 0x80 and above pass.
    if (key.empty() || key.size() > JOURNAL_LINE_MAX - 256) return false;
    for (unsigned char c : key)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

std::string journal_format(const JournalLine &line) {
    char numbers[256];
    // Seven numbers, each after a tab, with a closing tab before the MD5, which is written as "0"
    // when empty, as JournalLine's default is.
    snprintf(numbers, sizeof numbers, "\t%llu\t%llu\t%llu\t%u\t%u\t%u\t%u\t",
             static_cast<unsigned long long>(line.size),
             static_cast<unsigned long long>(line.mtime),
             static_cast<unsigned long long>(line.atime), line.minage, line.maxage, line.defaultage,
             line.lmfactor);
    return std::to_string(line.flags) + "\t" + line.key + numbers +
           (line.md5.empty() ? "0" : line.md5);
}

std::optional<JournalLine> journal_parse(std::string_view text) {
    // A line that ends in CRLF parses like one that ends in LF.
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    std::vector<std::string_view> fields;
    // Splits at every tab: text without one is a single field, and a trailing tab adds an empty
    // field, which number() then refuses.
    while (true) {
        size_t tab = text.find('\t');
        fields.push_back(text.substr(0, tab));
        if (tab == std::string_view::npos) break;
        text.remove_prefix(tab + 1);
    }
    // Flags, key, size, mtime and atime are required; with six to eight fields the refresh fields
    // are ignored and has_refresh stays false.
    if (fields.size() < 5) return std::nullopt;
    JournalLine line;
    line.key = std::string(fields[1]);
    // Read unsigned, so a negative time is refused.
    unsigned long long mtime = 0, atime = 0;
    if (!number(fields[0], line.flags) || !journal_key_ok(line.key) ||
        !number(fields[2], line.size) || !number(fields[3], mtime) || !number(fields[4], atime))
        return std::nullopt;
    line.mtime = static_cast<time_t>(mtime);
    line.atime = static_cast<time_t>(atime);
    if (fields.size() >= 9) {
        if (!number(fields[5], line.minage) || !number(fields[6], line.maxage) ||
            !number(fields[7], line.defaultage) || !number(fields[8], line.lmfactor))
            return std::nullopt;
        line.has_refresh = true;
    }
    if (fields.size() >= 10 && !fields[9].empty()) {
        // A control byte (a CR) would not be written back as it was read.
        if (has_control_bytes(fields[9])) return std::nullopt;
        line.md5 = std::string(fields[9]);
    }
    return line;
}

// thread_ is the last member declared, so the mutex, queue and stop flag exist before run starts.
UnlinkQueue::UnlinkQueue() : thread_([this] { run(); }) {}

UnlinkQueue::~UnlinkQueue() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock, so run sees it either before it waits or through the wait's
        // predicate.
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    // After the join nothing else takes entries, and what is left is deleted without the pause.
    drain();
}

void UnlinkQueue::add(const std::string &path) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(path);
    }
    wake_.notify_one();
}

void UnlinkQueue::zap(const std::string &path) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase(queue_, path);
}

size_t UnlinkQueue::pending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

// Deletes the first queued file; the lock is held while deleting, so that a
// zap of the same name cannot come between the look and the unlink.
bool UnlinkQueue::unlink_one(std::unique_lock<std::mutex> &lock) {
    if (queue_.empty()) return false;
    std::string path = std::move(queue_.front());
    queue_.pop_front();
    // failed is 0 when the file was deleted or was already gone; errno is read in the same
    // expression, before any other call can change it.
    int failed = unlink(path.c_str()) != 0 && errno != ENOENT ? errno : 0;
    // Other requests for the same name are done with too.
    std::erase(queue_, path);
    if (failed) {
        // The count is taken before the lock is let go, and logging is done without the lock so
        // that add and zap are not held up.
        size_t left = queue_.size();
        lock.unlock();
        putlog(LOG_ERRORS | LOG_CACHE, "%s: delete failed, another %zu to be deleted", path.c_str(),
               left);
        lock.lock();
    }
    return true;
}

void UnlinkQueue::drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (unlink_one(lock)) {
    }
}

void UnlinkQueue::run() {
    signal_stack_install();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (queue_.empty()) {
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            continue;
        }
        unlink_one(lock);
        // The pause, without the lock: adds and zaps go on meanwhile.
        wake_.wait_for(lock, std::chrono::milliseconds(UNLINK_PAUSE_MS),
                       [this] { return stopping_; });
    }
}
