// The record of one cached response (CACHEMAP) and its flags. The cache
// section owns the objects; every field is guarded by its lock.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "cache/header_t.h"
#include "util/wait_queue.h"

struct Store;

// Object flags.
#define QV_CACHE_FLAGS(X)      \
    X(CACHE_WRITING, 0x1)      \
    X(CACHE_INVALID, 0x2)      \
    X(CACHE_EXPIRED, 0x4)      \
    X(CACHE_VALIDATE, 0x8)     \
    X(CACHE_PREFETCHED, 0x10)  \
    X(CACHE_VIOLATION, 0x20)   \
    X(CACHE_OFFLINE, 0x40)     \
    X(CACHE_DISK, 0x80)        \
    X(CACHE_MEM, 0x100)        \
    X(CACHE_COND, 0x200)       \
    X(CACHE_CLEAN, 0x400)      \
    X(CACHE_BUFFERWAIT, 0x800) \
    X(CACHE_DISCARD, 0x1000)   \
    X(CACHE_FORCE, 0x2000)

enum CacheFlag : uint32_t {
#define QV_CACHE_FLAG_ENUM(name, bit) name = bit,
    QV_CACHE_FLAGS(QV_CACHE_FLAG_ENUM)
#undef QV_CACHE_FLAG_ENUM
};

// One cached response.
struct CACHEMAP {
    // Readers of an object being written wait here (CACHE_COND).
    std::unique_ptr<WaitQueue> cond;
    int fd = -1;  // the object's file while it is written
    std::string key;
    char *map = nullptr;  // header text, then the body
    int refcount = 0;     // writer and readers
    size_t size = 0;      // bytes used in `map`
    size_t capacity = 0;  // bytes of the mapping in use (reserved up to `reserved`)
    // A body whose length is known only at its end: address space kept for
    // the largest object, so that the mapping never moves under readers.
    size_t reserved = 0;
    size_t header_length = 0;
    uint32_t flags = 0;
    std::unique_ptr<HEADER> header;  // parsed copy of the stored header
    std::shared_ptr<Store> store;    // the disk store holding it, or none
    std::string md5 = "0";           // "0": none computed
    bool verified = true;            // false: mapped from its file, MD5 not checked yet
    bool unsynced = false;           // its file is not known to be on the disk yet
    size_t allocated = 0;            // bytes of its file reserved (posix_fallocate)
    time_t atime = 0;
    uint64_t use_serial = 0;  // orders accesses within one second of `atime`
    time_t mtime = 0;         // fetched, or last validated with the origin
    time_t expires = 0;
    time_t lm_expires = 0;
    time_t lmtime = 0;
    long initial_age = 0;  // its age when fetched (Age, or the time since Date)
    // Cache-Control of the copy: no-cache (every use validated first) and
    // must-revalidate or proxy-revalidate (never used stale).
    // s-maxage counts as proxy-revalidate in a shared cache (RFC 9111
    // 5.2.2.10).
    bool no_cache = false, must_revalidate = false;
    // Seconds past its freshness the origin lets the copy be used while it
    // is refreshed in the background, or when the origin fails (RFC 5861);
    // -1: not said.
    long stale_while_revalidate = -1, stale_if_error = -1;
    bool refreshing = false;  // a background revalidation of the copy runs
    unsigned minage = 0, maxage = 0, defaultage = 0, lmfactor = 0;
    bool refresh_rule = false;  // a refresh rule gave the four values above
};
