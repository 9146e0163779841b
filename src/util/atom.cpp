/*
 * Delete sees fetch_sub's prior count, so only the call that leaves zero gets true.
 */
#include "util/atom.h"

#include "util/fatal.h"

Atom::~Atom() {
    QV_ASSERT(count_.load() == 0);
}

void Atom::New() {
    count_.fetch_add(1);
}

bool Atom::Delete() {
    int before = count_.fetch_sub(1);
    QV_ASSERT(before > 0);
    return before == 1;
}
