// The header filter ("header-filtering"): removes and adds header lines of
// requests (after parsing, before routing) and of responses (before the
// header goes to the client). Each line is kept or removed by the allow and
// deny lists in the order `allowfirst` gives; the lines of the insert list
// are then appended after the kept ones. A header line is never edited in
// place: a replacement is a deny entry plus an insert entry.
#pragma once

#include <string>
#include <vector>

#include "cache/header_t.h"
#include "config/rule_head.h"
#include "config/section.h"
#include "util/pattern_index.h"
#include "util/regexp.h"

struct CONNECTION_T;

// `Header::applyto` bits.
constexpr int HEADER_APPLY_REQUEST = 0x1;
constexpr int HEADER_APPLY_RESPONSE = 0x2;

// One allow, deny or insert entry.
class Header : public RuleHead {
  public:
    explicit Header(const Item &item);

    // Allow and deny: patterns over the name and the value (empty: no
    // test). Insert: the line to add, when both texts are given.
    std::string name_text, value_text;
    RulePattern name, value;
    int applyto = 0;  // HEADER_APPLY_* bits
};

// The allow or deny list, with the name and value patterns of all its
// entries each matched in one pass.
struct HeaderList {
    std::vector<Header> entries;
    PatternIndex name, value;
    // By direction (0 requests, 1 responses): the enabled entries for every
    // request, and those whose profiles decide for each request.
    EntrySet unconditional[2];
    std::vector<size_t> by_profile[2];
};

class HeaderSection : public Section {
  public:
    HeaderSection();
    void update() override;
    std::unique_ptr<Prepared> prepare(const EntriesOf &entries) const override;
    void install(std::unique_ptr<Prepared> prepared) override;

    // Filters the connection's request header (Direction::REQUEST) or
    // response header into its `filtered_lines`, which the writer then
    // sends. Leaves the header untouched when the filter is off or bypassed.
    // Takes the read lock; does no I/O.
    void filter(CONNECTION_T *connection, Direction direction) const;

  private:
    const int *enabled, *allowfirst;  // read under the section lock
    HeaderList allow, deny;           // guarded by the section lock
    std::vector<Header> insert;       // entry order; guarded by the section lock
};

// The single instance, created by config().
extern HeaderSection *header_section;
