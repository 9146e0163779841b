/*
 * Allocation wrappers that either return usable memory or end the process. Zero sizes and failed
 * malloc or realloc calls reach fatal_failure with the caller's location, after a logged errno.
 * mem_init routes failed operator new to out_of_memory.
 */
#include "util/mem.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "util/fatal.h"
#include "util/log_hook.h"

void *xmalloc(size_t n, const char *file, int line, const char *function) {
    if (n == 0) fatal_failure(file, line, function);
    void *p = malloc(n);
    if (p == nullptr) {
        // errno is saved first because util_log and strerror may change it.
        int error = errno;
        util_log(LOG_ERRORS, "[system: malloc:%d:%s], in %s, unable to allocate memory", error,
                 strerror(error), "xmalloc");
        fatal_failure(file, line, function, n);
    }
    // xstrndup relies on this zero fill for its terminator.
    memset(p, 0, n);
    return p;
}

void *xrealloc(void *p, size_t n, const char *file, int line, const char *function) {
    if (n == 0) fatal_failure(file, line, function);
    void *q = realloc(p, n);
    if (q == nullptr) {
        int error = errno;
        util_log(LOG_ERRORS, "[system: realloc:%d:%s], in %s, unable to reallocate %zu memory",
                 error, strerror(error), "xrealloc", n);
        fatal_failure(file, line, function, n);
    }
    // Only a fresh block is cleared; when an existing block grows, the added bytes are left as
    // realloc returns them.
    if (p == nullptr) memset(q, 0, n);
    return q;
}

char *xstrdup(const char *s, const char *file, int line, const char *function) {
    if (s == nullptr) return nullptr;
    size_t n = strlen(s) + 1;
    char *copy = static_cast<char *>(xmalloc(n, file, line, function));
    memcpy(copy, s, n);
    return copy;
}

char *xstrndup(const char *s, size_t n, const char *file, int line, const char *function) {
    if (s == nullptr) return nullptr;
    size_t len = strnlen(s, n);
    char *copy = static_cast<char *>(xmalloc(len + 1, file, line, function));
    // No terminator is written: byte len is already zero from xmalloc.
    memcpy(copy, s, len);
    return copy;
}

void out_of_memory() {
    util_log(LOG_ERRORS, "Out of memory: %s:%d in function %s", "src/util/mem", __LINE__, __func__);
    abort();
}

void mem_init() {
    std::set_new_handler(out_of_memory);
}
