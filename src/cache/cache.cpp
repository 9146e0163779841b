// The cache's objects: the table of copies and their mappings, opening and
// storing, Vary keys, refresh rules, revalidation and invalidation.
#include "cache/cache.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "config/fields/cache.h"
#include "log/log.h"
#include "log/performance.h"
#include "util/digest.h"
#include "util/filebuf.h"
#include "util/offload.h"
#include "util/text.h"
#include "util/times.h"
#include "util/wait.h"

CacheSection *cache_section = nullptr;
CacheHeaderParser cache_header_parser = nullptr;

namespace {

constexpr size_t MAP_STEP = 65536;
// How far ahead the file of a body of unknown length is reserved.
constexpr size_t FILE_STEP = 1 << 20;
// The stored header of a body whose length is not known yet ends with this
// line, padded to the width of the longest Content-Length line: the length
// takes its place once the body ended (the body's offset stays).
constexpr std::string_view LENGTH_SLOT = "Transfer-Encoding: chunked";
constexpr std::string_view LENGTH_FIELD = "Content-Length: ";
constexpr size_t LENGTH_SLOT_WIDTH = LENGTH_FIELD.size() + 20;
// Largest body without a length kept when no maxsize bounds it.
constexpr size_t OPEN_LENGTH_MAX = size_t{4} << 30;

}  // namespace

void CacheRef::drop() {
    if (!object_ || !cache_section) return;
    CACHEMAP *object = release();
    // A writer that did not finish leaves no partial object behind.
    if (writer_ && (cache_section->flag_get(object) & CACHE_WRITING))
        cache_section->invalidate(object);
    else
        cache_section->cache_close(object, false);
}

void CacheClaim::drop() {
    if (key_.empty()) return;
    if (cache_section) cache_section->fetch_done(key_);
    key_.clear();
}

bool CacheSection::fetch_or_wait(const std::string &key, CacheClaim &claim, int timeout_ms) {
    std::shared_ptr<WaitQueue> queue;
    uint64_t ticket = 0;
    {
        CacheLock lock(*this);
        // A writer came meanwhile: the caller looks again and follows it.
        if (table.count(key)) return false;
        auto found = fetching.find(key);
        if (found == fetching.end()) {
            fetching.emplace(key, std::make_shared<WaitQueue>());
            claim = CacheClaim(key);
            return true;
        }
        queue = found->second;
        ticket = queue->ticket();
    }
    queue->wait(ticket, timeout_ms);
    return false;
}

void CacheSection::fetch_done(const std::string &key) {
    CacheLock lock(*this);
    auto found = fetching.find(key);
    if (found == fetching.end()) return;
    found->second->notify_all();
    fetching.erase(found);
}

RefreshRule::RefreshRule(const Item &item)
    : RuleHead(item, {.enabled = CACHE_REFRESH_ENABLED,
                      .comment = CACHE_REFRESH_COMMENT,
                      .profiles = CACHE_REFRESH_PROFILES}),
      keep(item.flag(CACHE_REFRESH_KEEP)),
      minage(item.field_get(CACHE_REFRESH_MINAGE).uvalue),
      maxage(item.field_get(CACHE_REFRESH_MAXAGE).uvalue),
      defaultage(item.field_get(CACHE_REFRESH_DEFAULTAGE).uvalue),
      lmfactor(item.field_get(CACHE_REFRESH_LMFACTOR).uvalue) {}

std::string flag_string(uint32_t flags) {
    std::string out;
#define QV_CACHE_FLAG_TEXT(name, bit) \
    if ((flags & (bit)) && (bit) != CACHE_COND) out.append(#name).append(", ");
    QV_CACHE_FLAGS(QV_CACHE_FLAG_TEXT)
#undef QV_CACHE_FLAG_TEXT
    if (!out.empty()) out.resize(out.size() - 2);
    return out;
}

CacheSection::CacheSection() : Section("cache", 1) {
    {
        CacheLock lock(*this);
        update();
    }
    journal_thread = std::thread([this] { journal_thread_run(); });
}

CacheSection::~CacheSection() {
    {
        std::lock_guard<std::mutex> lock(journal_mutex);
        journal_stop = true;
    }
    journal_wake.notify_all();
    journal_thread.join();
    journal_flush();
    for (auto &[key, object] : table) mem_delete(object.get());
    for (auto &object : graveyard) mem_delete(object.get());
}

void CacheSection::update() {
    enabled = field_get(CACHE_ENABLED).value != 0;
    violations = field_get(CACHE_VIOLATIONS).value != 0;
    memsize = field_get(CACHE_MEMSIZE).uvalue;
    memextra = field_get(CACHE_MEMEXTRA).uvalue;
    minsize = field_get(CACHE_MINSIZE).uvalue;
    maxsize = field_get(CACHE_MAXSIZE).uvalue;
    prefetchwindow = field_get(CACHE_PREFETCHWINDOW).value;
    storeselect = field_get(CACHE_STORESELECT).value;
    journalentries = field_get(CACHE_JOURNALENTRIES).uvalue;
    cleaninterval = field_get(CACHE_CLEANINTERVAL).uvalue;
    refresh.clear();
    if (const Subsection *subsection = subsection_get("refresh"))
        for (const Item &item : subsection->items) refresh.emplace_back(item);
    // A store's journal closes with its last user (the journal writer may
    // hold it still).
    stores.clear();
    if (const Subsection *subsection = subsection_get("store"))
        for (const Item &item : subsection->items) stores.push_back(std::make_shared<Store>(item));
    stores_update();
}

void CacheSection::select_refresh(const CacheAsker &asker, CACHEMAP *object) {
    for (const RefreshRule &rule : refresh) {
        if (!rule.enabled) continue;
        if (asker.profiles && asker.ldap_profiles) {
            if (!rule.applies_to(*asker.ldap_profiles, *asker.profiles)) continue;
        } else if (!rule.profiles.empty() || !rule.ldapprofiles.empty()) {
            continue;
        }
        if (!rule.keep && !(object->flags & CACHE_FORCE)) object->flags |= CACHE_INVALID;
        object->minage = rule.minage;
        object->maxage = rule.maxage;
        object->defaultage = rule.defaultage;
        object->lmfactor = rule.lmfactor;
        object->refresh_rule = true;
        return;
    }
}

CACHEMAP *CacheSection::create(const CacheAsker &asker, const std::string &key, int mode,
                               time_t now) {
    auto object = std::make_unique<CACHEMAP>();
    object->key = key;
    object->flags = static_cast<uint32_t>(mode);
    if (mode & CACHE_COND) object->cond = std::make_unique<WaitQueue>();
    select_refresh(asker, object.get());
    object->mtime = now;
    object->refcount = 1;
    CACHEMAP *raw = object.get();
    table[key] = std::move(object);
    return raw;
}

CACHEMAP *CacheSection::cache_open(const CacheAsker &asker, const std::string &key,
                                   const std::string &header, int mode) {
    // A copy that will be stored gets its file first, off the loop and
    // without the lock; one that cannot be stored gets none.
    PreparedFile file;
    if ((mode & CACHE_MODE_STORE) && store_may_open(asker, key, header))
        file = file_prepare(asker, key, store_capacity(header));
    CACHEMAP *object = nullptr;
    bool unverified = false;
    {
        CacheLock lock(*this);
        object = open_locked(asker, key, header, mode, &file);
        file_discard(file);
        unverified = object && !object->verified;
    }
    if (unverified && !verify(object)) return nullptr;
    return object;
}

bool CacheSection::verify(CACHEMAP *object) {
    // The mapping of a complete object never changes and the reference
    // keeps it: read without the lock, off the event loop.
    std::string expected, computed;
    const char *map = nullptr;
    size_t size = 0;
    {
        CacheLock lock(*this);
        expected = object->md5;
        map = object->map;
        size = object->size;
    }
    if (map) offload(OffloadKind::Disk, [&] { computed = md5_string({map, size}); });
    CacheLock lock(*this);
    if (object->verified) return true;  // another reader checked it meanwhile
    if (map && computed == expected) {
        object->verified = true;
        return true;
    }
    putlog(LOG_ERRORS | LOG_CACHE, "%s: mismatch, expected: [%s] got: [%s]", object->key.c_str(),
           expected.c_str(), computed.c_str());
    invalidate_unlocked(object);
    return false;
}

bool CacheSection::store_may_open(const CacheAsker &asker, const std::string &key,
                                  const std::string &header) {
    // The refusals of open_locked that need no work: a file made for a copy
    // that is refused would take the name of the copy in use.
    if (asker.upstream_selected) return false;
    if (!cache_header_parser) return false;
    std::unique_ptr<HEADER> parsed = cache_header_parser(header);
    CacheLock lock(*this);
    if (!enabled || !parsed) return false;
    if (maxsize && parsed->content_length > maxsize) return false;
    auto found = table.find(key);
    if (found == table.end()) return true;
    const CACHEMAP *object = found->second.get();
    if (object->flags & (CACHE_INVALID | CACHE_WRITING)) return false;
    return !((object->flags & CACHE_PREFETCHED) && utc_time() - object->mtime <= prefetchwindow);
}

size_t CacheSection::store_capacity(const std::string &header) {
    std::unique_ptr<HEADER> parsed = cache_header_parser ? cache_header_parser(header) : nullptr;
    if (parsed && body_length_stated(*parsed))
        return header.size() + (parsed->code == 204 ? 0 : parsed->content_length);
    return 0;  // reserved as the body grows
}

CACHEMAP *CacheSection::open_locked(const CacheAsker &asker, const std::string &key,
                                    const std::string &header, int mode, PreparedFile *file) {
    time_t now = utc_time();
    if (!enabled || !cache_header_parser) return nullptr;
    bool store = mode & CACHE_MODE_STORE;
    if (store && asker.upstream_selected) return nullptr;

    CACHEMAP *object = nullptr;
    auto found = table.find(key);
    if (found != table.end()) {
        object = found->second.get();
        if (object->flags & CACHE_INVALID) {
            putlog(LOG_DEBUGGING | LOG_CACHE, "object is invalid");
            return nullptr;
        }
        if ((object->flags & CACHE_PREFETCHED) && now - object->mtime > prefetchwindow)
            object->flags &= ~CACHE_PREFETCHED;
        if (store) {
            // A copy being written is not written twice; one that is only
            // read is replaced (its readers keep it until they are done).
            if (object->flags & CACHE_WRITING) return nullptr;
            if (object->flags & CACHE_PREFETCHED) {
                putlog(LOG_CACHE, "attempted to recreate cached file within prefetch window");
                return nullptr;
            }
            putlog(LOG_DEBUGGING | LOG_CACHE, "recreating file");
            object->refcount++;  // the invalidation's own reference
            invalidate_unlocked(object);
            object = create(asker, key, mode | CACHE_WRITING | CACHE_COND, now);
        } else if ((object->flags & (CACHE_WRITING | CACHE_BUFFERWAIT)) ==
                   (CACHE_WRITING | CACHE_BUFFERWAIT)) {
            // Still buffered for a client that got the status page: the
            // caller shows the page again.
            object->refcount++;
            return object;
        } else {
            // An object still being written is followed: its reader gets
            // the bytes as they arrive.
            object->refcount++;
            if (!(object->flags & CACHE_MEM) && !file_load(object)) {
                invalidate_unlocked(object);
                return nullptr;
            }
        }
    } else {
        if (!store) return nullptr;
        object = create(asker, key, mode | CACHE_WRITING | CACHE_COND, now);
    }

    auto fail = [&]() -> CACHEMAP * {
        invalidate_unlocked(object);
        if (mem_objects >= CACHE_MAX_MEMENTRIES) clean();
        return nullptr;
    };
    if (object->flags & CACHE_INVALID) {
        putlog(LOG_DEBUGGING | LOG_CACHE, "refresh: uncachable: %s", key.c_str());
        return fail();
    }
    if ((object->flags & CACHE_DISCARD) && object->mtime + 60 < now) return fail();
    object->atime = now;
    object->use_serial = ++use_serial;

    if (store) {
        object->header = cache_header_parser(header);
        if (!object->header) {
            putlog(LOG_ERRORS | LOG_CACHE, "corrupt object: %s", key.c_str());
            return fail();
        }
        object->header_length = header.size();
        // The store whose file was made for it, when that store still is.
        object->store.reset();
        if (file && file->store && file->key == key &&
            std::find(stores.begin(), stores.end(), file->store) != stores.end())
            object->store = file->store;
        const HEADER &parsed = *object->header;
        if (maxsize && parsed.content_length > maxsize && !(object->flags & CACHE_FORCE)) {
            putlog(LOG_DEBUGGING | LOG_CACHE, "file size: %zu exceeds maxsize: %u",
                   parsed.content_length, maxsize);
            return fail();
        }
        if (add_unlocked(object, header.data(), header.size(), file) != 0) return nullptr;
        putlog(LOG_DEBUGGING | LOG_CACHE, "cache header offset: %zu", object->header_length);
    }
    if (!object->header || !object->header_length || !cacheable(*object->header)) {
        putlog(LOG_ERRORS | LOG_CACHE, "corrupt object: %s", key.c_str());
        return fail();
    }
    if (!store) {
        lifetime_read(object, now);
        // A copy the origin said no-cache for is used only once the origin
        // confirmed it (check asks for that every time); other modes that
        // would serve it as it stands do not get it.
        if ((object->flags & CACHE_VIOLATION) && !violations &&
            !(mode & (CACHE_MODE_OFFLINE | CACHE_MODE_VALIDATE))) {
            close_unlocked(object);
            return nullptr;
        }
    }
    bool store_over = object->store && object->store->bytes > object->store->size;
    if (store_over) object->store->full = true;
    if (mem_objects >= CACHE_MAX_MEMENTRIES || mem_bytes > memsize || store_over) clean(store_over);
    return object;
}

size_t CacheSection::capacity_for(const CACHEMAP *object, size_t extra) const {
    size_t needed = object->size + extra;
    if (needed <= object->capacity) return object->capacity;
    size_t capacity = (needed + MAP_STEP - 1) / MAP_STEP * MAP_STEP;
    const HEADER *header = object->header.get();
    if (header && (header->header_flags & HEADER_CONTENT_LENGTH) &&
        object->header_length + header->content_length >= needed)
        capacity = object->header_length + header->content_length;
    else if (header && header->code == 204 && object->header_length >= needed)
        capacity = object->header_length;  // no body follows
    return capacity;
}

bool CacheSection::file_reserve(CACHEMAP *object, size_t extra) {
    int fd = -1;
    size_t target = 0;
    {
        CacheLock lock(*this);
        if ((object->flags & CACHE_INVALID) || object->fd < 0) return true;
        size_t capacity = capacity_for(object, extra);
        if (capacity <= object->allocated) return true;
        // A body of unknown length reserves ahead, so that its growth is not
        // one trip to the offload pool per mapping step.
        target =
            length_known(object) ? capacity : std::max(capacity, object->allocated + FILE_STEP);
        fd = fcntl(object->fd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return true;  // resize() reserves under the lock then
    }
    int error = 0;
    offload(OffloadKind::Disk, [&] { error = posix_fallocate(fd, 0, static_cast<off_t>(target)); });
    close(fd);
    CacheLock lock(*this);
    if (error == 0) {
        object->allocated = std::max(object->allocated, target);
        return true;
    }
    putlog(LOG_ERRORS | LOG_CACHE,
           "%s: [system: posix_fallocate:%d:%s] failed to resize [%d] memory map from %zu to %zu",
           object->key.c_str(), error, strerror(error), object->fd, object->capacity, target);
    if (error == ENOSPC && object->store) object->store->full = true;
    // The writer's reference goes with the copy.
    if (object->flags & CACHE_INVALID)
        close_unlocked(object);
    else
        invalidate_unlocked(object);
    return false;
}

bool CacheSection::resize(CACHEMAP *object, size_t extra) {
    size_t needed = object->size + extra;
    if (needed <= object->capacity) return true;
    size_t capacity = capacity_for(object, extra);
    const HEADER *header = object->header.get();
    // Without a length the mapping cannot be made at its final size: it is
    // made at the largest size kept and used as the body grows.
    if (!object->map && header && !length_known(object)) {
        size_t limit = maxsize && !(object->flags & CACHE_FORCE) ? maxsize : OPEN_LENGTH_MAX;
        object->reserved = (limit + MAP_STEP - 1) / MAP_STEP * MAP_STEP;
    }
    if (object->reserved && capacity > object->reserved) {
        putlog(LOG_ERRORS | LOG_CACHE, "%s: body without a length beyond %zu bytes: not kept",
               object->key.c_str(), object->reserved);
        return false;
    }
    if (object->fd >= 0 && capacity > object->allocated) {
        // Blocks reserved before the mapping grows over them: a full disk is
        // an error here, never a SIGBUS when the bytes are copied in. Writers
        // reserve off the loop first (file_reserve); this is the fallback.
        if (int error = posix_fallocate(object->fd, 0, static_cast<off_t>(capacity)); error != 0) {
            putlog(LOG_ERRORS | LOG_CACHE,
                   "%s: [system: posix_fallocate:%d:%s] failed to resize [%d] memory map from %zu "
                   "to %zu",
                   object->key.c_str(), error, strerror(error), object->fd, object->capacity,
                   capacity);
            if (error == ENOSPC && object->store) object->store->full = true;
            return false;
        }
        object->allocated = capacity;
    }
    void *grown;
    if (object->reserved) {
        // The file's blocks are reserved above; memory is made writable as
        // it is used.
        grown = object->map;
        if (!grown)
            grown = object->fd >= 0 ? mmap(nullptr, object->reserved, PROT_READ | PROT_WRITE,
                                           MAP_SHARED, object->fd, 0)
                                    : mmap(nullptr, object->reserved, PROT_NONE,
                                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (grown != MAP_FAILED && object->fd < 0 &&
            mprotect(static_cast<char *>(grown) + object->capacity, capacity - object->capacity,
                     PROT_READ | PROT_WRITE) != 0) {
            if (!object->map) munmap(grown, object->reserved);
            grown = MAP_FAILED;
        }
        if (grown == MAP_FAILED && !object->map) object->reserved = 0;
    } else if (object->map) {
        grown = mremap(object->map, object->capacity, capacity, MREMAP_MAYMOVE);
    } else if (object->fd >= 0) {
        grown = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_SHARED, object->fd, 0);
    } else {
        grown = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    }
    if (grown == MAP_FAILED) {
        // No room for the object: a miss and a log line, never a stop.
        putlog(LOG_ERRORS | LOG_CACHE, "%s: [system: %s:%d:%s] unable to create memory map",
               object->key.c_str(),
               object->reserved ? "mprotect"
               : object->map    ? "mremap"
                                : "mmap",
               errno, strerror(errno));
        putlog(LOG_ERRORS | LOG_CACHE,
               "memory: %d objects, %zu bytes, Memory cache size: %u bytes, Memory free extra: "
               "%u bytes",
               mem_objects, mem_bytes, memsize, memextra);
        return false;
    }
    if (!object->map) {
        object->flags |= CACHE_MEM;
        mem_objects++;
        performance_count(&PerformanceLog::set_cache_mmaps_created, 1);
    }
    object->map = static_cast<char *>(grown);
    object->capacity = capacity;
    return true;
}

int CacheSection::add_unlocked(CACHEMAP *object, const void *data, size_t length,
                               PreparedFile *file) {
    const HEADER *header = object->header.get();
    if (header && (header->header_flags & HEADER_CONTENT_LENGTH) &&
        object->size + length > object->header_length + header->content_length) {
        // More than the origin announced: not a copy of that answer (and
        // the mapping that readers follow must not move).
        putlog(LOG_ERRORS | LOG_CACHE, "%s: body longer than its Content-Length",
               object->key.c_str());
        invalidate_unlocked(object);
        return -1;
    }
    if (maxsize && object->size + length > maxsize &&
        !(object->flags & (CACHE_FORCE | CACHE_INVALID))) {
        putlog(LOG_DEBUGGING | LOG_CACHE, "invalidating object: file size: %zu exceeds maxsize: %u",
               object->size + length, maxsize);
        invalidate_unlocked(object);
        return -1;
    }
    if (!object->map && object->store && !file_create(object, file)) {
        invalidate_unlocked(object);
        return -1;
    }
    if (!resize(object, length)) {
        invalidate_unlocked(object);
        return -1;
    }
    memcpy(object->map + object->size, data, length);
    object->size += length;
    mem_bytes += length;
    if (object->flags & CACHE_DISK) {
        object->store->bytes += length;
        if (object->store->bytes > object->store->size) object->store->full = true;
    }
    if (object->refcount > 1) wake_readers(object);
    return 0;
}

int CacheSection::add(CACHEMAP *object, const void *data, size_t length, size_t *stored) {
    if (!file_reserve(object, length)) return -1;
    CacheLock lock(*this);
    if (stored) *stored = object->size + length;
    if (object->flags & CACHE_INVALID) {
        // Killed meanwhile (the key was invalidated): the writer lets go.
        close_unlocked(object);
        return -1;
    }
    return add_unlocked(object, data, length) == 0 ? 0 : -1;
}

void CacheSection::close_unlocked(CACHEMAP *object) {
    object->refcount--;
    // A reader of an object still being written, or of a dead one, leaves;
    // the last user of a dead one frees it.
    if (object->flags & (CACHE_WRITING | CACHE_INVALID)) {
        if (object->refcount <= 0) destroy(object);
        return;
    }
    if (object->flags & CACHE_BUFFERWAIT) return;
    object->atime = utc_time();
    object->use_serial = ++use_serial;
}

bool CacheSection::complete_unlocked(CACHEMAP *object) {
    if (!(object->flags & CACHE_WRITING)) return !(object->flags & CACHE_INVALID);
    object->flags &= ~(CACHE_WRITING | CACHE_BUFFERWAIT);
    // Readers following the writer see the outcome once the lock is free.
    wake_readers(object);
    size_t body = object->size - object->header_length;
    bool known = length_known(object);
    // Only a 204 is whole without a body.
    if ((body == 0 && object->header->code != 204) || body < minsize ||
        (known && body != object->header->content_length) || (!known && !settle_length(object))) {
        if (minsize && body < minsize)
            putlog(LOG_DEBUGGING | LOG_CACHE, "file size: %zu less than minsize: %u", body,
                   minsize);
        object->refcount++;
        invalidate_unlocked(object);
        return false;
    }
    time_t now = utc_time();
    object->atime = now;
    object->use_serial = ++use_serial;
    object->mtime = now;
    return true;
}

bool CacheSection::settle_length(CACHEMAP *object) {
    size_t body = object->size - object->header_length;
    if (!object->map || object->header_length < LENGTH_SLOT_WIDTH + 4 || !cache_header_parser)
        return false;
    size_t at = object->header_length - 4 - LENGTH_SLOT_WIDTH;
    if (std::string_view(object->map + at, LENGTH_SLOT.size()) != LENGTH_SLOT) return false;
    std::string line = std::string(LENGTH_FIELD) + std::to_string(body);
    line.resize(LENGTH_SLOT_WIDTH, ' ');
    std::unique_ptr<HEADER> parsed =
        cache_header_parser(std::string(object->map, at) + line + "\r\n\r\n");
    if (!parsed || !(parsed->header_flags & HEADER_CONTENT_LENGTH) ||
        parsed->content_length != body || parsed->chunked) {
        putlog(LOG_ERRORS | LOG_CACHE, "%s: the stored header cannot take the body's length",
               object->key.c_str());
        return false;
    }
    // Readers copy the header text under the lock; the body below `size`
    // they read without it is not touched.
    memcpy(object->map + at, line.data(), line.size());
    object->header = std::move(parsed);
    // The address space kept for growth goes; the bytes in use stay put.
    if (object->reserved > object->capacity)
        munmap(object->map + object->capacity, object->reserved - object->capacity);
    object->reserved = 0;
    return true;
}

void CacheSection::finish(CACHEMAP *object) {
    CacheLock lock(*this);
    complete_unlocked(object);
}

void CacheSection::cache_close(CACHEMAP *object, bool finished) {
    if (finished) {
        {
            CacheLock lock(*this);
            complete_unlocked(object);
        }
        sync_to_disk(object);
    }
    CacheLock lock(*this);
    close_unlocked(object);
}

void CacheSection::sync_to_disk(CACHEMAP *object) {
    int fd = -1;
    bool digest = false;
    const char *map = nullptr;
    size_t size = 0;
    {
        CacheLock lock(*this);
        if ((object->flags & (CACHE_WRITING | CACHE_INVALID)) || object->fd < 0) return;
        fd = fcntl(object->fd, F_DUPFD_CLOEXEC, 0);
        digest = object->store && object->store->md5;
        map = object->map;
        size = object->size;
    }
    std::string md5 = "0";
    int error = fd < 0 ? errno : 0;
    // The caller's reference keeps the mapping; its bytes are all in.
    if (fd >= 0) {
        offload(OffloadKind::Disk, [&] {
            // A body whose length was not known grew the file in whole
            // steps: it ends where the object does.
            if (ftruncate(fd, static_cast<off_t>(size)) != 0 || fsync(fd) != 0) error = errno;
            if (digest && map) md5 = md5_string({map, size});
        });
        close(fd);
    }
    {
        CacheLock lock(*this);
        if (object->fd >= 0) {
            close(object->fd);
            object->fd = -1;
        }
        if (object->flags & CACHE_INVALID) return;
        if (error) {
            putlog(LOG_ERRORS | LOG_CACHE, "%s: [system: fsync:%d:%s] unable to write cache file",
                   object->key.c_str(), error, strerror(error));
            if (error == ENOSPC && object->store) object->store->full = true;
            // Not on the disk: not kept.
            object->refcount++;
            invalidate_unlocked(object);
            return;
        }
        object->md5 = md5;
        // On the disk now: the journal may call it complete, before the writer
        // goes on (a copy whose answer was logged survives a kill).
        object->unsynced = false;
        journal_add(object);
    }
    offload(OffloadKind::Disk, [this] { journal_flush(); });
}

void CacheSection::invalidate_unlocked(CACHEMAP *object) {
    if (!(object->flags & CACHE_INVALID)) {
        putlog(LOG_DEBUGGING | LOG_CACHE, "invalidated: %s", object->key.c_str());
        object->flags |= CACHE_INVALID;
        journal_add(object);
    }
    // Out of the table at once: a new object may take the key.
    auto found = table.find(object->key);
    if (found != table.end() && found->second.get() == object) {
        graveyard.push_back(std::move(found->second));
        table.erase(found);
    }
    object->refcount--;
    bool was_writing = object->flags & CACHE_WRITING;
    object->flags &= ~CACHE_WRITING;
    if (object->refcount <= 0) {
        destroy(object);
        return;
    }
    // Readers following the writer stop with what they have.
    if (was_writing) wake_readers(object);
}

void CacheSection::wake_readers(CACHEMAP *object) {
    if (object->cond) object->cond->notify_all();
}

void CacheSection::destroy(CACHEMAP *object) {
    mem_delete(object);
    if (object->flags & CACHE_DISK) disk_delete(object);
    auto found = table.find(object->key);
    if (found != table.end() && found->second.get() == object) {
        table.erase(found);
        return;
    }
    std::erase_if(graveyard,
                  [object](const std::unique_ptr<CACHEMAP> &dead) { return dead.get() == object; });
}

void CacheSection::mem_delete(CACHEMAP *object) {
    if (object->fd >= 0) {
        close(object->fd);
        object->fd = -1;
    }
    if (!object->map) return;
    putlog(LOG_DEBUGGING | LOG_CACHE, "unmapping: %s", object->key.c_str());
    munmap(object->map, std::max(object->capacity, object->reserved));
    object->map = nullptr;
    object->reserved = 0;
    mem_bytes -= std::min(mem_bytes, object->size);
    mem_objects--;
    performance_count(&PerformanceLog::set_cache_mmaps_deleted, 1);
    object->flags &= ~CACHE_MEM;
}

void CacheSection::invalidate(CACHEMAP *object) {
    CacheLock lock(*this);
    invalidate_unlocked(object);
}

void CacheSection::invalidate_key(const std::string &key) {
    CacheLock lock(*this);
    auto found = table.find(key);
    if (found == table.end()) return;
    CACHEMAP *object = found->second.get();
    object->refcount++;
    invalidate_unlocked(object);
}

void CacheSection::validated(CACHEMAP *object) {
    CacheLock lock(*this);
    object->flags &= ~CACHE_VALIDATE;
    object->mtime = utc_time();
}

CACHEMAP *CacheSection::revalidated(CACHEMAP *object, const std::string &answer) {
    // A refreshed copy of a store gets a file of its own, made off the loop
    // before the lock is taken for the refresh itself.
    PreparedFile file;
    {
        std::shared_ptr<Store> store;
        std::string key;
        size_t capacity = 0;
        {
            CacheLock lock(*this);
            if (object->map && !(object->flags & (CACHE_WRITING | CACHE_INVALID)) &&
                (object->flags & CACHE_DISK) && object->store) {
                std::string stored(object->map, object->header_length);
                std::string merged = header_merge(stored, answer);
                if (merged != stored) {
                    store = object->store;
                    key = object->key;
                    capacity = merged.size() + (object->size - object->header_length);
                }
            }
        }
        if (store) file = file_prepare({}, key, capacity, store);
    }
    CacheLock lock(*this);
    CACHEMAP *result = revalidated_locked(object, answer, &file);
    file_discard(file);
    return result;
}

CACHEMAP *CacheSection::revalidated_locked(CACHEMAP *object, const std::string &answer,
                                           PreparedFile *file) {
    std::string stored(object->map ? object->map : "", object->map ? object->header_length : 0);
    std::string merged = header_merge(stored, answer);
    std::unique_ptr<HEADER> parsed = cache_header_parser ? cache_header_parser(merged) : nullptr;
    time_t now = utc_time();
    if (!object->map || (object->flags & CACHE_WRITING)) {
        close_unlocked(object);
        return nullptr;
    }
    // The origin confirmed these bytes: when the refreshed copy cannot be
    // made, the old one answers (a 304 must not reach a client that sent no
    // condition).
    if (!parsed) return object;
    auto found = table.find(object->key);
    if (found == table.end() || found->second.get() != object || (object->flags & CACHE_INVALID)) {
        // Replaced or killed meanwhile: the origin still confirmed these
        // bytes, which the caller's reference keeps readable.
        return object;
    }
    if (merged == stored) {
        object->flags &= ~CACHE_VALIDATE;
        object->mtime = now;
        return object;
    }
    // Readers may be sending the old mapping without the lock: the new
    // header goes into a new object and the old one leaves the table.
    std::string key = object->key;
    size_t body = object->size - object->header_length;
    auto fresh = std::make_unique<CACHEMAP>();
    CACHEMAP *copy = fresh.get();
    copy->key = key;
    copy->flags = object->flags & (CACHE_PREFETCHED | CACHE_OFFLINE | CACHE_CLEAN);
    copy->minage = object->minage;
    copy->maxage = object->maxage;
    copy->defaultage = object->defaultage;
    copy->lmfactor = object->lmfactor;
    copy->refresh_rule = object->refresh_rule;
    copy->header = std::move(parsed);
    copy->header_length = merged.size();
    copy->refcount = 2;  // the caller's, and one the failure below may take
    // A copy of a store stays in it: a file of its own under the same name
    // (the old file lives on for the old copy's readers), synced by the
    // caller (sync_to_disk) before the journal calls it complete.
    if (object->flags & CACHE_DISK) copy->store = object->store;
    if (add_unlocked(copy, merged.data(), merged.size(), file) != 0 ||
        add_unlocked(copy, object->map + object->header_length, body) != 0) {
        // Killed on the way: the old copy answers this once. When the new
        // file had taken the name, the old copy has lost its file and goes
        // too (its readers keep their mapping).
        if (copy->flags & CACHE_DISK) {
            object->refcount++;
            invalidate_unlocked(object);
        }
        close_unlocked(copy);  // freed with `fresh`
        return object;
    }
    copy->refcount = 1;
    copy->mtime = now;
    copy->atime = now;
    copy->use_serial = ++use_serial;
    object->refcount++;  // the invalidation's own reference
    invalidate_unlocked(object);
    close_unlocked(object);
    table[key] = std::move(fresh);
    return copy;
}

std::vector<std::string> vary_fields_of(const HEADER &response) {
    std::vector<std::string> fields;
    for (const HTTP_HEADER &line : response.lines)
        if (strcasecmp(line.name.c_str(), "Vary") == 0)
            for (std::string_view field : directives(line.value)) {
                std::string name(field);
                for (char &c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
                if (std::find(fields.begin(), fields.end(), name) == fields.end())
                    fields.push_back(name);
            }
    std::sort(fields.begin(), fields.end());
    return fields;
}

// The key of the variant a request selects: the URL, and for a URL whose
// responses vary, a digest of the request's values of the varying fields
// (no control bytes: keys go into journals).
std::string variant_key(const std::string &url, const std::vector<std::string> &fields,
                        const HEADER &request) {
    if (fields.empty()) return url;
    std::string values;
    for (const std::string &field : fields) {
        values.append(field).append(":");
        // The proxy may have changed what it asks the origin for.
        if (field == "accept-encoding") {
            values.append(request.accept_encoding);
        } else {
            // Values that differ only in the blanks around their members, in
            // empty members, in how they are split over lines or (for
            // language tags) in case select the same variant.
            bool fold = field == "accept-language";
            for (const HTTP_HEADER &line : request.lines)
                if (strcasecmp(line.name.c_str(), field.c_str()) == 0)
                    for (std::string_view member : directives(line.value)) {
                        size_t start = values.size();
                        values.append(member).append(",");
                        if (fold)
                            for (size_t i = start; i < values.size(); i++)
                                values[i] = static_cast<char>(
                                    tolower(static_cast<unsigned char>(values[i])));
                    }
        }
        values.append("\n");
    }
    return url + " vary:" + md5_string(values);
}

std::string CacheSection::key_for(const HEADER &request) {
    CacheLock lock(*this);
    auto found = vary_fields.find(request.url);
    return found == vary_fields.end() ? request.url
                                      : variant_key(request.url, found->second, request);
}

std::string CacheSection::store_key(const HEADER &request, const HEADER &response) {
    if (response.code == 206) return partial_key(request.url);
    CacheLock lock(*this);
    std::vector<std::string> fields = vary_fields_of(response);
    if (fields.empty()) {
        vary_fields.erase(request.url);
        return request.url;
    }
    std::string key = variant_key(request.url, fields, request);
    vary_fields[request.url] = std::move(fields);
    return key;
}

void CacheSection::invalidate_url(const std::string &url) {
    CacheLock lock(*this);
    std::vector<CACHEMAP *> dead;
    for (const std::string &key : {url, partial_key(url)})
        if (auto found = table.find(key); found != table.end()) dead.push_back(found->second.get());
    if (vary_fields.erase(url)) {
        std::string prefix = url + " vary:";
        for (auto &[key, object] : table)
            if (key.compare(0, prefix.size(), prefix) == 0) dead.push_back(object.get());
    }
    for (CACHEMAP *object : dead) {
        object->refcount++;
        invalidate_unlocked(object);
    }
}

bool CacheSection::check(const HEADER &request, CACHEMAP *object) {
    CacheLock lock(*this);
    if (object->flags & CACHE_PREFETCHED) return false;
    bool revalidate = revalidation_asked(request, object, utc_time());
    if (revalidate) object->flags |= CACHE_VALIDATE;
    return revalidate;
}

bool CacheSection::stale_allowed(CACHEMAP *object, StaleUse use) {
    CacheLock lock(*this);
    return !(object->flags & CACHE_WRITING) && stale_use_allowed(object, use, utc_time());
}

CACHEMAP *CacheSection::share(CACHEMAP *object) {
    CacheLock lock(*this);
    object->refcount++;
    return object;
}

bool CacheSection::refresh_begin(CACHEMAP *object) {
    CacheLock lock(*this);
    if (object->refreshing) return false;
    object->refreshing = true;
    object->refcount++;  // the refresh's own reference, dropped by refresh_end
    return true;
}

void CacheSection::refresh_mark_clear(CACHEMAP *object) {
    CacheLock lock(*this);
    object->refreshing = false;
}

void CacheSection::refresh_end(CACHEMAP *object) {
    refresh_mark_clear(object);
    cache_close(object, false);
}

CacheSection::Progress CacheSection::progress(CACHEMAP *object) {
    CacheLock lock(*this);
    Progress progress;
    progress.transferred =
        object->size > object->header_length ? object->size - object->header_length : 0;
    progress.mtime = object->mtime;
    const HEADER *header = object->header.get();
    if (header && (header->header_flags & HEADER_CONTENT_LENGTH))
        progress.length = header->content_length;
    return progress;
}

uint32_t CacheSection::flag_get(CACHEMAP *object) {
    CacheLock lock(*this);
    return object->flags;
}

uint32_t CacheSection::flag_set(CACHEMAP *object, uint32_t bits) {
    CacheLock lock(*this);
    return object->flags |= bits;
}

uint32_t CacheSection::flag_unset(CACHEMAP *object, uint32_t bits) {
    CacheLock lock(*this);
    return object->flags &= ~bits;
}

time_t CacheSection::get_mtime(CACHEMAP *object) {
    CacheLock lock(*this);
    return object->mtime;
}

time_t CacheSection::get_lmtime(CACHEMAP *object) {
    CacheLock lock(*this);
    return object->lmtime;
}

bool CacheSection::body_complete(CACHEMAP *object) {
    CacheLock lock(*this);
    const HEADER *header = object->header.get();
    return header && (header->header_flags & HEADER_CONTENT_LENGTH) &&
           object->size >= object->header_length + header->content_length;
}

size_t CacheSection::get_cachemap_size(CACHEMAP *object) {
    CacheLock lock(*this);
    return object->size > object->header_length ? object->size - object->header_length : 0;
}

std::unique_ptr<HEADER> CacheSection::header_copy(CACHEMAP *object) {
    CacheLock lock(*this);
    if (!object->map || !object->header) return nullptr;
    return std::make_unique<HEADER>(*object->header);
}

std::string CacheSection::cachemap_headers(CACHEMAP *object) {
    CacheLock lock(*this);
    if (!object->map) return {};
    return std::string(object->map, object->header_length);
}

bool CacheSection::exists(const std::string &key) {
    CacheLock lock(*this);
    return table.count(key) != 0;
}

std::string cache_header_text(const HEADER &response) {
    std::string text = header_without(response.raw, "Set-Cookie", "Set-Cookie2");
    if (body_length_stated(response)) return text;
    text = header_without(text, "Content-Length", "Transfer-Encoding");
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::string slot(LENGTH_SLOT);
    slot.resize(LENGTH_SLOT_WIDTH, ' ');
    return text + "\r\n" + slot + "\r\n\r\n";
}

size_t CacheSection::mem_bytes_get() {
    CacheLock lock(*this);
    return mem_bytes;
}

int CacheSection::mem_objects_get() {
    CacheLock lock(*this);
    return mem_objects;
}

uint32_t CacheSection::memsize_get() {
    CacheLock lock(*this);
    return memsize;
}

std::vector<CacheSection::ObjectInfo> CacheSection::objects_list(size_t limit) {
    std::vector<ObjectInfo> list;
    CacheLock lock(*this);
    for (const auto &[key, object] : table) {
        if (list.size() >= limit) break;
        size_t body =
            object->size > object->header_length ? object->size - object->header_length : 0;
        list.push_back({key, body, object->flags, object->refcount, object->mtime, object->atime});
    }
    return list;
}
