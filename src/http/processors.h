// Stage registries: content processors by stage, hooks by number and request
// handlers by URL scheme. Sections and modules register into them while the
// process starts (single-threaded); worker threads then read them without
// locks. Functions run in registration order, and config() fixes that order by
// the order in which it creates the sections.
#pragma once

#include <string>
#include <vector>

#include "http/verdict.h"

struct CONNECTION_T;
class Filebuf;

// Processor stages, listed in the order they run on the request road. The
// numbers are part of the module interface and follow history, not the
// road.
enum ProcessorStage : int {
    STAGE_REQHEADER = 5,   // identify: raw request header text (size counts the NUL)
    STAGE_AUTH = 7,        // authenticate: request body
    STAGE_REQMOD = 1,      // request modifiers, after authentication: request body
    STAGE_REQCHECK = 0,    // request filters, before cache lookup and connect; no buffer
    STAGE_RESPHEADER = 6,  // response filters: raw response header text (size counts the NUL)
    STAGE_BUFFCHECK = 4,   // does anyone need the whole body? no buffer
    STAGE_RESPCHECK = 2,   // scanners and checks: buffered response body
    STAGE_RESPMOD = 3,     // buffered response body, after STAGE_RESPCHECK passed
    STAGE_COUNT = 8
};

// Hook points; the numbers are part of the module interface.
enum HookPoint : int {
    HOOK_CONFIGURE = 0,    // after the configuration is loaded; no arguments
    HOOK_PRERESPMOD = 1,   // (connection, body) before a buffered body is processed
    HOOK_POSTRESPMOD = 2,  // (connection, body) before a processed body is sent
};

// Stage function. At stages 0, 2, 4 and 7 it returns 1 when it handled the
// request (refused it, needs the body, answered) and 0 when it had nothing to
// do; at stages 1, 3, 5 and 6 it edits the buffer in place. A stage-3
// function that answers the client itself (a block page) drops the
// connection's response, which ends the stage.
using ProcessorFunction = int (*)(CONNECTION_T *, Filebuf *);
// The built sections write their checks (stages 0, 2 and 7) as steps that
// return a Verdict; stage_function<step> is the step in the module
// interface's form, registered and removed like any processor.
using StepFunction = Verdict (*)(CONNECTION_T *, Filebuf *);
template <StepFunction step>
int stage_function(CONNECTION_T *connection, Filebuf *buffer) {
    return stage_result(step(connection, buffer));
}
// Hook function; a result of 1 ends the hook run.
using HookFunction = int (*)(void *, void *);
// Request handler for a URL scheme; its result is passed back to the pipeline.
using ProtocolFunction = int (*)(CONNECTION_T *);

class Processors {
  public:
    // Returns 1 when the function was appended, 0 when it is already
    // registered (for any stage) and nothing was added.
    int Add(ProcessorFunction function, int stage);
    // Returns 1 when the first entry of the function was removed, 0 when none.
    int Remove(ProcessorFunction function);
    // Calls every function of the stage in order; at the stages that stop on a
    // handled request it stops after the first 1. Returns the result of the
    // last function called, 0 when none ran.
    int Execute(int stage, CONNECTION_T *connection, Filebuf *buffer) const;
    // Runs a stage that may answer the request (the checks and the
    // authentication stage): Answered when a function handled it.
    Verdict Check(int stage, CONNECTION_T *connection, Filebuf *buffer) const {
        return verdict_of_stage(Execute(stage, connection, buffer));
    }
    // True when some function is registered for the stage (callers skip
    // preparing a buffer for a stage nobody runs).
    bool Has(int stage) const;
    // True at the stages where the first 1 ends the run.
    static bool stops_at_first(int stage);

  private:
    struct Entry {
        int stage;
        ProcessorFunction function;
        bool offloaded;  // runs through the offload pool
    };
    // Rebuilds by_stage from entries after every change.
    void sort_by_stage();
    std::vector<Entry> entries;  // in registration order, every stage
    // The entries of each stage, in registration order: a stage run looks
    // only at its own.
    std::vector<Entry> by_stage[STAGE_COUNT];
};

class Hooks {
  public:
    int Add(HookFunction function, int hook);
    int Remove(HookFunction function);
    // Calls every function of the hook in order and stops after the first 1.
    // Returns the last result, 0 when none ran.
    int Execute(int hook, void *a, void *b) const;

  private:
    struct Entry {
        int hook;
        HookFunction function;
        bool offloaded;  // runs through the offload pool
    };
    std::vector<Entry> entries;
};

class Protocols {
  public:
    // Returns 1 when the handler was appended, 0 when it is registered already.
    int Add(ProtocolFunction function, const std::string &scheme);
    int Remove(ProtocolFunction function);
    // Runs the first handler whose scheme equals `scheme` exactly (same bytes,
    // case-sensitive). Returns its result, or -1 when no handler exists.
    int Execute(const std::string &scheme, CONNECTION_T *connection) const;
    // True when a handler serves `scheme` (compared as Execute does).
    bool Has(const std::string &scheme) const;

  private:
    struct Entry {
        std::string scheme;
        ProtocolFunction function;
        bool offloaded;  // runs through the offload pool
    };
    std::vector<Entry> entries;
};

// The contents of the three registries at one moment, to be put back when
// a module that registered functions then failed to load: nothing of a
// library that is unloaded may stay callable.
class RegistrySnapshot {
  public:
    RegistrySnapshot();
    // Puts every registry back as it was when the snapshot was taken.
    void restore() const;

  private:
    Processors processors_;
    Hooks hooks_;
    Protocols protocols_;
};

// While one lives, functions added to the registries run through the offload
// pool (OffloadKind::Module) rather than on the worker's event loop: the
// module loader holds one while a module that has not declared its functions
// loop-safe registers them. Start-up is single-threaded.
class OffloadedRegistrations {
  public:
    OffloadedRegistrations();
    ~OffloadedRegistrations();
    OffloadedRegistrations(const OffloadedRegistrations &) = delete;
    OffloadedRegistrations &operator=(const OffloadedRegistrations &) = delete;
};

// The process-wide registries, empty before main() runs.
extern Processors processors;
extern Hooks hooks;
extern Protocols protocols;
