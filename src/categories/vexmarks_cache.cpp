/*
 * Parses and formats the records of hint and cache files, keeps scores in a hash map whose names
 * compare without letter case, guarded by a shared mutex, and reads and writes those files.
 * Reading streams a descriptor in 64 KiB blocks through vexmarks_lines_read, whose callback in
 * vexmarks_file_read parses each line and stores it. Writing dumps every record with the change
 * count seen at that moment, writes and syncs a ".new" file, renames it over the cache file, and
 * only then subtracts that count, so changes stored meanwhile stay pending.
 */
#include "categories/vexmarks_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include "log/log.h"
#include "util/held_lock.h"
#include "util/text.h"

std::string_view vexmarks_site_name(std::string_view host) {
    // Only one trailing dot goes: "a.com.." becomes "a.com.", which the label test below refuses.
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    if (host.empty() || host.size() > VEXMARKS_SITE_MAX) return {};
    // An empty label (a name that still ends in a dot included) names no
    // site, and a name must read back the same from the file it is written to.
    if (host.front() == '.' || host.back() == '.' || host.find("..") != std::string_view::npos)
        return {};
    // Space, TAB, newline and other control bytes would split a record's fields or lines when
    // written.
    for (char c : host) {
        auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f) return {};
    }
    return host;
}

std::optional<std::pair<std::string_view, VexmarkScores>> vexmarks_line_parse(
    std::string_view line) {
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return std::nullopt;
    std::string_view site = line.substr(0, tab);
    // A name with its trailing dot is the same site.
    if (vexmarks_site_name(site).empty()) return std::nullopt;
    site = vexmarks_site_name(site);
    VexmarkScores scores{};
    const char *at = line.data() + tab + 1;
    const char *end = line.data() + line.size();
    // Every score after the first needs a "," before it. A line with too few scores fails when
    // `at` reaches `end` early, and one with too many fails the final `at != end` test.
    for (size_t i = 0; i < scores.size(); i++) {
        if (i > 0) {
            if (at == end || *at != ',') return std::nullopt;
            at++;
        }
        unsigned value = 0;
        auto [next, error] = std::from_chars(at, end, value);
        // from_chars on an unsigned value refuses a sign or leading blanks and reports overflow
        // itself; the range test then keeps scores within 16 bits.
        if (error != std::errc() || value > UINT16_MAX) return std::nullopt;
        scores[i] = static_cast<uint16_t>(value);
        at = next;
    }
    if (at != end) return std::nullopt;
    return std::make_pair(site, scores);
}

void vexmarks_line_append(std::string &out, std::string_view site, const VexmarkScores &scores) {
    // The newline goes before each record, so a written file starts with an empty line and has no
    // trailing newline.
    out += '\n';
    out += site;
    out += '\t';
    // A score of at most 65535 needs five digits, so eight bytes always suffice.
    char number[8];
    for (size_t i = 0; i < scores.size(); i++) {
        if (i > 0) out += ',';
        auto [end, error] = std::to_chars(number, number + sizeof(number), scores[i]);
        out.append(number, end);
    }
}

// Sets the starting bucket count.
VexmarkSiteCache::VexmarkSiteCache() : records_(VEXMARKS_BUCKETS) {}

size_t VexmarkSiteCache::NameHash::operator()(std::string_view site) const {
    // FNV-1a over the bytes with ASCII letters lower-cased (as equal_nocase
    // compares): every byte and its place count, so names made of the same
    // letters do not share a bucket.
    uint64_t hash = 14695981039346656037ull;
    for (char c : site) {
        auto byte = static_cast<unsigned char>(c);
        // Only ASCII letters fold, matching the byte-wise hash to equal_nocase.
        hash ^= byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte;
        hash *= 1099511628211ull;
    }
    return static_cast<size_t>(hash);
}

bool VexmarkSiteCache::NameEqual::operator()(std::string_view a, std::string_view b) const {
    return equal_nocase(a, b);
}

std::optional<VexmarkScores> VexmarkSiteCache::find(std::string_view site) const {
    HeldSharedLock guard(lock_);
    auto found = records_.find(site);
    if (found == records_.end()) return std::nullopt;
    return found->second;
}

size_t VexmarkSiteCache::store(std::string_view site, const VexmarkScores &scores) {
    HeldLock guard(lock_);
    // A replacement counts as a change even when the scores are the same.
    changes_++;
    auto found = records_.find(site);
    if (found != records_.end()) {
        // The key keeps the spelling it was first stored with; only the scores change.
        found->second = scores;
        return 0;
    }
    // The map copies the name into its own string, so the caller's view need not outlive the call.
    records_.emplace(site, scores);
    return records_.size();
}

bool VexmarkSiteCache::remove(std::string_view site) {
    HeldLock guard(lock_);
    auto found = records_.find(site);
    if (found == records_.end()) return false;
    records_.erase(found);
    changes_++;
    return true;
}

size_t VexmarkSiteCache::size() const {
    HeldSharedLock guard(lock_);
    return records_.size();
}

uint64_t VexmarkSiteCache::dump(std::string &out) const {
    HeldSharedLock guard(lock_);
    // Stores and removes take the exclusive lock, so the count read here covers exactly the
    // records dumped.
    uint64_t changes = changes_.load();
    out.reserve(out.size() + records_.size() * 128);
    for (const auto &[site, scores] : records_) vexmarks_line_append(out, site, scores);
    return changes;
}

void VexmarkSiteCache::written(uint64_t changes) {
    // Subtracting keeps changes made during the write: a dump that saw 5, followed by two stores,
    // leaves 7 - 5 = 2 to write.
    changes_ -= changes;
}

namespace {

// A descriptor closed when it goes.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    int get() const { return fd_; }
    // Closes now; false (errno set) when the close reported an error.
    bool close() {
        int fd = fd_;
        // The descriptor is marked closed before ::close, so the destructor never closes it twice,
        // even when the close fails.
        fd_ = -1;
        return ::close(fd) == 0;
    }

  private:
    int fd_;
};

bool write_all(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write counts as failure rather than looping for ever.
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Makes `directory` and the directories above it that are missing.
bool make_directory(const std::string &directory) {
    struct stat st;
    // An existing path that is not a directory fails.
    if (stat(directory.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    size_t slash = directory.find_last_of('/');
    // Parents are made first, from the top down; `slash > 0` stops at the root of an absolute
    // path.
    if (slash != std::string::npos && slash > 0 && !make_directory(directory.substr(0, slash)))
        return false;
    // EEXIST covers a directory made by someone else between the stat and the mkdir.
    return mkdir(directory.c_str(), 0755) == 0 || errno == EEXIST;
}

// Syncs a directory's entries (a rename in it) to disk.
void directory_sync(const std::string &directory) {
    FileDescriptor fd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) fsync(fd.get());
}

}  // namespace

bool vexmarks_lines_read(int fd, size_t max,
                         const std::function<bool(std::optional<std::string_view>)> &on_line) {
    char block[65536];
    std::string line;
    bool overlong = false;
    auto hand_over = [&] {
        return on_line(overlong ? std::nullopt : std::optional<std::string_view>(line));
    };
    for (;;) {
        ssize_t n = read(fd, block, sizeof(block));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        std::string_view rest(block, static_cast<size_t>(n));
        while (!rest.empty()) {
            size_t end = rest.find('\n');
            std::string_view piece = rest.substr(0, end);
            // Once over the limit the partial line is dropped and later pieces are ignored until
            // the next newline, so memory stays bounded.
            if (!overlong && line.size() + piece.size() > max) {
                overlong = true;
                line.clear();
            } else if (!overlong) {
                line.append(piece);
            }
            if (end == std::string_view::npos) break;
            if (!hand_over()) return true;
            line.clear();
            overlong = false;
            rest.remove_prefix(end + 1);
        }
    }
    // A last line without "\n" is still handed over; a file ending in "\n" adds no empty line.
    if (overlong || !line.empty()) hand_over();
    return true;
}

VexmarkFileRead vexmarks_file_read(const std::string &path, VexmarkSiteCache &cache) {
    VexmarkFileRead result;
    // Without waiting for a writer: a FIFO in a file's place is refused, not
    // waited on for ever.
    FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        result.error = errno;
        return result;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        result.error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return result;
    }
    result.opened = true;
    // One more byte for a line that ends in CR LF.
    bool whole = vexmarks_lines_read(fd.get(), VEXMARKS_LINE_MAX + 1, [&](auto line) {
        if (line && !line->empty() && line->back() == '\r') line->remove_suffix(1);
        if (line && line->empty()) return true;  // the blank line a written file begins with
        auto record = line ? vexmarks_line_parse(*line) : std::nullopt;
        if (!record) {
            result.malformed++;
            return true;
        }
        // Loaded records also count as changes, and a later file's record replaces an earlier one.
        cache.store(record->first, record->second);
        result.records++;
        return true;
    });
    if (!whole) {
        // Records read before the failed read stay in the cache.
        result.error = errno;
        putlog(LOG_ERRORS | LOG_PROFILES, "Vexmarks: reading %s stopped: %s", path.c_str(),
               strerror(result.error));
    }
    return result;
}

bool vexmarks_file_write(const std::string &directory, VexmarkSiteCache &cache) {
    if (directory.empty()) return false;
    if (!make_directory(directory)) {
        putlog(LOG_WARNINGS | LOG_PROFILES, "vexmarks: failed to create the hints directory");
        return false;
    }
    std::string text;
    // The snapshot is taken before the file is opened; records stored after this wait for the next
    // write.
    uint64_t changes = cache.dump(text);
    std::string path = directory + "/" + VEXMARKS_CACHE_FILE;
    std::string fresh = path + ".new";
    FileDescriptor fd(
        open(fresh.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (fd.get() < 0) {
        putlog(LOG_ERRORS | LOG_PROFILES, "Vexmarks: failed to create %s", fresh.c_str());
        return false;
    }
    // The mode does not depend on the process's umask.
    bool written = fchmod(fd.get(), 0644) == 0 && write_all(fd.get(), text) &&
                   fsync(fd.get()) == 0 && fd.close();
    if (!written) {
        int error = errno;
        putlog(LOG_ERRORS | LOG_PROFILES, "Vexmarks: failed to write %s: %s", fresh.c_str(),
               strerror(error));
        unlink(fresh.c_str());
        return false;
    }
    // The rename replaces the old file in one step, so readers see either the old file or the new
    // one, whole.
    if (rename(fresh.c_str(), path.c_str()) != 0) {
        putlog(LOG_ERRORS, "Vexmarks: failed to move %s -> %s", fresh.c_str(), path.c_str());
        unlink(fresh.c_str());
        return false;
    }
    // Syncing the directory makes the rename itself durable before the changes are counted as
    // written.
    directory_sync(directory);
    cache.written(changes);
    putlog(LOG_DEBUGGING | LOG_PROFILES, "Vexmarks: wrote %s, records: %zu", path.c_str(),
           cache.size());
    return true;
}
