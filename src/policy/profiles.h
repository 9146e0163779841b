// Profiles: the names by which every rule of the configuration selects the
// requests it applies to. The "profiles" section holds the rules that give
// and take profile names as a request advances. The profile test of every
// rule, profile_find, stands with the rule values.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "config/rule_head.h"
#include "config/rulevalues.h"
#include "config/section.h"
#include "util/pattern_index.h"
#include "util/regexp.h"

struct CONNECTION_T;

// One profile rule, built from an entry of the "profile" subsection.
class Profile : public RuleHead {
  public:
    explicit Profile(const Item &item);

    bool logprofiles = false;
    // Empty: no test. A match that stops at its limit adds and removes
    // nothing: a profile can open doors as well as close them.
    RulePattern protocol, host, file, mimetype, proxyname, requestheader, responseheader;
    PortRangeList ports;
    StringList urlcommands;
    bool alltime = false;
    tm_partial start, end;
    StringList addprofiles, removeprofiles;
};

// The rules in entry order, with each pattern field that tests the request
// or response of all of them matched in one pass.
struct ProfileRules {
    std::vector<Profile> entries;
    PatternIndex protocol, host, file, mimetype, requestheader, responseheader;
    // Set apart from every other rule set's (the key of the candidates a
    // connection keeps); the candidates of the response patterns while
    // there is no response.
    uint64_t serial = 0;
    EntrySet without_response;
};

class ProfileSection : public Section {
  public:
    ProfileSection();
    void update() override;
    std::unique_ptr<Prepared> prepare(const EntriesOf &entries) const override;
    void install(std::unique_ptr<Prepared> prepared) override;

    // Evaluates every rule for the connection's current request, adding and
    // removing its profiles, records them in the access-log record and
    // applies the general settings that now fit. Returns the connect time-out
    // that set_general_properties gives.
    int profiles_update(CONNECTION_T *connection);

  private:
    // True when the rule applies to the request at `now`; the caller holds
    // the read lock.
    bool applies(const Profile &rule, CONNECTION_T *connection, const struct tm &now) const;
    // The rules whose patterns may all hold for the connection's request and
    // response; the caller holds the read lock.
    EntrySet candidates(CONNECTION_T *connection) const;

    ProfileRules rules;  // guarded by the section lock
};

// Records the request's profiles, as they stand, in its access-log record.
void profiles_log(CONNECTION_T *connection);

// The single instance, created by config().
extern ProfileSection *profile_section;

// Run at the end of every evaluation, before the profiles are logged: site
// categorisation adds its profiles there (set by config(); null: nothing).
extern void (*profiles_second_pass)(CONNECTION_T *connection);
