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
#include <fstream>

#include "cache/cache.h"
#include "http/connection_t.h"
#include "log/log.h"
#include "log/performance.h"
#include "util/digest.h"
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

void CacheSection::select_store(CONNECTION_T *connection, CACHEMAP *object) {
    object->store.reset();
    // Keys a journal line cannot hold stay in memory.
    if (!journal_key_ok(object->key) || storeselect < 0 || storeselect > 1) return;
    static const StringList none;
    std::shared_ptr<Store> best;
    uint64_t best_score = 0;
    for (const auto &store : stores) {
        if (!store->usable()) continue;
        if (store->bytes > store->size) store->full = true;  // still eligible
        if (!store->applies_to(connection ? connection->req.ldap_profiles : none,
                               connection ? connection->req.profiles : none))
            continue;
        uint64_t score = storeselect == 0 ? store->bytes : percent(store->bytes, store->size);
        if (!best || score < best_score) {
            best = store;
            best_score = score;
        }
    }
    object->store = std::move(best);
}

bool CacheSection::file_create(CACHEMAP *object) {
    Store &store = *object->store;
    unsigned subdirectory = 0;
    std::string path = object_filename(store.directory, object->key, &subdirectory);
    std::string directory = path.substr(0, path.rfind('/'));
    if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
        int error = errno;
        putlog(LOG_ERRORS | LOG_CACHE, "%s [%d:%s]", directory.c_str(), error, strerror(error));
        if (error == ENOSPC) {
            store.full = true;
            return false;
        }
        putlog(LOG_ERRORS | LOG_CACHE, "store: %s: failed to create cache directory structure",
               store.directory.c_str());
        object->store.reset();
        return true;
    }
    // A queued deletion of this name must not remove the new file. A killed
    // copy still read through its mapping keeps its own file: then the name
    // is freed (at once, the new file needs it) rather than the old file
    // truncated under its readers.
    unlinks->zap(path);
    auto maps_the_name = [&](const CACHEMAP *other) {
        return other != object && other->key == object->key && other->map &&
               (other->flags & CACHE_DISK) && other->store &&
               other->store->directory == store.directory;
    };
    auto current = table.find(object->key);
    if ((current != table.end() && maps_the_name(current->second.get())) ||
        std::any_of(graveyard.begin(), graveyard.end(), [&](const std::unique_ptr<CACHEMAP> &dead) {
            return maps_the_name(dead.get());
        }))
        unlink(path.c_str());
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        int error = errno;
        putlog(LOG_ERRORS | LOG_CACHE, "%s [%d:%s]", store.directory.c_str(), error,
               strerror(error));
        if (error == ENOSPC) {
            store.full = true;
            return false;
        }
        object->store.reset();
        return true;
    }
    object->fd = fd;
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
    std::string path = store->journal_path();
    if (store->journal_fd < 0) {
        store->journal_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (store->journal_fd < 0) {
            putlog(LOG_ERRORS | LOG_CACHE, "%s: [system: open:%d:%s] unable to open file %s",
                   object->key.c_str(), errno, strerror(errno), path.c_str());
            return;
        }
        store->appended = 0;
        putlog(LOG_CACHE, "opened new %s", path.c_str());
    }
    std::string line = "\n" + journal_format(journal_line(object));
    if (line.size() > JOURNAL_LINE_MAX) return;
    if (!write_all(store->journal_fd, line))
        putlog(LOG_ERRORS | LOG_CACHE, "%s: [system: write:%d:%s] failed to write to [%d] %s",
               object->key.c_str(), errno, strerror(errno), store->journal_fd, path.c_str());
    if (store->rewriting) store->appended_during_rewrite.push_back(line);
    unsigned limit = journalentries ? journalentries : JOURNAL_ENTRIES_DEFAULT;
    if (++store->appended >= limit) {
        store->rewrite_due = true;
        journal_wake.notify_one();
    }
}

void CacheSection::journal_close(Store &store) {
    if (store.journal_fd < 0) return;
    close(store.journal_fd);
    store.journal_fd = -1;
}

void CacheSection::journal_read(const std::shared_ptr<Store> &store) {
    std::string path = store->journal_path();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        path = store->directory + "/journal.new";
        in.open(path, std::ios::binary);
    }
    if (!in) {
        putlog(LOG_WARNINGS | LOG_CACHE,
               "store: %s journal missing, all cached objects have been lost",
               store->directory.c_str());
        return;
    }
    putlog(LOG_CACHE, "reading journal: %s", path.c_str());
    std::string text;
    while (std::getline(in, text)) {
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
            select_refresh(nullptr, object);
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

void CacheSection::journal_rewrite(const std::shared_ptr<Store> &store) {
    std::string text, directory;
    {
        CacheLock lock(*this);
        time_t now = utc_time();
        if (store->rewriting || !store->usable() ||
            std::find(stores.begin(), stores.end(), store) == stores.end())
            return;
        if (store->rewritten && store->rewritten + JOURNAL_REWRITE_GAP - 1 >= now) return;
        if (!store->rewritten) store->rewritten = now;
        for (const auto &[key, object] : table)
            if (object->store == store && (object->flags & CACHE_DISK) && journal_key_ok(key))
                text += journal_format(journal_line(object.get())) + "\n";
        store->rewriting = true;
        store->rewrite_due = false;
        store->appended_during_rewrite.clear();
        directory = store->directory;
    }
    // The file work runs without the lock; lines appended meanwhile follow
    // into the new journal below.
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
    CacheLock lock(*this);
    store->rewriting = false;
    if (!done) {
        store->appended_during_rewrite.clear();
        return;
    }
    // The append descriptor still names the replaced file.
    journal_close(*store);
    store->journal_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    store->appended = 0;
    if (store->journal_fd >= 0)
        for (const std::string &line : store->appended_during_rewrite) {
            write_all(store->journal_fd, line);
            store->appended++;
        }
    store->appended_during_rewrite.clear();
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
    std::unique_lock<std::mutex> lock(journal_mutex);
    while (!journal_stop) {
        journal_wake.wait_for(lock, JOURNAL_LOOK);
        if (journal_stop) break;
        lock.unlock();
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
    if (!store->directory.empty() && !successor)
        unlinks->add(object_filename(store->directory, object->key));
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
    journal_wake.notify_one();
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
                if (int fd = dup(object->fd); fd >= 0) unsynced.emplace_back(key, fd);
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
            if (store->usable()) {
                store->rewritten = 0;
                all.push_back(store);
            }
    }
    for (const auto &store : all) journal_rewrite(store);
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
