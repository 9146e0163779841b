// A loadable module for the module loader's tests. The same library is copied
// under several names; each name finds its own load function.
#include <tinyxml2.h>

#include "config/section.h"
#include "http/processors.h"

namespace {

int qvtest_reqcheck(CONNECTION_T *, Filebuf *) {
    return 42;
}
int qvtest_hook(void *, void *) {
    return 7;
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

// A module that needs its own schema to be the current one while it loads.
extern "C" bool qvschema_load() {
    return sectionxml && sectionxml->FirstChildElement("qvschema") != nullptr;
}
