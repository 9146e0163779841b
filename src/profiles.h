// Profiles: the names by which every rule of the configuration selects the
// requests it applies to. The "profiles" section holds the rules that give
// and take profile names as a request advances; profile_find is the profile
// test that every section's rules use.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "regexp.h"
#include "rulevalues.h"
#include "section.h"

struct CONNECTION_T;

// The profile test of every rule. Returns 1 when `want` is empty; 0 when
// `have` is empty; otherwise the first entry of `want` that names a profile
// of `have` decides (1 for a plain entry, 0 for one negated with "!"), and
// when none does, 1 if `want` held a negated entry, else 0.
int profile_find(const std::vector<std::string> &have, const std::vector<std::string> &want);
inline int profile_find(const std::vector<std::string> &have, const StringList &want) {
    return profile_find(have, want.items);
}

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
