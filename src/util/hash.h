// String-keyed chained hash table with an age stamp on every entry, so that
// a table can serve as a cache and be expired in one sweep (DNS cache, HTML
// parser callbacks). A table has no lock: its user guards it.
#pragma once

#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"
#include "util/fatal.h"

// Bucket index of `key`: bytes taken as signed chars, 32-bit unsigned sum of
// c * 20 + (c >> 2) + (c >> 4) + 8111, modulo `size`.
unsigned hash_key(unsigned size, std::string_view key);

// Compares keys ignoring ASCII case.
bool hash_key_equal(std::string_view a, std::string_view b);

// Bucket of `key` in a table: hash_key of the lower-cased key, so that keys
// that differ only in case meet in one bucket, where they compare equal.
unsigned hash_bucket(unsigned size, std::string_view key);

template <typename T>
struct HASH_ENTRY {
    time_t time = 0;          // age stamp; 0 when inserted, set by the user
    std::string name;         // the key
    std::unique_ptr<T> data;  // the value, owned by the table
};

template <typename T>
struct HASH_TABLE {
    explicit HASH_TABLE(int size) : size(size), buckets(size > 0 ? size : 1) {
        QV_ASSERT(size > 0);
    }
    const int size;
    // New entries go to the end of their bucket; std::list keeps entry
    // addresses stable until the entry is removed.
    std::vector<std::list<HASH_ENTRY<T>>> buckets;
};

template <typename T>
std::unique_ptr<HASH_TABLE<T>> hash_create(int size) {
    return std::make_unique<HASH_TABLE<T>>(size);
}

// The entry whose key equals `key` ignoring case, or null.
template <typename T>
HASH_ENTRY<T> *hash_search(HASH_TABLE<T> *table, std::string_view key) {
    QV_ASSERT(table != nullptr);
    for (auto &entry : table->buckets[hash_bucket(table->size, key)])
        if (hash_key_equal(entry.name, key)) return &entry;
    return nullptr;
}

// Adds `data` under `key`. When the key is present the existing entry is
// returned unchanged and `data` is dropped (use hash_replace to overwrite).
// A null `data` is a broken invariant.
template <typename T>
HASH_ENTRY<T> *hash_insert(HASH_TABLE<T> *table, std::string_view key, std::unique_ptr<T> data) {
    QV_ASSERT(table != nullptr && data != nullptr);
    if (HASH_ENTRY<T> *old = hash_search(table, key)) return old;
    auto &bucket = table->buckets[hash_bucket(table->size, key)];
    bucket.push_back(HASH_ENTRY<T>{0, std::string(key), std::move(data)});
    return &bucket.back();
}

// Removes the entry of `key`, if any.
template <typename T>
void hash_purge(HASH_TABLE<T> *table, std::string_view key) {
    QV_ASSERT(table != nullptr);
    auto &bucket = table->buckets[hash_bucket(table->size, key)];
    for (auto it = bucket.begin(); it != bucket.end(); ++it) {
        if (hash_key_equal(it->name, key)) {
            bucket.erase(it);
            return;
        }
    }
}

// Adds `data` under `key`, replacing an existing entry (a new DNS lookup
// replaces the old one). The new entry's stamp is 0.
template <typename T>
HASH_ENTRY<T> *hash_replace(HASH_TABLE<T> *table, std::string_view key, std::unique_ptr<T> data) {
    hash_purge(table, key);
    return hash_insert(table, key, std::move(data));
}

// Removes every entry stamped `age` seconds ago or earlier (clock_now());
// returns the number removed.
template <typename T>
size_t hash_expire(HASH_TABLE<T> *table, unsigned age) {
    QV_ASSERT(table != nullptr);
    const time_t limit = clock_now() - static_cast<time_t>(age);
    size_t removed = 0;
    for (auto &bucket : table->buckets) {
        removed += bucket.remove_if([limit](const HASH_ENTRY<T> &e) { return e.time <= limit; });
    }
    return removed;
}

// Number of entries (diagnostics and tests).
template <typename T>
size_t hash_count(const HASH_TABLE<T> *table) {
    size_t n = 0;
    for (auto &bucket : table->buckets) n += bucket.size();
    return n;
}
