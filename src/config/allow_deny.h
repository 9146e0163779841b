// What a section with an allow and a deny list builds from their entries
// before the write lock (Section::prepare) and puts in place under it.
#pragma once

#include <utility>

#include "config/section.h"

template <class List>
struct AllowDenyLists : Section::Prepared {
    // `build` makes a list from a subsection's entries (null: none).
    template <class Build>
    AllowDenyLists(const Section::EntriesOf &entries, Build build)
        : allow(build(entries("allow"))), deny(build(entries("deny"))) {}

    // Moves the lists of `prepared` (an AllowDenyLists<List>) into place.
    static void install(Section::Prepared &prepared, List &allow_list, List &deny_list) {
        auto &lists = static_cast<AllowDenyLists &>(prepared);
        allow_list = std::move(lists.allow);
        deny_list = std::move(lists.deny);
    }

    List allow, deny;
};
