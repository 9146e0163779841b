// Every test program fills the policy floor's hook table as the program
// does at start-up, so that code calling the road's answers and filters
// runs as it does in the proxy.
#include "policy/policy_hooks.h"

namespace {

const bool policy_hooks_filled = (policy_hooks_fill(), true);

}  // namespace
