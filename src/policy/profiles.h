// Profiles: the names by which every rule of the configuration selects the
// requests it applies to. The "profiles" section holds the rules that give
// and take profile names as a request advances; profile_find is the profile
// test that every section's rules use.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "config/rulevalues.h"
#include "config/section.h"
#include "util/regexp.h"

struct CONNECTION_T;

// The profile test of every rule. Returns 1 when a rule whose list is `want`
// applies to a request holding the profiles `have`, else 0: an empty `want`
// applies to everything; an empty `have` matches nothing; otherwise the first
// entry of `want` naming a profile of `have` decides ("!name" refuses), and a
// list without such an entry applies only when it holds a negated entry.
int profile_find(const StringList &have, const StringList &want);

// One profile rule, built from an entry of the "profile" subsection.
class Profile {
  public:
    explicit Profile(const Item &item);

    bool enabled = false;
    bool logprofiles = false;
    StringList ldapprofiles, profiles;
    // Absent (null) when the text is empty or does not compile.
    regex_ptr protocol, host, file, mimetype, proxyname, requestheader, responseheader;
    PortRangeList ports;
    StringList urlcommands;
    bool alltime = false;
    tm_partial start, end;
    StringList addprofiles, removeprofiles;
};

class ProfileSection : public Section {
  public:
    ProfileSection();
    void update() override;

    // Evaluates every rule for the connection's current request, adding and
    // removing its profiles, records them in the access-log record and
    // applies the general settings that now fit. Returns the connect time-out
    // that set_general_properties gives.
    int profiles_update(CONNECTION_T *connection);

  private:
    // True when the rule applies to the request at `now`; the caller holds
    // the read lock.
    bool applies(const Profile &rule, CONNECTION_T *connection, const struct tm &now) const;

    std::vector<Profile> rules;  // entry order; guarded by the section lock
};

// The single instance, created by config().
extern ProfileSection *profile_section;
