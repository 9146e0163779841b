/*
 * Reports a fatal failure by logging the failing module, line and function, printing a notice,
 * then running the installed shutdown hook and exiting with status 1.
 */
#include "util/fatal.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/log_hook.h"

namespace {
std::atomic<FatalShutdown> installed_shutdown{nullptr};
}  // namespace

void fatal_shutdown_install(FatalShutdown shutdown) {
    installed_shutdown.store(shutdown, std::memory_order_release);
}

const char *source_module(const char *file) {
    const char *best = file;
    for (const char *root : {"/src/", "/modules/"}) {
        const char *found = nullptr;
        // Keeps the last match, so "/a/src/b/src/log/log.cpp" gives "src/log/log.cpp"; with
        // neither root present the whole path is returned.
        for (const char *p = strstr(file, root); p; p = strstr(p + 1, root)) found = p;
        if (found) {
            best = found + 1;
            break;
        }
    }
    return best;
}

void fatal_failure(const char *file, int line, const char *function, size_t alloc_size) {
    std::string module = source_module(file);
    size_t dot = module.rfind('.');
    // Strips only a final extension: "src/log/log.cpp" becomes "src/log/log", while a dot followed
    // by a '/' lies in a directory name and is kept.
    if (dot != std::string::npos && module.find('/', dot) == std::string::npos) module.resize(dot);
    util_log(0, "System Unstable: Please Restart");
    util_log(0, "ASSERTION: %s:%d in function %s", module.c_str(), line, function);
    if (alloc_size > 0) util_log(0, "Failed to allocate %zu bytes of memory", alloc_size);
    fputs("\nSystem Unstable: Please Restart\n", stdout);
    fflush(stdout);
    // Acquire pairs with the release in fatal_shutdown_install; exit(1) runs only if the hook
    // returns.
    if (FatalShutdown shutdown = installed_shutdown.load(std::memory_order_acquire)) shutdown();
    std::exit(1);
}
