// The cache section's disk stores: choosing a store, creating and mapping
// object files, the journals and cleaning.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "cache/cache.h"
#include "log/log.h"
#include "log/performance.h"
#include "util/digest.h"
#include "util/filebuf.h"
#include "util/offload.h"
#include "util/signal_stack.h"
#include "util/times.h"

namespace {

// Journal lines appended before a rewrite when the setting says 0.
constexpr unsigned JOURNAL_ENTRIES_DEFAULT = 128000;
// Shortest time between two rewrites of one journal.
constexpr time_t JOURNAL_REWRITE_GAP = 30;
// How often the journal thread looks for due rewrites on its own.
constexpr auto JOURNAL_LOOK = std::chrono::seconds(5);
// Longest header text looked for at the start of an object file.
constexpr size_t HEADER_MAX = 65536;
// The least a cleaning of a full store frees.
constexpr uint64_t CLEAN_MIN = 10000000;

unsigned percent(uint64_t bytes, uint64_t limit) {
    if (!bytes || !limit) return 0;
    return static_cast<unsigned>(static_cast<float>(bytes) / static_cast<float>(limit) * 100.0f);
}

bool whole_md5(const std::string &text) {
    return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// Writes all of `text`; false with errno set.
bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

std::shared_ptr<Store> CacheSection::store_for(const CacheAsker &asker, const std::string &key) {
    // Keys a journal line cannot hold stay in memory.
    if (!journal_key_ok(key) || storeselect < 0 || storeselect > 1) return nullptr;
    static const StringList none;
    std::shared_ptr<Store> best;
    uint64_t best_score = 0;
    for (const auto &store : stores) {
        if (!store->usable()) continue;
        if (store->bytes > store->size) store->full = true;  // still eligible
        if (!store->applies_to(asker.ldap_profiles ? *asker.ldap_profiles : none,
                               asker.profiles ? *asker.profiles : none))
            continue;
        uint64_t score = storeselect == 0 ? store->bytes : percent(store->bytes, store->size);
        if (!best || score < best_score) {
            best = store;
            best_score = score;
        }
    }
    return best;
}

namespace {

// Makes an object's file: its directory, then a new file under the name (an
// older copy's file, which its readers may still map, is unlinked first, so
// it is never truncated under them), with `capacity` bytes reserved so that
// a full disk is an error here, never a SIGBUS when the mapping is written.
// Blocks on the disk: runs on the offload pool.
void make_file(const std::string &path, size_t capacity, int &fd, int &error, size_t &reserved) {
    std::string directory = path.substr(0, path.rfind('/'));
    fd = -1;
    error = 0;
    reserved = 0;
    if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
        error = errno;
        putlog(LOG_ERRORS | LOG_CACHE, "%s [%d:%s]", directory.c_str(), error, strerror(error));
        return;
    }
    unlink(path.c_str());
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = errno;
        putlog(LOG_ERRORS | LOG_CACHE, "%s [%d:%s]", path.c_str(), error, strerror(error));
        return;
    }
    if (capacity == 0) return;
    if (int failed = posix_fallocate(fd, 0, static_cast<off_t>(capacity)); failed != 0) {
        putlog(LOG_ERRORS | LOG_CACHE,
               "%s: [system: posix_fallocate:%d:%s] failed to reserve %zu bytes", path.c_str(),
               failed, strerror(failed), capacity);
        close(fd);
        unlink(path.c_str());
        fd = -1;
        error = failed;
        return;
    }
    reserved = capacity;
}

}  // namespace

CacheSection::PreparedFile CacheSection::file_prepare(const CacheAsker &asker,
                                                      const std::string &key, size_t capacity,
                                                      std::shared_ptr<Store> store) {
    PreparedFile file;
    {
        CacheLock lock(*this);
        if (!store) store = store_for(asker, key);
        if (!store || !store->usable() ||
            std::find(stores.begin(), stores.end(), store) == stores.end())
            return file;
        file.store = store;
        file.key = key;
        file.path = object_filename(store->directory, key);
        // A queued deletion of this name must not remove the new file.
        unlinks->zap(file.path);
        names_in_preparation[file.path]++;
    }
    offload(OffloadKind::Disk,
            [&] { make_file(file.path, capacity, file.fd, file.error, file.reserved); });
    return file;
}

void CacheSection::name_prepared(const std::string &path) {
    auto found = names_in_preparation.find(path);
    if (found != names_in_preparation.end() && --found->second <= 0)
        names_in_preparation.erase(found);
}

void CacheSection::file_discard(PreparedFile &file) {
    if (!file.store) return;
    name_prepared(file.path);
    if (file.fd >= 0) {
        close(file.fd);
        file.fd = -1;
        // The name is this file's now: the copy that had it has lost its
        // file and goes (its readers keep their mapping), and the file goes
        // by the deletion queue.
        if (auto found = table.find(file.key); found != table.end()) {
            CACHEMAP *holder = found->second.get();
            if ((holder->flags & CACHE_DISK) && holder->store &&
                holder->store->directory == file.store->directory &&
                !(holder->flags & CACHE_WRITING)) {
                holder->refcount++;
                invalidate_unlocked(holder);
            }
        }
        unlinks->add(file.path);
    } else if (file.error == ENOSPC) {
        file.store->full = true;
    }
    file.store.reset();
}

bool CacheSection::file_create(CACHEMAP *object, PreparedFile *file) {
    Store &store = *object->store;
    PreparedFile made;
    if (file && file->store == object->store && file->key == object->key) {
        made = std::move(*file);
        *file = PreparedFile{};
        name_prepared(made.path);
    } else {
        // Every caller prepares the file off the loop; this is the fallback
        // for a store that a copy was given some other way.
        made.path = object_filename(store.directory, object->key);
        make_file(made.path, 0, made.fd, made.error, made.reserved);
    }
    // The copy this one replaces may have queued the name for deletion
    // just now: it is the new file's.
    unlinks->zap(made.path);
    if (made.fd < 0) {
        if (made.error == ENOSPC) {
            store.full = true;
            return false;
        }
        // No file: the copy stays in memory only.
        object->store.reset();
        return true;
    }
    object->fd = made.fd;
    object->allocated = made.reserved;
    object->unsynced = true;
    object->flags |= CACHE_DISK;
    store.entries++;
    journal_add(object);
    return true;
}

bool CacheSection::file_load(CACHEMAP *object) {
    if (!(object->flags & CACHE_DISK) || !object->store || object->map) {
        putlog(LOG_ERRORS | LOG_CACHE, "corrupt object: %s", object->key.c_str());
        return false;
    }
    std::string path = object_filename(object->store->directory, object->key);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        putlog(LOG_ERRORS | LOG_CACHE, "failed to open cache file: %s", path.c_str());
        return false;
    }
    struct stat status = {};
    // A file shorter than the journal says would fault when read: a miss.
    if (fstat(fd, &status) != 0 || status.st_size <= 0 ||
        static_cast<uint64_t>(status.st_size) != object->size) {
        putlog(LOG_ERRORS | LOG_CACHE,
               "%s: file meta information didn't match journaled data (file %lld bytes, journal "
               "%zu)",
               path.c_str(), static_cast<long long>(status.st_size), object->size);
        close(fd);
        return false;
    }
    void *map = mmap(nullptr, object->size, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED) {
        putlog(LOG_ERRORS | LOG_CACHE, "%s: [system: mmap:%d:%s] unable to create memory map",
               object->key.c_str(), errno, strerror(errno));
        return false;
    }
    std::string_view bytes(static_cast<const char *>(map), object->size);
    size_t end = bytes.substr(0, HEADER_MAX).find("\r\n\r\n");
    std::unique_ptr<HEADER> header;
    if (end != std::string_view::npos && cache_header_parser)
        header = cache_header_parser(bytes.substr(0, end + 4));
    // The body must be exactly what the stored header announced (a 204
    // announces none).
    bool length_known =
        header && ((header->header_flags & HEADER_CONTENT_LENGTH) || header->code == 204);
    if (!length_known || end + 4 + header->content_length != object->size) {
        putlog(LOG_ERRORS | LOG_CACHE, "corrupt object: %s", object->key.c_str());
        munmap(map, object->size);
        return false;
    }
    madvise(map, object->size, MADV_WILLNEED);
    object->map = static_cast<char *>(map);
    object->capacity = object->size;
    object->header_length = end + 4;
    object->header = std::move(header);
    object->flags |= CACHE_MEM;
    mem_objects++;
    performance_count(&PerformanceLog::set_cache_mmaps_created, 1);
    mem_bytes += object->size;
    // Digests are compared in full, also those beginning with "0".
    object->verified = !(object->store->md5 && whole_md5(object->md5));
    return true;
}

JournalLine CacheSection::journal_line(const CACHEMAP *object) const {
    JournalLine line;
    // A file not yet synced is not complete for a restart.
    line.flags =
        static_cast<int>(object->flags | (object->unsynced ? uint32_t{CACHE_WRITING} : 0u));
    line.key = object->key;
    line.size = object->size;
    line.mtime = object->mtime;
    line.atime = object->atime;
    line.has_refresh = true;
    line.minage = object->minage;
    line.maxage = object->maxage;
    line.defaultage = object->defaultage;
    line.lmfactor = object->lmfactor;
    line.md5 = object->md5;
    return line;
}

void CacheSection::journal_add(CACHEMAP *object) {
    Store *store = object->store.get();
    if (!store || !(object->flags & CACHE_DISK) || !journal_key_ok(object->key)) return;
    std::string line = "\n" + journal_format(journal_line(object));
    if (line.size() > JOURNAL_LINE_MAX) return;
    store->journal_pending.push_back(std::move(line));
    unsigned limit = journalentries ? journalentries : JOURNAL_ENTRIES_DEFAULT;
    if (++store->appended >= limit) store->rewrite_due = true;
    journal_notify();
}

void CacheSection::journal_notify() {
    std::lock_guard<std::mutex> lock(journal_mutex);
    journal_work = true;
    journal_wake.notify_one();
}

void CacheSection::journal_append(Store &store, const std::string &text) {
    std::string path = store.journal_path();
    if (store.journal_fd < 0) {
        store.journal_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (store.journal_fd < 0) {
            putlog(LOG_ERRORS | LOG_CACHE, "[system: open:%d:%s] unable to open file %s", errno,
                   strerror(errno), path.c_str());
            return;
        }
        putlog(LOG_CACHE, "opened new %s", path.c_str());
    }
    if (!write_all(store.journal_fd, text))
        putlog(LOG_ERRORS | LOG_CACHE, "[system: write:%d:%s] failed to write to [%d] %s", errno,
               strerror(errno), store.journal_fd, path.c_str());
}

void CacheSection::journal_flush() {
    std::lock_guard<std::mutex> writing(journal_write_mutex);
    std::vector<std::pair<std::shared_ptr<Store>, std::string>> batches;
    {
        CacheLock lock(*this);
        for (const auto &store : stores) {
            if (store->journal_pending.empty()) continue;
            std::string text;
            for (const std::string &line : store->journal_pending) text += line;
            store->journal_pending.clear();
            batches.emplace_back(store, std::move(text));
        }
    }
    for (auto &[store, text] : batches) journal_append(*store, text);
}

void CacheSection::journal_read(const std::shared_ptr<Store> &store) {
    std::string path = store->journal_path();
    Filebuf journal;
    if (journal.Read(path.c_str()) < 0) {
        path = store->directory + "/journal.new";
        if (journal.Read(path.c_str()) < 0) {
            putlog(LOG_WARNINGS | LOG_CACHE,
                   "store: %s journal missing, all cached objects have been lost",
                   store->directory.c_str());
            return;
        }
    }
    putlog(LOG_CACHE, "reading journal: %s", path.c_str());
    std::string_view rest = journal.view();
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view text = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (text.empty() || text.size() > JOURNAL_LINE_MAX) continue;
        std::optional<JournalLine> line = journal_parse(text);
        if (!line) continue;
        CACHEMAP *object = nullptr;
        if (auto found = table.find(line->key); found != table.end()) {
            object = found->second.get();
            if (object->refcount > 0) continue;
            // The newer copy of another store wins.
            if (object->store && object->store != store && object->mtime > line->mtime) continue;
            // A copy in memory with other bytes than the file is not this line's.
            if (object->map && object->size != line->size) continue;
        } else {
            auto fresh = std::make_unique<CACHEMAP>();
            fresh->key = line->key;
            object = fresh.get();
            table[line->key] = std::move(fresh);
        }
        object->size = line->size;
        object->flags = static_cast<uint32_t>(line->flags);
        object->mtime = line->mtime;
        object->atime = line->atime;
        if (line->has_refresh) {
            object->minage = line->minage;
            object->maxage = line->maxage;
            object->defaultage = line->defaultage;
            object->lmfactor = line->lmfactor;
            object->refresh_rule = true;
        } else {
            object->refresh_rule = false;
            select_refresh({}, object);
        }
        object->md5 = line->md5;
        object->store = store;
    }
    std::vector<CACHEMAP *> dead;
    for (auto &[key, object] : table) {
        if (object->store != store || object->refcount > 0) continue;
        object->flags &= ~(CACHE_EXPIRED | CACHE_VALIDATE | CACHE_PREFETCHED | CACHE_VIOLATION |
                           CACHE_COND | CACHE_BUFFERWAIT | CACHE_MEM);
        if (object->map) object->flags |= CACHE_MEM;
        // Counted in the store, and taken out again when it is dropped.
        if (object->flags & CACHE_DISK) {
            store->entries++;
            store->bytes += object->size;
        }
        if ((object->flags & (CACHE_WRITING | CACHE_INVALID | CACHE_DISK | CACHE_DISCARD)) !=
            CACHE_DISK)
            dead.push_back(object.get());
    }
    for (CACHEMAP *object : dead) {
        putlog(LOG_DEBUGGING | LOG_CACHE, "object %s final state was invalid: %d",
               object->key.c_str(), static_cast<int>(object->flags));
        mem_delete(object);
        if (object->flags & CACHE_DISK) disk_delete(object);
        table.erase(object->key);
    }
}

void CacheSection::journal_rewrite(const std::shared_ptr<Store> &store, bool now_wanted) {
    std::lock_guard<std::mutex> writing(journal_write_mutex);
    std::string text, directory;
    // Lines queued before the snapshot: the new journal holds their states.
    std::vector<std::string> replaced;
    {
        CacheLock lock(*this);
        time_t now = utc_time();
        if (!store->usable() || std::find(stores.begin(), stores.end(), store) == stores.end())
            return;
        if (!now_wanted && store->rewritten && store->rewritten + JOURNAL_REWRITE_GAP - 1 >= now)
            return;
        if (!store->rewritten) store->rewritten = now;
        for (const auto &[key, object] : table)
            if (object->store == store && (object->flags & CACHE_DISK) && journal_key_ok(key))
                text += journal_format(journal_line(object.get())) + "\n";
        replaced.swap(store->journal_pending);
        store->rewrite_due = false;
        store->appended = 0;
        directory = store->directory;
    }
    // The file work runs without the section lock; lines queued meanwhile
    // are appended to the new journal by the next flush.
    putlog(LOG_CACHE, "writing new journal for %s", directory.c_str());
    std::string fresh = directory + "/journal.new", path = directory + "/journal";
    bool done = false;
    int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        putlog(LOG_ERRORS | LOG_CACHE, "failed to open new journal: %s", fresh.c_str());
    } else if (!write_all(fd, text) || fsync(fd) != 0) {
        putlog(LOG_ERRORS | LOG_CACHE, "%s: [system: fsync:%d:%s] unable to write in journal",
               fresh.c_str(), errno, strerror(errno));
        close(fd);
    } else if (close(fd) != 0) {
        putlog(LOG_ERRORS | LOG_CACHE, "%s: [system: fclose] unable to close the file pointer",
               fresh.c_str());
    } else if (rename(fresh.c_str(), path.c_str()) != 0) {
        putlog(LOG_ERRORS | LOG_CACHE, "%s: [system: rename:%d:%s] journal rename failed",
               path.c_str(), errno, strerror(errno));
    } else {
        done = true;
    }
    if (!done) {
        // The old journal stays, and still needs the lines it had not got.
        std::string rest;
        for (const std::string &line : replaced) rest += line;
        if (!rest.empty()) journal_append(*store, rest);
        return;
    }
    // The append descriptor still names the replaced file.
    if (store->journal_fd >= 0) close(store->journal_fd);
    store->journal_fd = -1;
    CacheLock lock(*this);
    store->rewritten = utc_time();
}

void CacheSection::journal_rewrite_due() {
    std::vector<std::shared_ptr<Store>> due;
    {
        CacheLock lock(*this);
        for (const auto &store : stores)
            if (store->rewrite_due) due.push_back(store);
    }
    for (const auto &store : due) journal_rewrite(store);
}

void CacheSection::journal_thread_run() {
    signal_stack_install();
    std::unique_lock<std::mutex> lock(journal_mutex);
    while (!journal_stop) {
        journal_wake.wait_for(lock, JOURNAL_LOOK, [this] { return journal_stop || journal_work; });
        if (journal_stop) break;
        journal_work = false;
        lock.unlock();
        journal_flush();
        journal_rewrite_due();
        lock.lock();
    }
}

void CacheSection::disk_delete(CACHEMAP *object) {
    putlog(LOG_DEBUGGING | LOG_CACHE, "unlinking: %s", object->key.c_str());
    if (object->fd >= 0) {
        close(object->fd);
        object->fd = -1;
    }
    object->flags &= ~CACHE_DISK;
    Store *store = object->store.get();
    if (!store) return;
    // A newer copy of the key may own the file name by now; its file stays.
    auto found = table.find(object->key);
    bool successor = found != table.end() && found->second.get() != object &&
                     (found->second->flags & CACHE_DISK) && found->second->store &&
                     found->second->store->directory == store->directory;
    std::string path =
        store->directory.empty() ? "" : object_filename(store->directory, object->key);
    if (!path.empty() && !successor && !names_in_preparation.count(path)) unlinks->add(path);
    store->bytes -= std::min(store->bytes, static_cast<uint64_t>(object->size));
    store->entries = std::max(0, store->entries - 1);
}

void CacheSection::stores_update() {
    // Objects of the stores just replaced: kept in memory when mapped (their
    // store's journal re-attaches them below), else forgotten (the file stays).
    std::vector<std::string> forgotten;
    for (auto &[key, object] : table) {
        if (!object->store) continue;
        if (object->map || object->refcount > 0) {
            object->store.reset();
            object->flags &= ~CACHE_DISK;
        } else {
            forgotten.push_back(key);
        }
    }
    for (const std::string &key : forgotten) table.erase(key);
    for (auto &object : graveyard) {
        object->store.reset();
        object->flags &= ~CACHE_DISK;
    }
    for (const auto &store : stores) {
        if (!store->usable()) continue;
        mkdir(store->directory.c_str(), 0755);
        store->entries = 0;
        store->bytes = 0;
        journal_read(store);
        store->rewritten = 0;
        store->rewrite_due = true;
    }
    journal_notify();
}

size_t CacheSection::unlinks_pending() {
    return unlinks->pending();
}

std::vector<CacheSection::StoreFigures> CacheSection::store_figures() {
    CacheLock lock(*this);
    std::vector<StoreFigures> figures;
    for (const auto &store : stores)
        figures.push_back(
            {store->directory, store->entries, store->bytes, store->size, store->full});
    return figures;
}

void CacheSection::graceful_exit() {
    putlog(LOG_CACHE, "starting graceful exit");
    unlinks->drain();
    // Complete objects whose writers have not synced them yet are synced
    // here, so that the journal keeps them.
    std::vector<std::pair<std::string, int>> unsynced;
    {
        CacheLock lock(*this);
        for (const auto &[key, object] : table)
            if (object->unsynced && object->fd >= 0 &&
                !(object->flags & (CACHE_WRITING | CACHE_INVALID)))
                if (int fd = fcntl(object->fd, F_DUPFD_CLOEXEC, 0); fd >= 0)
                    unsynced.emplace_back(key, fd);
    }
    std::vector<std::string> synced;
    for (auto &[key, fd] : unsynced) {
        if (fsync(fd) == 0) synced.push_back(key);
        close(fd);
    }
    std::vector<std::shared_ptr<Store>> all;
    {
        CacheLock lock(*this);
        for (const std::string &key : synced)
            if (auto found = table.find(key); found != table.end()) {
                found->second->unsynced = false;
                // Its MD5 is not known yet: it is taken as it is.
                found->second->md5 = "0";
            }
        for (const auto &store : stores)
            if (store->usable()) all.push_back(store);
    }
    // Whatever the journal thread is doing: it finishes first (the writing
    // mutex), and these rewrites hold every copy completed until now.
    for (const auto &store : all) journal_rewrite(store, true);
    // What was queued after the rewrites took their snapshots.
    journal_flush();
    putlog(LOG_CACHE, "graceful exit done");
}

void CacheSection::clean(bool store_over) {
    time_t now = utc_time();
    time_t interval = cleaninterval ? cleaninterval : 30;
    // Stores are cleaned at most once per interval; memory whenever it is over.
    bool stores_due = store_over && (!last_clean || now >= last_clean + interval);
    if (store_over && !stores_due) {
        if (!clean_warned) {
            clean_warned = true;
            for (const auto &store : stores)
                if (store->usable() && store->bytes > store->size) {
                    putlog(LOG_WARNINGS | LOG_CACHE,
                           "disk store: %s, entries: %d entries, bytes: %llu, used: %u%%",
                           store->directory.c_str(), store->entries,
                           static_cast<unsigned long long>(store->bytes),
                           percent(store->bytes, store->size));
                    putlog(LOG_WARNINGS | LOG_CACHE,
                           "disk store %s is underdimensioned, please consider increasing it",
                           store->directory.c_str());
                }
        }
    }
    if (stores_due) {
        putlog(LOG_CACHE, "cleaning triggered");
        last_clean = now;
        clean_warned = false;
        for (const auto &store : stores) {
            if (!store->usable()) continue;
            putlog(LOG_CACHE,
                   "before cleaning: disk store: %s, entries: %d entries, bytes: %llu, used: "
                   "%u%%, diskfull: %d",
                   store->directory.c_str(), store->entries,
                   static_cast<unsigned long long>(store->bytes),
                   percent(store->bytes, store->size), store->full ? 1 : 0);
            uint64_t freed = std::max(store->cleansize, CLEAN_MIN);
            // Never below zero, whatever the sizes.
            store->target = store->full || store->bytes > store->size
                                ? store->bytes - std::min(store->bytes, freed)
                                : store->size;
        }
    }
    size_t target = memsize;
    if (mem_bytes > memsize) target = memsize > memextra ? memsize - memextra : 0;
    int object_target = mem_objects + 500 >= CACHE_MAX_MEMENTRIES ? CACHE_MAX_MEMENTRIES - 500
                                                                  : CACHE_MAX_MEMENTRIES;
    std::vector<CACHEMAP *> idle;
    for (auto &[key, object] : table)
        if (object->refcount == 0) idle.push_back(object.get());
    std::sort(idle.begin(), idle.end(), [](const CACHEMAP *a, const CACHEMAP *b) {
        return a->atime != b->atime ? a->atime < b->atime : a->use_serial < b->use_serial;
    });
    for (CACHEMAP *object : idle) {
        bool due = (object->flags & CACHE_DISCARD) && object->mtime + 60 < now;
        Store *store = (object->flags & CACHE_DISK) ? object->store.get() : nullptr;
        bool store_cut = store && stores_due && store->bytes > store->target;
        bool memory_cut = object->map && (mem_bytes > target || mem_objects > object_target);
        if (due || store_cut || (memory_cut && !store)) {
            object->refcount++;
            invalidate_unlocked(object);
        } else if (memory_cut) {
            mem_delete(object);  // stays on disk
        }
    }
    if (stores_due)
        for (const auto &store : stores) {
            if (!store->usable()) continue;
            if (store->bytes <= store->target) store->full = false;
            putlog(LOG_CACHE,
                   "after cleaning: disk store: %s, entries: %d entries, bytes: %llu, used: "
                   "%u%%, diskfull: %d",
                   store->directory.c_str(), store->entries,
                   static_cast<unsigned long long>(store->bytes),
                   percent(store->bytes, store->size), store->full ? 1 : 0);
        }
    if (mem_bytes > (memsize > memextra ? memsize - memextra : 0) && memsize)
        putlog(LOG_DEBUGGING | LOG_CACHE,
               "memory cache: underdimensioned, please consider increasing memory cache size");
}
