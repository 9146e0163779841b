// The head every rule of a section starts with: whether it is enabled, its
// comment, and the two profile lists that choose the requests it applies to.
//
// Entries do not all keep these fields at the same positions (profiles and
// access put "logprofiles" at 2, access has no "profiles", rewrite has no
// "ldapprofiles"), so a rule names its own positions:
//
//   class Filter : public RuleHead {
//   public:
//       explicit Filter(const Item &item)
//           : RuleHead(item, {.enabled = URLFILTER_ENTRY_ENABLED,
//                             .comment = URLFILTER_ENTRY_COMMENT,
//                             .ldapprofiles = URLFILTER_ENTRY_LDAPPROFILES,
//                             .profiles = URLFILTER_ENTRY_PROFILES}),
//             host(item.text(URLFILTER_ENTRY_HOST), list_on_limit(item)) {}
//   };
//   ...
//   if (!rule.applies_to(connection->ldap_profiles, connection->profiles)) continue;
#pragma once

#include <string>

#include "config/rulevalues.h"
#include "config/section.h"
#include "util/regexp.h"

class RuleHead {
  public:
    // Positions of the head fields in an entry; NO_FIELD for one the entry
    // does not have (the member then keeps its empty default). Designated
    // initializers name them in this order.
    static constexpr int NO_FIELD = -1;
    struct Positions {
        int enabled = NO_FIELD;
        int comment = NO_FIELD;
        int ldapprofiles = NO_FIELD;
        int profiles = NO_FIELD;
    };

    RuleHead() = default;
    RuleHead(const Item &item, const Positions &at) {
        if (at.enabled != NO_FIELD) enabled = item.flag(at.enabled);
        if (at.comment != NO_FIELD) comment = item.text(at.comment);
        if (at.ldapprofiles != NO_FIELD) ldapprofiles = item.list(at.ldapprofiles);
        if (at.profiles != NO_FIELD) profiles = item.list(at.profiles);
    }

    // True when the rule is enabled and both profile lists fit a request
    // holding `have_ldap` (from the directory) and `have` (from the profiles
    // section). A list the entry does not have is empty and fits everything.
    bool applies_to(const StringList &have_ldap, const StringList &have) const {
        return enabled && profile_find(have_ldap, ldapprofiles) && profile_find(have, profiles);
    }

    bool enabled = false;
    std::string comment;
    StringList ldapprofiles, profiles;
};

// What a pattern match that stopped at its limit counts as for an entry of
// a section with allow and deny lists: a deny entry stops the request (or
// removes the line, the cookie), an allow entry does not let it through.
inline OnLimit list_on_limit(const Item &item) {
    return item.subsection == "deny" ? OnLimit::MATCH : OnLimit::NO_MATCH;
}
