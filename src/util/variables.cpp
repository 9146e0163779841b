#include "util/variables.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace {

// A name's place in slot_of's table (not empty): every slot name has one of
// its own (checked there), so a lookup compares one name at most.
constexpr size_t slot_hash(std::string_view name) {
    return (name.size() + static_cast<unsigned char>(name[0]) +
            static_cast<unsigned char>(name[std::min<size_t>(5, name.size() - 1)])) %
           32;
}

// True when `name` is an entry of group `prefix`: "prefix[...".
bool in_group(std::string_view name, std::string_view prefix) {
    // The bracket first: it rules out nearly every other name at once.
    return name.size() > prefix.size() && name[prefix.size()] == '[' && name.starts_with(prefix);
}

}  // namespace

void TemplateVariables::defer(std::string_view prefix, Filler fill, const void *source) {
    // The earlier group of this prefix is filled now; groups of other
    // prefixes have entries of their own and wait.
    size_t kept = 0;
    for (size_t i = 0; i < pending_count_; i++) {
        const Group group = pending_[i];
        if (group.prefix == prefix)
            group.fill(map_, group.prefix, group.source);
        else
            pending_[kept++] = group;
    }
    pending_count_ = kept;
    if (pending_count_ == GROUPS_MAX) settle();
    pending_[pending_count_++] = Group{prefix, fill, source};
}

void TemplateVariables::settle() {
    // Filled in the order recorded; the count drops first so that a filler
    // that looks a name up cannot fill a group twice.
    std::array<Group, GROUPS_MAX> groups = pending_;
    size_t count = pending_count_;
    pending_count_ = 0;
    for (size_t i = 0; i < count; i++) groups[i].fill(map_, groups[i].prefix, groups[i].source);
}

void TemplateVariables::settle_for(std::string_view name) {
    for (size_t i = 0; i < pending_count_; i++) {
        if (in_group(name, pending_[i].prefix)) {
            settle();
            return;
        }
    }
}

int TemplateVariables::slot_of(std::string_view name) const {
    static constexpr std::array<bool, 32> places_taken = [] {
        std::array<bool, 32> taken{};
        for (std::string_view slot_name : SLOT_NAMES) taken[slot_hash(slot_name)] = true;
        return taken;
    }();
    static_assert(std::count(places_taken.begin(), places_taken.end(), true) == SLOTS,
                  "two slot names share a place in the table: change slot_hash");
    static_assert(std::none_of(std::begin(SLOT_NAMES), std::end(SLOT_NAMES),
                               [](std::string_view name) { return name.find('[') != name.npos; }),
                  "a slot name would be a group entry: operator[] gives slots before groups");
    static constexpr std::array<int8_t, 32> table = [] {
        std::array<int8_t, 32> places{};
        places.fill(-1);
        for (size_t i = 0; i < SLOTS; i++)
            places[slot_hash(SLOT_NAMES[i])] = static_cast<int8_t>(i);
        return places;
    }();
    if (slots_merged_ || name.empty()) return -1;
    int slot = table[slot_hash(name)];
    return slot >= 0 && SLOT_NAMES[static_cast<size_t>(slot)] == name ? slot : -1;
}

VARIABLES &TemplateVariables::all() {
    settle();
    if (!slots_merged_) {
        for (size_t i = 0; i < SLOTS; i++)
            if (slots_set_ & (1u << i))
                map_.insert_or_assign(std::string(SLOT_NAMES[i]), slots_[i]);
        slots_set_ = 0;
        slots_merged_ = true;
    }
    return map_;
}

void TemplateVariables::clear() {
    map_.clear();
    pending_count_ = 0;
    for (std::string &slot : slots_) slot.clear();
    slots_set_ = 0;
    slots_merged_ = false;
}

std::string &TemplateVariables::operator[](std::string_view name) {
    // A slot's name holds no "[": no deferred group has it to settle.
    if (int slot = slot_of(name); slot >= 0) {
        slots_set_ |= 1u << slot;
        return slots_[static_cast<size_t>(slot)];
    }
    settle_for(name);
    return map_[std::string(name)];
}

size_t TemplateVariables::count(std::string_view name) {
    settle_for(name);
    if (int slot = slot_of(name); slot >= 0) return (slots_set_ >> slot) & 1u;
    return map_.count(std::string(name));
}

void TemplateVariables::erase(std::string_view name) {
    settle_for(name);
    if (int slot = slot_of(name); slot >= 0) {
        slots_set_ &= ~(1u << slot);
        slots_[static_cast<size_t>(slot)].clear();
        return;
    }
    map_.erase(std::string(name));
}
