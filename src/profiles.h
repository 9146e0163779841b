// Profiles: the names attached to a request by which every rule selects the
// requests it applies to.
#pragma once

#include "rulevalues.h"

// The profile test of every rule. Returns 1 when a rule whose list is `want`
// applies to a request holding the profiles `have`, else 0: an empty `want`
// applies to everything; an empty `have` matches nothing; otherwise the first
// entry of `want` naming a profile of `have` decides ("!name" refuses), and a
// list without such an entry applies only when it holds a negated entry.
int profile_find(const StringList &have, const StringList &want);
