/*
 * Implements the process-wide DN cache. Each login is hashed with dn_cache_key into one of BUCKETS
 * chains. Readers take the shared side of `lock` and changers take the exclusive side. `count` is
 * kept equal to the number of records across all chains.
 */
#include "auth/dn_cache.h"

#include <strings.h>

#include <algorithm>

#include "auth/ldap_names.h"
#include "util/held_lock.h"

DnCache *dn_cache = nullptr;

namespace {

// Comparing lengths first rules out texts that cannot match before strcasecmp runs. Letter case is
// then ignored in the way strcasecmp ignores it.
bool same_text(const std::string &a, const std::string &b) {
    return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

}  // namespace

DnCache::DnCache() : buckets(BUCKETS) {}

// The key modulo the bucket count picks the chain. store, find and remove all depend on this one
// mapping to meet the same chain for a login.
size_t DnCache::bucket_of(const std::string &login) const {
    return dn_cache_key(login) % buckets.size();
}

void DnCache::store(DnRecord record) {
    // Records live long: no spare capacity.
    record.profiles.shrink_to_fit();
    HeldLock guard(lock);
    std::vector<DnRecord> &chain = buckets[bucket_of(record.login)];
    // A record is replaced only when its DN is equal byte for byte and its login is equal ignoring
    // case. One login can therefore hold several records that have different DNs.
    auto old = std::find_if(chain.begin(), chain.end(), [&](const DnRecord &held) {
        return held.dn == record.dn && same_text(held.login, record.login);
    });
    // A replacement erases the old record and pushes the new one, so `count` goes down one and
    // then up one and ends unchanged.
    if (old != chain.end()) {
        chain.erase(old);
        count--;
    }
    chain.push_back(std::move(record));
    count++;
}

// The record is returned by copy, so the caller holds nothing that points into the table once the
// shared lock is released.
std::optional<DnRecord> DnCache::find(const std::string &login, const std::string *domain) const {
    HeldSharedLock guard(lock);
    for (const DnRecord &record : buckets[bucket_of(login)])
        if (same_text(record.login, login) && (!domain || same_text(record.domain, *domain)))
            return record;
    return std::nullopt;
}

void DnCache::remove(const std::string &login) {
    HeldLock guard(lock);
    // std::erase_if returns how many records it removed, which keeps `count` in step.
    count -= std::erase_if(buckets[bucket_of(login)],
                           [&](const DnRecord &record) { return same_text(record.login, login); });
}

size_t DnCache::purge_older(time_t before) {
    HeldLock guard(lock);
    size_t removed = 0;
    for (std::vector<DnRecord> &chain : buckets) {
        size_t held = chain.size();
        // Only records with `stored` strictly earlier than `before` go. A record stored at exactly
        // `before` stays.
        std::erase_if(chain, [before](const DnRecord &record) { return record.stored < before; });
        removed += held - chain.size();
    }
    count -= removed;
    return removed;
}

void DnCache::clear() {
    HeldLock guard(lock);
    // Swapping with an empty vector also frees each chain's capacity, which clear() would keep.
    for (std::vector<DnRecord> &chain : buckets) std::vector<DnRecord>().swap(chain);
    count = 0;
}

size_t DnCache::size() const {
    HeldSharedLock guard(lock);
    return count;
}

void DnCache::each(const std::function<void(const DnRecord &)> &visit) const {
    HeldSharedLock guard(lock);
    for (const std::vector<DnRecord> &chain : buckets)
        for (const DnRecord &record : chain) visit(record);
}
