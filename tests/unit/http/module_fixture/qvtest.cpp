// A loadable module for the module loader's tests. The same library is copied
// under several names; each name finds its own load function.
#include <pthread.h>
#include <sys/stat.h>
#include <tinyxml2.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "config/section.h"
#include "http/connection_t.h"
#include "http/processors.h"

namespace {

int qvtest_reqcheck(CONNECTION_T *, Filebuf *) {
    return 42;
}
// Tells the caller which thread ran it through `ran_on` (a pthread_t), when given.
int qvtest_hook(void *ran_on, void *) {
    if (ran_on) *static_cast<pthread_t *>(ran_on) = pthread_self();
    return 7;
}
int qvsafe_hook(void *ran_on, void *) {
    if (ran_on) *static_cast<pthread_t *>(ran_on) = pthread_self();
    return 8;
}
int qvtest_protocol(CONNECTION_T *) {
    return 3;
}

}  // namespace

// Registers one function in each registry.
extern "C" bool qvtest_load() {
    processors.Add(qvtest_reqcheck, STAGE_REQCHECK);
    hooks.Add(qvtest_hook, HOOK_POSTRESPMOD);
    protocols.Add(qvtest_protocol, "gopher");
    return true;
}

// A module that refuses to start.
extern "C" bool qvfail_load() {
    return false;
}

// A module that registers in every registry and then refuses to start.
extern "C" bool qvhalf_load() {
    processors.Add(qvtest_reqcheck, STAGE_RESPHEADER);
    hooks.Add(qvtest_hook, HOOK_CONFIGURE);
    protocols.Add(qvtest_protocol, "wais");
    return false;
}

// A module that needs its own schema to be the current one while it loads.
extern "C" bool qvschema_load() {
    return sectionxml && sectionxml->FirstChildElement("qvschema") != nullptr;
}

// A module that declares its functions safe to run on a worker's loop.
extern "C" bool qvsafe_loop_safe() {
    return true;
}
extern "C" bool qvsafe_load() {
    hooks.Add(qvsafe_hook, HOOK_PRERESPMOD);
    return true;
}

// Faults the runtime must report, for the crash handler's and the loop
// watchdog's end-to-end tests; only a test installs this module. On a
// worker's loop (declared loop-safe), a request whose path ends in
// "/overflow" recurses until its fiber's stack overflows, and one ending in
// "/spin" keeps its loop's thread without ever waiting until the file that
// QVFAULT_RELEASE names exists (at most a minute).
namespace {

bool path_ends_with(CONNECTION_T *connection, const std::string &end) {
    std::string file = connection->req.request ? connection->req.request->file : "";
    return file.size() >= end.size() &&
           file.compare(file.size() - end.size(), end.size(), end) == 0;
}

// Each call keeps a frame of its own: no tail call, no folding.
__attribute__((noinline)) int qvfault_descend(int depth) {
    volatile char frame[512];
    frame[depth % sizeof(frame)] = static_cast<char>(depth);
    if (depth < 0) return 0;
    return qvfault_descend(depth + 1) + frame[depth % sizeof(frame)];
}

int qvfault_reqcheck(CONNECTION_T *connection, Filebuf *) {
    if (path_ends_with(connection, "/overflow")) qvfault_descend(0);
    if (path_ends_with(connection, "/spin")) {
        const char *release = getenv("QVFAULT_RELEASE");
        auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        struct stat status;
        while (release && stat(release, &status) != 0 && std::chrono::steady_clock::now() < until) {
        }
    }
    return 0;
}

}  // namespace

extern "C" bool qvfault_loop_safe() {
    return true;
}
extern "C" bool qvfault_load() {
    processors.Add(qvfault_reqcheck, STAGE_REQCHECK);
    return true;
}
