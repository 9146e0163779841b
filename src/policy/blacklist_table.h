// The loaded lists of the URL blacklist: one immutable table per category,
// built from the category's "domains" and "urls" files, and the reader of
// their lines.
//
// A category's table is one buffer of names (each a 2-byte length word and
// the lower-cased bytes) and an open-addressing hash of 64-bit slots (32 bits
// of the name's hash, 32 bits of its offset in the buffer); the path prefixes
// of the `urls` file lie beside it. A table is built aside and never changes
// once published, so checks read it without a lock while a new one is built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Longest domain and path prefix a list line may hold; longer lines are
// skipped.
inline constexpr size_t BLACKLIST_DOMAIN_MAX = 511;
inline constexpr size_t BLACKLIST_PATH_MAX = 1023;

// The two files of a category.
enum class ListKind { Domains, Urls };

// Reads the lines of one list file fed in pieces of any size. A line ends at
// LF and is cut at its first CR; blanks around it are dropped and an empty
// line is ignored. A line is skipped and counted when it is too long (domain
// over BLACKLIST_DOMAIN_MAX, path over BLACKLIST_PATH_MAX), holds a control
// byte or a blank inside, or (in a `urls` file) has no domain before its "/".
// Memory stays bounded whatever the input: an overlong line is dropped as it
// arrives.
class ListLineReader {
  public:
    // Called for each accepted line: the domain, lower-cased and without one
    // trailing dot, and the path prefix from its "/" on (empty: none).
    using Sink = std::function<void(std::string_view domain, std::string_view path)>;

    ListLineReader(ListKind kind, Sink sink);
    void feed(std::string_view bytes);
    // Ends the last line when it had no LF.
    void finish();
    // Lines skipped so far.
    size_t skipped() const { return skipped_; }

  private:
    void end_line();
    // Checks one line (`bad`: it was too long) and passes it to the sink.
    void accept(std::string_view text, bool bad);
    size_t line_max() const;

    ListKind kind;
    Sink sink;
    std::string line;       // the current line up to its CR
    bool cut = false;       // a CR was seen: the rest of the line is ignored
    bool overlong = false;  // the line outgrew line_max(): it will be skipped
    size_t skipped_ = 0;
};

// The normal form of a host or listed domain: lower case, one trailing dot
// removed.
std::string blacklist_name(std::string_view host);

class BlacklistCategory;

// A filter over the names of every category of a blacklist: a name it does
// not hold is listed nowhere, so most hosts cost one memory read per name
// whatever the number of categories. A blocked Bloom filter: 16 bits per
// name, two bits per name within one 64-bit word, indexed by the name hash's
// upper half (the part the tables keep).
class NameFilter {
  public:
    void build(const std::vector<BlacklistCategory> &categories);
    // False when no category holds a name of this hash; true when one may.
    bool may_hold(uint64_t hash) const;
    size_t memory() const { return words.capacity() * sizeof(uint64_t); }

  private:
    void add(uint32_t tag);
    std::vector<uint64_t> words;  // empty: holds nothing
};

// A request host and path as the tables are searched: the host's names at
// its label boundaries ("a.b.c": "c", "b.c", "a.b.c"), shortest first, each
// with its hash, computed in one pass. With a filter, names it rules out are
// left out. The path is the caller's text, which outlives the query.
class BlacklistQuery {
  public:
    BlacklistQuery(std::string_view host, std::string_view path,
                   const NameFilter *filter = nullptr);

    // A name is the host from `start` on (it may be copied and moved: no
    // pointer into the host is kept).
    struct Name {
        size_t start;
        uint64_t hash;
    };
    const std::vector<Name> &names() const { return names_; }
    std::string_view text(const Name &name) const {
        return std::string_view(host_).substr(name.start);
    }
    std::string_view path() const { return path_; }

  private:
    std::string host_;
    std::string_view path_;
    std::vector<Name> names_;
};

// One category: its names and their path prefixes. Built by add() and
// seal(), then only read.
class BlacklistCategory {
  public:
    explicit BlacklistCategory(std::string name) : name_(std::move(name)) {}

    const std::string &name() const { return name_; }
    size_t domain_count() const { return count; }
    // Bytes held by the table (names, slots, paths).
    size_t memory() const;

    // Enters a list line: an empty `path` lists the whole domain, unless a
    // path of the same domain is (or gets) listed, which then limits it to
    // its paths. `domain` is in normal form (blacklist_name).
    void add(std::string_view domain, std::string_view path);
    // Makes room for about `names` more names of `bytes` in all at once (the
    // size of the list files tells), sparing the rehashes and copies of a
    // growing table.
    void reserve(size_t names, size_t bytes);
    // Ends the building: shrinks the table to its final size.
    void seal();

    // True when a name of `query` is listed, whole or with a path prefix
    // that begins the query's path (compared without letter case).
    bool matches(const BlacklistQuery &query) const;

    // Calls `row` for every listed domain in file order with its path
    // prefixes (none: the whole domain); stops when `row` returns false.
    void each(const std::function<bool(std::string_view domain,
                                       const std::vector<std::string_view> &paths)> &row) const;

  private:
    // Offset of a name's record in `names`; NO_RECORD: not listed.
    static constexpr uint32_t NO_RECORD = UINT32_MAX;
    // Bit of a record's length word: the record has path prefixes.
    static constexpr uint16_t HAS_PATHS = 0x8000;

    uint32_t find(std::string_view name, uint64_t hash) const;
    uint32_t intern(std::string_view name, uint64_t hash);
    void place(uint64_t hash, uint32_t record);
    void rehash(size_t capacity);
    uint16_t record_word(uint32_t record) const;
    std::string_view record_name(uint32_t record) const;
    friend class NameFilter;  // reads the hash tags of the slots
    // The path prefixes of a record that has them.
    std::vector<std::string_view> record_paths(uint32_t record) const;
    bool path_listed(uint32_t record, std::string_view path) const;

    std::string name_;
    size_t count = 0;
    // Records in file order: a 2-byte length word (HAS_PATHS and the
    // length), then the name.
    std::string names;
    std::vector<uint64_t> slots;  // (hash >> 32) << 32 | (record + 1); 0 = empty
    // Path prefixes, each a 2-byte length and the bytes.
    std::string paths;
    // (record, prefix offset in `paths`) sorted by record, file order
    // within a record, once sealed.
    std::vector<std::pair<uint32_t, uint32_t>> path_owners;
};

// Every category of one blacklist directory, in name order, and the filter
// over all their names.
struct Blacklist {
    std::vector<BlacklistCategory> categories;
    NameFilter filter;  // built by seal()

    // Builds the filter once every category is sealed.
    void seal() { filter.build(categories); }
    // The query of a request, its names passed through the filter.
    BlacklistQuery query(std::string_view host, std::string_view path) const {
        return BlacklistQuery(host, path, &filter);
    }
    // Position of the category `name` in `categories`, or -1.
    int index_of(std::string_view name) const;
    size_t memory() const;
};

// Reads the blacklist directory `directory`: every subdirectory is a
// category with its "domains" and "urls" files. Entries that are no
// directory, files that cannot be read and malformed lines are skipped with a
// log line; what loaded stays. Null when the directory cannot be opened.
std::unique_ptr<Blacklist> blacklist_read(const std::string &directory);
