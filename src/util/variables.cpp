#include "util/variables.h"

namespace {

// True when `name` is an entry of group `prefix`: "prefix[...".
bool in_group(std::string_view name, std::string_view prefix) {
    return name.size() > prefix.size() && name.starts_with(prefix) && name[prefix.size()] == '[';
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

std::string &TemplateVariables::operator[](std::string_view name) {
    settle_for(name);
    return map_[std::string(name)];
}

size_t TemplateVariables::count(std::string_view name) {
    settle_for(name);
    return map_.count(std::string(name));
}

void TemplateVariables::erase(std::string_view name) {
    settle_for(name);
    map_.erase(std::string(name));
}
