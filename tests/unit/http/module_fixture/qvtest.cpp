// A loadable module for the module loader's tests. The same library is copied
// under several names; each name finds its own load function.
#include <pthread.h>
#include <tinyxml2.h>

#include "config/section.h"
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
