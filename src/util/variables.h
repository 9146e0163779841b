// Template variables of one request (@name@ in pages): a map from name to
// value, with groups of entries that are made only when they are needed.
// The CLIENT[...] and SERVER[...] groups copy every header line, which
// almost no request ever shows: recording where such a group comes from
// costs nothing, and its entries are made when a page takes all variables or
// when a name of the group is looked up.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "util/text.h"

class TemplateVariables {
  public:
    // Adds the entries of group `prefix` to `map` from `source`.
    using Filler = void (*)(VARIABLES &map, std::string_view prefix, const void *source);

    // Records that group `prefix` (a literal such as "CLIENT"; its entries
    // are named "prefix[...]") is filled by `fill` from `source` when first
    // needed; `source` must stay unchanged until then. A group recorded again
    // under the same prefix has the earlier one filled now (and only that
    // one), so that the later entries overwrite the earlier ones as immediate
    // filling would.
    void defer(std::string_view prefix, Filler fill, const void *source);

    // Fills every recorded group now (before its source changes).
    void settle();

    // Every variable, recorded groups filled (rendering a page).
    VARIABLES &all() {
        settle();
        return map_;
    }

    // Map access by name; a name of a recorded group fills the group first.
    std::string &operator[](std::string_view name);
    size_t count(std::string_view name);
    void erase(std::string_view name);
    bool empty() {
        settle();
        return map_.empty();
    }

    // Groups recorded but not yet filled, and the entries made so far.
    size_t pending() const { return pending_count_; }
    const VARIABLES &made() const { return map_; }

  private:
    struct Group {
        std::string_view prefix;
        Filler fill = nullptr;
        const void *source = nullptr;
    };
    // CLIENT and SERVER; one more group settles the recorded ones.
    static constexpr size_t GROUPS_MAX = 4;

    // Fills the recorded groups when `name` belongs to one of them.
    void settle_for(std::string_view name);

    VARIABLES map_;
    std::array<Group, GROUPS_MAX> pending_{};
    size_t pending_count_ = 0;
};
