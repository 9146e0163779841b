/*
 * Builds and searches the per-category blacklist tables. ListLineReader splits list-file bytes
 * into lines and hands each accepted domain and path to BlacklistCategory::add. That call interns
 * the lower-cased name into one record buffer, indexed by linear-probing slots of hash tag and
 * offset. blacklist_read walks the directory in name order, and for each category it calls
 * reserve, reads the domains and then the urls file, and calls seal; Blacklist::seal then builds
 * the NameFilter from the slot tags of every sealed table. A lookup hashes every label-boundary
 * suffix of the host in one pass from its end, drops those the filter rules out, and probes each
 * category with the rest.
 */
#include "policy/blacklist_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "log/log.h"

namespace {

// The hash of a name is FNV-1a over its bytes from the last to the first,
// finished by a mixer: a host's suffixes then get their hashes in one pass
// from its end.
constexpr uint64_t FNV_OFFSET = 0xcbf29ce484222325ULL;
// Each step XORs in one byte, then multiplies; the byte is taken unsigned, so high bytes do not
// sign-extend.
constexpr uint64_t FNV_PRIME = 0x100000001b3ULL;

inline uint64_t fnv_step(uint64_t state, char c) {
    return (state ^ static_cast<unsigned char>(c)) * FNV_PRIME;
}

// Spreads every input bit over both halves, because the low 32 bits choose the home slot and the
// high 32 bits are the tag kept in the slot and the filter.
inline uint64_t finish(uint64_t state) {
    state ^= state >> 33;
    state *= 0xff51afd7ed558ccdULL;
    state ^= state >> 33;
    state *= 0xc4ceb9fe1a85ec53ULL;
    state ^= state >> 33;
    return state;
}

// This must give the same value as the incremental hashing in BlacklistQuery, since rehash
// recomputes stored names with it; both walk the bytes from last to first.
uint64_t name_hash(std::string_view name) {
    uint64_t state = FNV_OFFSET;
    for (size_t i = name.size(); i-- > 0;) state = fnv_step(state, name[i]);
    return finish(state);
}

// The slot where a hash's probe starts (the low 32 bits scaled to the
// table, so that its size need not be a power of two).
inline size_t home_slot(uint64_t hash, size_t capacity) {
    // Multiplying by the capacity and shifting maps the low half into [0, capacity); for example,
    // low bits 0x80000000 with capacity 10 give slot 5.
    return static_cast<size_t>((static_cast<uint64_t>(static_cast<uint32_t>(hash)) * capacity) >>
                               32);
}

inline uint32_t tag_of(uint64_t hash) {
    return static_cast<uint32_t>(hash >> 32);
}

inline bool blank(char c) {
    return c == ' ' || c == '\t';
}

// Bytes below 0x20 and DEL; a line holding one is skipped.
inline bool control(char c) {
    unsigned char byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

// Only ASCII letters change; other bytes pass through, so the result does not depend on the
// locale.
inline char lower_ascii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Records sit at any byte offset, so memcpy avoids an unaligned read; the word is in host order,
// as append_word wrote it.
uint16_t read_word(const std::string &buffer, size_t at) {
    uint16_t word;
    memcpy(&word, buffer.data() + at, sizeof word);
    return word;
}

void append_word(std::string &buffer, uint16_t word) {
    buffer.append(reinterpret_cast<const char *>(&word), sizeof word);
}

}  // namespace

// Only one trailing dot goes, so "a.." becomes "a.", which no listed name can equal.
std::string blacklist_name(std::string_view host) {
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    std::string name(host);
    for (char &c : name) c = lower_ascii(c);
    return name;
}

// ---- ListLineReader

ListLineReader::ListLineReader(ListKind kind, Sink sink) : kind(kind), sink(std::move(sink)) {}

// Domains files allow 511 + 64 = 575 bytes per line, and urls files allow 511 + 1023 + 64 = 1598.
size_t ListLineReader::line_max() const {
    // Blanks around the line are allowed on top of its content.
    constexpr size_t MARGIN = 64;
    return (kind == ListKind::Domains ? BLACKLIST_DOMAIN_MAX
                                      : BLACKLIST_DOMAIN_MAX + BLACKLIST_PATH_MAX) +
           MARGIN;
}

// A piece may end mid-line, so `line`, `cut` and `overlong` carry the partial line over to the
// next call.
void ListLineReader::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        size_t end = bytes.find('\n');
        std::string_view piece = bytes.substr(0, end);
        // After a CR or an overflow, the rest of the line up to its LF is read but not kept.
        if (!cut && !overlong) {
            size_t cr = piece.find('\r');
            std::string_view kept = piece.substr(0, cr);
            // The line is never appended past line_max(), which bounds memory even for a file
            // without LF.
            if (line.size() + kept.size() > line_max())
                overlong = true;
            else
                line.append(kept);
            if (cr != std::string_view::npos) cut = true;
        }
        // No LF in this piece: the line stays open for the next feed() or finish().
        if (end == std::string_view::npos) return;
        end_line();
        bytes.remove_prefix(end + 1);
    }
}

// A file ending without LF still yields its last line; an overlong last line is still counted as
// skipped.
void ListLineReader::finish() {
    if (!line.empty() || overlong) end_line();
}

// Resets the flags, so the next line starts fresh even when this one was skipped.
void ListLineReader::end_line() {
    accept(line, overlong);
    line.clear();
    cut = overlong = false;
}

void ListLineReader::accept(std::string_view text, bool bad) {
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    if (bad) {
        skipped_++;
        return;
    }
    // A blank line is ignored without being counted.
    if (text.empty()) return;
    // Blanks are checked only after trimming, so only blanks inside the line reject it.
    for (char c : text)
        if (control(c) || blank(c)) {
            skipped_++;
            return;
        }
    std::string_view domain = text, path;
    // The split is at the first "/", and the path keeps its slash; for example, "Ex.com./a/b"
    // gives domain "Ex.com." and path "/a/b".
    if (kind == ListKind::Urls) {
        size_t slash = text.find('/');
        if (slash != std::string_view::npos) {
            domain = text.substr(0, slash);
            path = text.substr(slash);
        }
    }
    // One trailing dot is dropped, as from a request's host; a name that
    // still ends in a dot would match no host.
    if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
    // This rejects "/path" (empty domain), "a.." (still ends in a dot after one is dropped) and
    // over-length parts.
    if (domain.empty() || domain.back() == '.' || domain.size() > BLACKLIST_DOMAIN_MAX ||
        path.size() > BLACKLIST_PATH_MAX) {
        skipped_++;
        return;
    }
    // The size check above keeps the copy within this buffer; the views passed to the sink live
    // only for the call, and add copies both.
    char lowered[BLACKLIST_DOMAIN_MAX];
    for (size_t i = 0; i < domain.size(); i++) lowered[i] = lower_ascii(domain[i]);
    sink(std::string_view(lowered, domain.size()), path);
}

// ---- BlacklistQuery

BlacklistQuery::BlacklistQuery(std::string_view host, std::string_view path,
                               const NameFilter *filter)
    : host_(blacklist_name(host)), path_(path) {
    // Hashing walks from the end: at each dot, the state so far covers exactly the suffix after
    // it, so finishing it gives name_hash of that suffix.
    const std::string &text = host_;
    auto add = [this, filter](size_t start, uint64_t hash) {
        if (!filter || filter->may_hold(hash)) names_.push_back({start, hash});
    };
    uint64_t state = FNV_OFFSET;
    for (size_t i = text.size(); i-- > 0;) {
        // The `i + 1 < size` test keeps a final dot from yielding an empty name; for "a.b.c",
        // names are added at 4 ("c"), 2 ("b.c") and then 0.
        if (text[i] == '.' && i + 1 < text.size()) add(i + 1, finish(state));
        state = fnv_step(state, text[i]);
    }
    if (!text.empty()) add(0, finish(state));
}

// ---- NameFilter

namespace {

// The two bits of a tag within its word.
inline uint64_t filter_bits(uint32_t tag) {
    // Bits 0–5 and 6–11 of the tag pick the two bits, which may coincide.
    return (uint64_t{1} << (tag & 63)) | (uint64_t{1} << ((tag >> 6) & 63));
}

// As with home_slot, the word is picked by scaling the tag, so the word count need not be a power
// of two.
inline size_t filter_word(uint32_t tag, size_t words) {
    return static_cast<size_t>((static_cast<uint64_t>(tag) * words) >> 32);
}

}  // namespace

// Sizing counts each category's names, so a name listed in several categories takes room more than
// once.
void NameFilter::build(const std::vector<BlacklistCategory> &categories) {
    size_t names = 0;
    for (const BlacklistCategory &category : categories) names += category.domain_count();
    constexpr size_t BITS_PER_NAME = 16;
    // At 16 bits per name, a table of 1000 names gives 250 words; there is at least one word, so a
    // built filter is never empty.
    words.assign(std::max<size_t>(1, names * BITS_PER_NAME / 64), 0);
    words.shrink_to_fit();
    // Reads every sealed table's occupied slots (0 is empty) and takes their tags, the same upper
    // half that may_hold tests.
    for (const BlacklistCategory &category : categories)
        for (uint64_t slot : category.slots)
            if (slot != 0) add(static_cast<uint32_t>(slot >> 32));
}

void NameFilter::add(uint32_t tag) {
    words[filter_word(tag, words.size())] |= filter_bits(tag);
}

bool NameFilter::may_hold(uint64_t hash) const {
    // Empty only before build(): nothing is held.
    if (words.empty()) return false;
    uint32_t tag = tag_of(hash);
    uint64_t bits = filter_bits(tag);
    return (words[filter_word(tag, words.size())] & bits) == bits;
}

// ---- BlacklistCategory

uint16_t BlacklistCategory::record_word(uint32_t record) const {
    return read_word(names, record);
}

std::string_view BlacklistCategory::record_name(uint32_t record) const {
    // Masks off HAS_PATHS to leave the name length.
    uint16_t length = record_word(record) & ~HAS_PATHS;
    return std::string_view(names).substr(record + sizeof(uint16_t), length);
}

// Linear probing from the home slot; the table is never more than three quarters full, so an empty
// slot always ends a miss.
uint32_t BlacklistCategory::find(std::string_view name, uint64_t hash) const {
    if (slots.empty()) return NO_RECORD;
    uint32_t tag = tag_of(hash);
    for (size_t i = home_slot(hash, slots.size());;) {
        uint64_t slot = slots[i];
        if (slot == 0) return NO_RECORD;
        if (static_cast<uint32_t>(slot >> 32) == tag) {
            // Slots store record + 1, so record 0 with tag 0 is not mistaken for an empty slot.
            uint32_t record = static_cast<uint32_t>(slot) - 1;
            if (record_name(record) == name) return record;
        }
        if (++i == slots.size()) i = 0;
    }
}

void BlacklistCategory::place(uint64_t hash, uint32_t record) {
    size_t i = home_slot(hash, slots.size());
    while (slots[i] != 0)
        if (++i == slots.size()) i = 0;
    // Tag in the high half, record + 1 in the low half; intern keeps record + 1 within 32 bits.
    slots[i] = static_cast<uint64_t>(tag_of(hash)) << 32 | (static_cast<uint64_t>(record) + 1);
}

// Stored slots keep only half of each hash, so every record's hash is recomputed from its name,
// walking records in buffer order.
void BlacklistCategory::rehash(size_t capacity) {
    slots.assign(capacity, 0);
    for (size_t record = 0; record < names.size();) {
        std::string_view name = record_name(static_cast<uint32_t>(record));
        place(name_hash(name), static_cast<uint32_t>(record));
        record += sizeof(uint16_t) + name.size();
    }
}

// A duplicate line returns the existing record, so a name is stored once however often it is
// listed.
uint32_t BlacklistCategory::intern(std::string_view name, uint64_t hash) {
    uint32_t found = find(name, hash);
    if (found != NO_RECORD) return found;
    // Offsets are 32 bits: a list beyond 4 GiB of names keeps what fitted.
    if (names.size() + sizeof(uint16_t) + name.size() >= NO_RECORD) return NO_RECORD;
    // At most three quarters of the slots are used: probes stay short.
    if ((count + 1) * 4 > slots.size() * 3) rehash(std::max<size_t>(16, slots.size() * 2));
    // The slot space was ensured above, so place() always finds an empty slot.
    uint32_t record = static_cast<uint32_t>(names.size());
    append_word(names, static_cast<uint16_t>(name.size()));
    names.append(name);
    place(hash, record);
    count++;
    return record;
}

// Setting HAS_PATHS on a record that was listed whole limits it to its paths from then on,
// whatever the line order.
void BlacklistCategory::add(std::string_view domain, std::string_view path) {
    uint32_t record = intern(domain, name_hash(domain));
    if (record == NO_RECORD || path.empty()) return;
    uint16_t word = record_word(record) | HAS_PATHS;
    memcpy(names.data() + record, &word, sizeof word);
    // Appended in file order; seal() sorts by record, which record_paths and path_listed need for
    // their binary search.
    path_owners.emplace_back(record, static_cast<uint32_t>(paths.size()));
    append_word(paths, static_cast<uint16_t>(path.size()));
    paths.append(path);
}

// Called before reading, so the rehash happens once rather than on each doubling.
void BlacklistCategory::reserve(size_t more, size_t bytes) {
    // A record is a 2-byte word and the line. Bounded: a list file's size
    // is no promise (past these a table grows as it fills).
    constexpr size_t MOST_BYTES = size_t{1} << 28, MOST_NAMES = size_t{1} << 22;
    names.reserve(names.size() + std::min(bytes + bytes / 8, MOST_BYTES));
    // For example, count 0 and 100000 names give 133334 slots, three quarters full when all
    // arrive.
    size_t wanted = (count + std::min(more, MOST_NAMES)) * 4 / 3 + 1;
    if (wanted > slots.size()) rehash(wanted);
}

// Must run before matches() or each() are used, because it sorts path_owners.
void BlacklistCategory::seal() {
    // A table that was sized for more names than came shrinks to three
    // quarters full.
    size_t tight = std::max<size_t>(16, count * 4 / 3 + 1);
    // For example, 1000 names give tight 1334; slots are rebuilt only if there are more than 1334
    // + 166 = 1500.
    if (tight + tight / 8 < slots.size()) rehash(tight);
    slots.shrink_to_fit();
    names.shrink_to_fit();
    paths.shrink_to_fit();
    // A stable sort keeps a record's prefixes in file order.
    std::stable_sort(path_owners.begin(), path_owners.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    path_owners.shrink_to_fit();
}

size_t BlacklistCategory::memory() const {
    return names.capacity() + slots.capacity() * sizeof(uint64_t) + paths.capacity() +
           path_owners.capacity() * sizeof(path_owners[0]);
}

// Needs sealed, sorted path_owners: lower_bound finds the record's first entry and the loop reads
// its run.
std::vector<std::string_view> BlacklistCategory::record_paths(uint32_t record) const {
    std::vector<std::string_view> found;
    auto first = std::lower_bound(path_owners.begin(), path_owners.end(), record,
                                  [](const auto &owner, uint32_t r) { return owner.first < r; });
    for (auto it = first; it != path_owners.end() && it->first == record; ++it) {
        uint16_t length = read_word(paths, it->second);
        found.push_back(std::string_view(paths).substr(it->second + sizeof(uint16_t), length));
    }
    return found;
}

bool BlacklistCategory::path_listed(uint32_t record, std::string_view path) const {
    auto first = std::lower_bound(path_owners.begin(), path_owners.end(), record,
                                  [](const auto &owner, uint32_t r) { return owner.first < r; });
    for (auto it = first; it != path_owners.end() && it->first == record; ++it) {
        uint16_t length = read_word(paths, it->second);
        // A prefix matches when it begins the request path, ignoring letter case; "/Ads" matches
        // "/ads/x" but not "/ad".
        if (length <= path.size() &&
            strncasecmp(paths.data() + it->second + sizeof(uint16_t), path.data(), length) == 0)
            return true;
    }
    return false;
}

// Names come shortest first; the first name listed whole, or with a matching path prefix, decides
// the result.
bool BlacklistCategory::matches(const BlacklistQuery &query) const {
    for (const BlacklistQuery::Name &name : query.names()) {
        uint32_t record = find(query.text(name), name.hash);
        if (record == NO_RECORD) continue;
        if (!(record_word(record) & HAS_PATHS) || path_listed(record, query.path())) return true;
    }
    return false;
}

// Records lie back to back in the buffer, so stepping by 2 + length visits them in file order.
void BlacklistCategory::each(
    const std::function<bool(std::string_view, const std::vector<std::string_view> &)> &row) const {
    const std::vector<std::string_view> whole;
    for (size_t record = 0; record < names.size();) {
        auto at = static_cast<uint32_t>(record);
        std::string_view name = record_name(at);
        record += sizeof(uint16_t) + name.size();
        // Domains without paths get the shared empty vector, which stands for the whole domain.
        bool go_on = (record_word(at) & HAS_PATHS) ? row(name, record_paths(at)) : row(name, whole);
        if (!go_on) return;
    }
}

// ---- Blacklist

int Blacklist::index_of(std::string_view name) const {
    // Binary search by name; it depends on categories staying in name order, as blacklist_read
    // creates them.
    auto found = std::lower_bound(
        categories.begin(), categories.end(), name,
        [](const BlacklistCategory &category, std::string_view n) { return category.name() < n; });
    if (found == categories.end() || found->name() != name) return -1;
    return static_cast<int>(found - categories.begin());
}

size_t Blacklist::memory() const {
    size_t total = filter.memory();
    for (const BlacklistCategory &category : categories) total += category.memory();
    return total;
}

namespace {

// A file name as log lines show it: names on disk may hold any byte.
std::string shown(const std::string &path) {
    return log_escape(path);
}

// Feeds one list file into `category`. A missing or unreadable file is
// logged and adds nothing; a read error keeps the lines before it.
void read_list(BlacklistCategory &category, const std::string &path, ListKind kind) {
    // Not blocking: a FIFO in place of a list must not stop the start.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // A missing file is logged without LOG_WARNINGS, since a category may lack one of its two
    // files.
    if (fd < 0) {
        putlog(LOG_URLBLACKLIST, "skipped %s: %s", shown(path).c_str(), strerror(errno));
        return;
    }
    struct stat info;
    // fstat on the opened descriptor checks the file actually read, so a FIFO or directory is
    // rejected here.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        putlog(LOG_URLBLACKLIST | LOG_WARNINGS, "skipped %s: not a file", shown(path).c_str());
        close(fd);
        return;
    }
    ListLineReader reader(kind, [&category](std::string_view domain, std::string_view prefix) {
        category.add(domain, prefix);
    });
    // The file is read in 64 KiB pieces, so lines may cross reads; the reader joins them.
    std::string buffer(1 << 16, '\0');
    for (;;) {
        ssize_t got = read(fd, buffer.data(), buffer.size());
        // A read interrupted by a signal is retried rather than ending the file.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            putlog(LOG_URLBLACKLIST | LOG_WARNINGS, "stopped reading %s: %s", shown(path).c_str(),
                   strerror(errno));
            break;
        }
        if (got == 0) break;
        reader.feed(std::string_view(buffer.data(), static_cast<size_t>(got)));
    }
    close(fd);
    // Runs after errors too, so a last line without LF is kept.
    reader.finish();
    if (reader.skipped() > 0)
        putlog(LOG_URLBLACKLIST | LOG_WARNINGS, "skipped %zu lines in %s", reader.skipped(),
               shown(path).c_str());
}

}  // namespace

// Entries of every kind are collected first and tested one by one below.
std::unique_ptr<Blacklist> blacklist_read(const std::string &directory) {
    DIR *dir = opendir(directory.c_str());
    if (!dir) return nullptr;
    std::vector<std::string> entries;
    while (struct dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") entries.push_back(std::move(name));
    }
    closedir(dir);
    // Sorting the names puts categories in name order, which index_of's binary search needs.
    std::sort(entries.begin(), entries.end());

    auto blacklist = std::make_unique<Blacklist>();
    for (const std::string &name : entries) {
        std::string path = directory + "/" + name;
        struct stat info;
        if (stat(path.c_str(), &info) != 0) {
            putlog(LOG_URLBLACKLIST | LOG_WARNINGS, "skipped %s: %s", shown(path).c_str(),
                   strerror(errno));
            continue;
        }
        if (!S_ISDIR(info.st_mode)) {
            putlog(LOG_URLBLACKLIST, "skipped %s: not a directory", shown(path).c_str());
            continue;
        }
        BlacklistCategory &category = blacklist->categories.emplace_back(name);
        // Room for both files at once: about one name per 16 bytes of list.
        size_t bytes = 0;
        // Only regular files count toward the estimate; stat follows links here, as open does
        // later.
        for (const char *file : {"/domains", "/urls"})
            if (stat((path + file).c_str(), &info) == 0 && S_ISREG(info.st_mode))
                bytes += static_cast<size_t>(info.st_size);
        // The estimate is one name per 16 bytes: 1.6 MB of lists reserves room for 100000 names.
        category.reserve(bytes / 16, bytes);
        read_list(category, path + "/domains", ListKind::Domains);
        read_list(category, path + "/urls", ListKind::Urls);
        category.seal();
    }
    // The filter is built last, from every sealed category's final slots.
    blacklist->seal();
    return blacklist;
}
