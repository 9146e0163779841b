// The URL blacklist ("urlblacklist"): refuses requests whose host, or host
// and path, is listed in a categorised blacklist on disk (one subdirectory
// per category with a "domains" and a "urls" file). Entries name the
// categories they apply to and are read in the allow/deny order that
// `allowfirst` gives; a refused request gets a template page (sent with 200,
// logged as refused with 403).
//
// The lists are read once at start-up, before the listeners open, into
// immutable tables (policy/blacklist_table.h). A check works on a snapshot
// of the rules and the tables taken in one pointer copy, so a load, which
// builds its tables aside and publishes them with one swap, never makes a
// check wait.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/rule_head.h"
#include "config/section.h"
#include "http/verdict.h"
#include "policy/blacklist_table.h"

struct CONNECTION_T;
class Filebuf;

// One allow or deny entry; the section's default record (no entry) explains
// a refusal when no allow entry matched with the allow list first.
class URLBL : public RuleHead {
  public:
    URLBL() = default;
    explicit URLBL(const Item &item);

    StringList categories;
    std::string template_name;
    // Positions of the named categories in the published tables, ascending
    // (which is name order); names that were not loaded are left out.
    std::vector<int> loaded;
};

// The rules and the tables one check works on.
struct URLBLRules {
    bool enabled = false;
    bool allowfirst = false;
    std::string template_name;
    std::vector<URLBL> allow, deny;  // entry order
    URLBL default_record;
    std::shared_ptr<const Blacklist> blacklist;  // never null
};

class URLBLSection : public Section {
  public:
    // Reads the schema and registers urlbl_reqcheck (STAGE_REQCHECK).
    URLBLSection();
    void update() override;

    // Reads the lists of `directory` aside and publishes them; logs "loaded
    // %d categories", or "failed to load URL blacklist from %s" and keeps
    // the tables it had. Reads files: call it off the event loops (start-up,
    // or the offload pool).
    void load();

    // The entry that explains refusing the request (the default record when
    // no allow entry matched with the allow list first), or null when it may
    // pass. Every matching entry sets the CATEGORY and FILTER page variables
    // and the logged filter ("urlbl") and reason (the category).
    const URLBL *check(CONNECTION_T *connection, const URLBLRules &rules) const;
    // Answered when the request was refused and its page sent, Continue when
    // it may go on.
    Verdict check_and_block(CONNECTION_T *connection);

    // The snapshot checks and the search page work on.
    std::shared_ptr<const URLBLRules> rules_get() const;

  private:
    // A new snapshot from the entries and `blacklist`; the caller holds the
    // write lock.
    void publish();

    std::shared_ptr<const Blacklist> blacklist;  // guarded by the section lock
    std::shared_ptr<const URLBLRules> rules;     // guarded by the section lock
};

// Stage-0 step: Continue for requests to the web interface, else
// check_and_block's verdict (Answered: refused, the page has been sent).
Verdict urlbl_reqcheck(CONNECTION_T *connection, Filebuf *buffer);

// The single instance, created by config().
extern URLBLSection *urlbl_section;
