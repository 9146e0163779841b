#include "http/processors.h"

#include <algorithm>

Processors processors;
Hooks hooks;
Protocols protocols;

namespace {

// Appends {key, function} unless the function is present; the shared contract
// of the three registries.
template <typename Entries, typename Function, typename Key>
int registry_add(Entries &entries, Function function, const Key &key) {
    for (const auto &entry : entries)
        if (entry.function == function) return 0;
    entries.push_back({key, function});
    return 1;
}

template <typename Entries, typename Function>
int registry_remove(Entries &entries, Function function) {
    auto found = std::find_if(entries.begin(), entries.end(),
                              [function](const auto &entry) { return entry.function == function; });
    if (found == entries.end()) return 0;
    entries.erase(found);
    return 1;
}

}  // namespace

bool Processors::stops_at_first(int stage) {
    return stage == STAGE_REQCHECK || stage == STAGE_REQMOD || stage == STAGE_RESPCHECK ||
           stage == STAGE_BUFFCHECK || stage == STAGE_AUTH;
}

int Processors::Add(ProcessorFunction function, int stage) {
    return registry_add(entries, function, stage);
}

int Processors::Remove(ProcessorFunction function) {
    return registry_remove(entries, function);
}

int Processors::Execute(int stage, CONNECTION_T *connection, Filebuf *buffer) const {
    int result = 0;
    bool stop = stops_at_first(stage);
    for (const Entry &entry : entries) {
        if (entry.stage != stage) continue;
        result = entry.function(connection, buffer);
        if (stop && result == 1) break;
    }
    return result;
}

bool Processors::Has(int stage) const {
    for (const Entry &entry : entries)
        if (entry.stage == stage) return true;
    return false;
}

int Hooks::Add(HookFunction function, int hook) {
    return registry_add(entries, function, hook);
}

int Hooks::Remove(HookFunction function) {
    return registry_remove(entries, function);
}

int Hooks::Execute(int hook, void *a, void *b) const {
    int result = 0;
    for (const Entry &entry : entries) {
        if (entry.hook != hook) continue;
        result = entry.function(a, b);
        if (result == 1) break;
    }
    return result;
}

int Protocols::Add(ProtocolFunction function, const std::string &scheme) {
    return registry_add(entries, function, scheme);
}

int Protocols::Remove(ProtocolFunction function) {
    return registry_remove(entries, function);
}

int Protocols::Execute(const std::string &scheme, CONNECTION_T *connection) const {
    for (const Entry &entry : entries)
        if (entry.scheme == scheme) return entry.function(connection);
    return -1;
}
