/*
 * Decides whether a rule's profile list selects a request: for example, have {a} with want {"!b"}
 * returns 1, and with want {"b"} returns 0.
 */
#include "profiles.h"

int profile_find(const StringList &have, const StringList &want) {
    if (want.empty()) return 1;
    if (have.empty()) return 0;
    bool negations = false;
    for (const std::string &entry : want) {
        bool negated = !entry.empty() && entry[0] == '!';
        negations = negations || negated;
        std::string name = negated ? entry.substr(1) : entry;
        if (have.has(name)) return negated ? 0 : 1;
    }
    return negations ? 1 : 0;
}
