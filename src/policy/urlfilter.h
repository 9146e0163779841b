// The URL filter ("url-filtering"): decides before anything is fetched
// whether a request may go on, from its host, its path, the address its host
// resolves to and its profiles. Two ordered lists, allow and deny, are
// consulted in the order `allowfirst` gives; a blocked request gets a
// template page (sent with 200) and is logged as refused (403).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/rule_head.h"
#include "config/rulevalues.h"
#include "config/section.h"
#include "http/verdict.h"
#include "util/pattern_index.h"
#include "util/regexp.h"

struct CONNECTION_T;
class Filebuf;

// One allow or deny entry; a Filter without a source entry stands for the
// global policy (the allow list first and no allow entry matched).
class Filter : public RuleHead {
  public:
    Filter() = default;
    explicit Filter(const Item &item);

    const Item *source = nullptr;  // the entry shown by the "filter" command
    RulePattern host, file;        // empty: no test
    IpRangeList addresses;
    std::string template_name;
};

// One ordered list of entries, with the host and file patterns of all its
// entries each matched in one pass.
struct FilterList {
    std::vector<Filter> entries;
    PatternIndex host, file;
};

class FilterSection : public Section {
  public:
    FilterSection();
    void update() override;
    std::unique_ptr<Prepared> prepare(const EntriesOf &entries) const override;
    void install(std::unique_ptr<Prepared> prepared) override;

    // Runs `use` under the read lock with the entry that blocks the request:
    // a deny entry, the global-policy Filter, or null when the request may go
    // on. When an entry tests the server's address, the host is resolved
    // first without the lock (the resolver may wait for seconds).
    void decide(CONNECTION_T *connection, const std::function<void(const Filter *)> &use);
    // Answered when the request was blocked and its page sent, Continue when
    // it may go on.
    Verdict check_and_block(CONNECTION_T *connection);
    // Answers the "filter" URL command with a page naming the entry that
    // decides for the request's URL.
    void check_show(CONNECTION_T *connection);

  private:
    // The first address of the request's host, empty when it does not
    // resolve. An evaluation that needs it before it is known sets `wanted`
    // and its result does not count.
    struct Resolution {
        bool done = false;
        bool wanted = false;
        std::string address;
    };
    // The deciding entry for `decide`; the caller holds the read lock.
    const Filter *check(CONNECTION_T *connection, Resolution &resolution) const;
    bool matches(const Filter &filter, CONNECTION_T *connection, Resolution &resolution) const;
    const Filter *first_match(const FilterList &list, CONNECTION_T *connection,
                              Resolution &resolution) const;

    const int *enabled, *allowfirst;  // read under the section lock
    FilterList allow, deny;           // guarded by the section lock
    Filter global_policy;
};

// Stage-0 step: Continue for requests to the web interface, else
// check_and_block's verdict (Answered: refused, the page has been sent).
Verdict filter_reqcheck(CONNECTION_T *connection, Filebuf *buffer);

// The single instance, created by config().
extern FilterSection *filter_section;
