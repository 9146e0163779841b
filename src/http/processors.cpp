/*
 * Implements the three registries, along with the means of undoing and offloading a module's
 * registrations. Every Add and Remove goes through registry_add or registry_remove, which match
 * entries by function pointer. Every Execute goes through registry_call, which runs an entry
 * inline, or on the offload pool when the entry was added while an OffloadedRegistrations was
 * alive. Processors keeps a per-stage copy of its entries, rebuilt after each change, and
 * RegistrySnapshot copies all three globals by value so that module_load can put them back after a
 * failed load.
 */
#include "http/processors.h"

#include <algorithm>

#include "http/connection_t.h"
#include "log/log.h"
#include "util/offload.h"

Processors processors;
Hooks hooks;
Protocols protocols;

namespace {

// Depth of live OffloadedRegistrations.
int offloaded_registrations = 0;

// Appends {key, function} unless the function is present; the shared contract
// of the three registries.
template <typename Entries, typename Function, typename Key>
int registry_add(Entries &entries, Function function, const Key &key) {
    // The duplicate check ignores the key: Add(f, STAGE_AUTH) followed by Add(f, STAGE_REQMOD)
    // returns 0, and f stays at stage 7 only.
    for (const auto &entry : entries)
        if (entry.function == function) return 0;
    // The offloaded flag is fixed here, so an entry added while the counter is above zero keeps
    // running offloaded after the guard is gone.
    entries.push_back({key, function, offloaded_registrations > 0});
    return 1;
}

// Calls the entry's function on the worker's loop, or on the offload pool when
// it came from a module that did not declare it loop-safe.
template <typename Entry, typename... Arguments>
int registry_call(const Entry &entry, Arguments... arguments) {
    if (!entry.offloaded) return entry.function(arguments...);
    int result = 0;
    // The function's log lines carry the client's id on the offload thread too.
    unsigned int client = log_clientid();
    // The lambda captures the arguments and result by reference; the value returned below is the
    // one the function stored during this call.
    offload(OffloadKind::Module, [&] {
        // Sets the id on whichever thread runs the lambda.
        log_set_clientid(client);
        result = entry.function(arguments...);
    });
    return result;
}

template <typename Entries, typename Function>
int registry_remove(Entries &entries, Function function) {
    // Removes the first match only; because registry_add refuses duplicates, there is at most one.
    auto found = std::find_if(entries.begin(), entries.end(),
                              [function](const auto &entry) { return entry.function == function; });
    if (found == entries.end()) return 0;
    entries.erase(found);
    return 1;
}

}  // namespace

// module_load takes this snapshot just before calling a module's load function.
RegistrySnapshot::RegistrySnapshot()
    : processors_(processors), hooks_(hooks), protocols_(protocols) {}

// Assignment replaces whole objects, including the by_stage lists of Processors, so no rebuild is
// needed.
void RegistrySnapshot::restore() const {
    processors = processors_;
    hooks = hooks_;
    protocols = protocols_;
}

// A counter rather than a flag, so nested guards keep offloading until the last one is destroyed.
OffloadedRegistrations::OffloadedRegistrations() {
    offloaded_registrations++;
}

OffloadedRegistrations::~OffloadedRegistrations() {
    offloaded_registrations--;
}

// Stages 0, 1, 2, 4 and 7 end at the first 1.
bool Processors::stops_at_first(int stage) {
    return stage == STAGE_REQCHECK || stage == STAGE_REQMOD || stage == STAGE_RESPCHECK ||
           stage == STAGE_BUFFCHECK || stage == STAGE_AUTH;
}

void Processors::sort_by_stage() {
    for (auto &list : by_stage) list.clear();
    // An entry whose stage lies outside 0..STAGE_COUNT-1 stays in entries but lands in no list, so
    // it never runs and Has reports false for that stage.
    for (const Entry &entry : entries)
        if (entry.stage >= 0 && entry.stage < STAGE_COUNT) by_stage[entry.stage].push_back(entry);
}

int Processors::Add(ProcessorFunction function, int stage) {
    int added = registry_add(entries, function, stage);
    // Rebuilds even when Add returned 0; the result is then unchanged.
    sort_by_stage();
    return added;
}

int Processors::Remove(ProcessorFunction function) {
    int removed = registry_remove(entries, function);
    sort_by_stage();
    return removed;
}

int Processors::Execute(int stage, CONNECTION_T *connection, Filebuf *buffer) const {
    int result = 0;
    if (stage < 0 || stage >= STAGE_COUNT) return result;
    bool stop = stops_at_first(stage);
    for (const Entry &entry : by_stage[stage]) {
        result = registry_call(entry, connection, buffer);
        // At other stages every function runs and the last result wins: results 1 then 0 return 0.
        if (stop && result == 1) break;
        // A modifier that answered the client itself dropped the response:
        // there is nothing left to modify.
        if (stage == STAGE_RESPMOD && connection && !connection->req.response) break;
    }
    return result;
}

bool Processors::Has(int stage) const {
    return stage >= 0 && stage < STAGE_COUNT && !by_stage[stage].empty();
}

int Hooks::Add(HookFunction function, int hook) {
    return registry_add(entries, function, hook);
}

int Hooks::Remove(HookFunction function) {
    return registry_remove(entries, function);
}

// Scans all entries on each call and skips the other hook numbers; a 1 ends the run at every hook
// point.
int Hooks::Execute(int hook, void *a, void *b) const {
    int result = 0;
    for (const Entry &entry : entries) {
        if (entry.hook != hook) continue;
        result = registry_call(entry, a, b);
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
    // Takes the first match in registration order; a later handler for the same scheme never runs.
    for (const Entry &entry : entries)
        if (entry.scheme == scheme) return registry_call(entry, connection);
    // -1 lets callers tell a missing scheme apart from a handler that returned 0.
    return -1;
}

bool Protocols::Has(const std::string &scheme) const {
    return std::any_of(entries.begin(), entries.end(),
                       [&scheme](const Entry &entry) { return entry.scheme == scheme; });
}
