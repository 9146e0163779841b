// Template variables of one request (@name@ in pages): a map from name to
// value, with groups of entries that are made only when they are needed.
// The CLIENT[...] and SERVER[...] groups copy every header line, which
// almost no request ever shows: recording where such a group comes from
// costs nothing, and its entries are made when a page takes all variables or
// when a name of the group is looked up.
//
// The names every request sets (IP, TIME, HTTP_HOST, ...) live in slots of
// their own until a page takes all variables: a slot's string keeps its
// storage when the variables are cleared for the next request of the
// connection, so setting them again allocates nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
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

    // Every variable, recorded groups filled (rendering a page). From here
    // on the map holds every name until clear().
    VARIABLES &all();

    // Map access by name; a name of a recorded group fills the group first.
    std::string &operator[](std::string_view name);
    size_t count(std::string_view name);
    void erase(std::string_view name);
    bool empty() {
        settle();
        return map_.empty() && slots_set_ == 0;
    }

    // Drops every variable and recorded group (the next request of the
    // connection), keeping the slots' storage.
    void clear();

    // Groups recorded but not yet filled, and the map's entries made so far
    // (names without a slot, or every name once all() was taken).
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
    // The slot of `name`, or -1 (also once the slots went into the map).
    int slot_of(std::string_view name) const;

    // The names every request sets (read_request, request_variables), and
    // the user's name of every authenticated one.
    static constexpr std::string_view SLOT_NAMES[] = {
        "CLIENTID", "HTTP_FILE", "HTTP_HOST", "HTTP_METHOD", "HTTP_PORT", "HTTP_PROTO", "INTERFACE",
        "IP",       "PORT",      "TIME",      "URL",         "VERSION",   "USERNAME"};
    static constexpr size_t SLOTS = std::size(SLOT_NAMES);

    VARIABLES map_;
    std::array<std::string, SLOTS> slots_;
    uint32_t slots_set_ = 0;     // bit i: slot i holds a variable
    bool slots_merged_ = false;  // all() moved the slots into the map
    std::array<Group, GROUPS_MAX> pending_{};
    size_t pending_count_ = 0;
};
