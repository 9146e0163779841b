// The site cache of categorisation scores: every site the service gave
// categories, kept for the process and in the cache file across restarts,
// with the hint files an operator adds beside it.
//
// Files hold one record per line: the site name, a TAB and the 32 scores in
// decimal separated by ",". A written file begins with an empty line.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "categories/vexmarks_t.h"

// Buckets the site cache starts with; it grows with its records.
constexpr size_t VEXMARKS_BUCKETS = 8111;
// Longest line of a hint or cache file.
constexpr size_t VEXMARKS_LINE_MAX = 2047;

// `host` as a site name: without one trailing dot. Empty when nothing is
// left or the name cannot be a site (over VEXMARKS_SITE_MAX bytes, an empty
// label, a space or a control byte).
std::string_view vexmarks_site_name(std::string_view host);

// One line of a hint or cache file (without its line end): the site name
// and its scores, or nothing when the line is no record (a name that
// vexmarks_site_name refuses, not exactly 32 scores from 0 to 65535).
std::optional<std::pair<std::string_view, VexmarkScores>> vexmarks_line_parse(
    std::string_view line);
// Appends a record as a file holds it: "\n", the site, TAB, the scores.
void vexmarks_line_append(std::string &out, std::string_view site, const VexmarkScores &scores);

class VexmarkSiteCache {
  public:
    VexmarkSiteCache();
    VexmarkSiteCache(const VexmarkSiteCache &) = delete;
    VexmarkSiteCache &operator=(const VexmarkSiteCache &) = delete;

    // The scores of `site` (letter case does not count), if cached.
    std::optional<VexmarkScores> find(std::string_view site) const;
    // Stores the scores of `site`, replacing a record of the same name.
    // Returns the number of records when a record was added, 0 when one was
    // replaced. Either way the cache counts a change to write.
    size_t store(std::string_view site, const VexmarkScores &scores);
    // Removes the record of `site`; true when there was one (a change).
    bool remove(std::string_view site);

    size_t size() const;
    // Changes (records stored or removed) not written to the file yet.
    uint64_t changes() const { return changes_.load(); }
    // Appends every record in file format and returns the changes it
    // includes (to pass to written() once the file is safe).
    uint64_t dump(std::string &out) const;
    // The changes a dump counted are on disk.
    void written(uint64_t changes);

  private:
    // Site names hash and compare without letter case; a lookup takes the
    // request's host as it stands.
    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::string_view site) const;
    };
    struct NameEqual {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const;
    };

    mutable std::shared_mutex lock_;  // guards records_
    std::unordered_map<std::string, VexmarkScores, NameHash, NameEqual> records_;
    std::atomic<uint64_t> changes_{0};
};

// What reading one hint or cache file gave.
struct VexmarkFileRead {
    bool opened = false;
    int error = 0;  // errno when it could not be opened
    size_t records = 0;
    size_t malformed = 0;  // lines skipped: no record, or longer than VEXMARKS_LINE_MAX
};

// Reads the descriptor's lines (without "\n") in order and hands each to
// `on_line`, or nothing for a line longer than `max` bytes (never held
// whole); `on_line` returns false to stop. False when a read failed (errno
// set).
bool vexmarks_lines_read(int fd, size_t max,
                         const std::function<bool(std::optional<std::string_view>)> &on_line);

// Reads the records of the file at `path` into `cache`; a record of a site
// already cached replaces it.
VexmarkFileRead vexmarks_file_read(const std::string &path, VexmarkSiteCache &cache);

// Writes the cache into "<directory>/vexmarks.cache": through
// "vexmarks.cache.new" (mode 0644), synced to disk and renamed over it, so
// the file is always whole; the directory is made when missing. True when
// the file was replaced; on failure (logged) no ".new" stays and the
// changes remain to write.
bool vexmarks_file_write(const std::string &directory, VexmarkSiteCache &cache);

// Names of the files in the hints directory.
constexpr const char *VEXMARKS_CACHE_FILE = "vexmarks.cache";
constexpr const char *VEXMARKS_HINT_SUFFIX = ".vexmarks";
