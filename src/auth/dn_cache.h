// The directory's DN cache: for each login name the user's DN, the domain of
// the directory it came from and the user's LDAP profiles (the relative
// names of the DN and of the user's groups). One process-wide table of
// chained buckets under its own read/write lock; no directory is asked here.
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

struct DnRecord {
    time_t stored = 0;
    std::string login;
    std::string dn;
    std::string domain;
    std::vector<std::string> profiles;
};

class DnCache {
  public:
    static constexpr size_t BUCKETS = 8111;
    DnCache();

    // Replaces the record with the same login and DN (the login compared
    // ignoring case), or adds it at the end of its chain.
    void store(DnRecord record);
    // The first record with this login (ignoring case) and, when `domain`
    // is given, that domain (ignoring case).
    std::optional<DnRecord> find(const std::string &login, const std::string *domain) const;
    // Removes every record of this login (ignoring case).
    void remove(const std::string &login);
    // Removes every record stored before `before`; returns how many went.
    size_t purge_older(time_t before);
    void clear();
    size_t size() const;
    // Calls `visit` for every record, bucket by bucket in chain order, under
    // the read lock (`visit` must not wait).
    void each(const std::function<void(const DnRecord &)> &visit) const;

  private:
    size_t bucket_of(const std::string &login) const;

    mutable std::shared_mutex lock;
    std::vector<std::vector<DnRecord>> buckets;  // guarded by lock
    size_t count = 0;                            // guarded by lock
};

// The process-wide cache (DN_CACHE_TABLE), made at start-up.
extern DnCache *dn_cache;
