// Plain heap memory with failure reporting. Every failed allocation is fatal:
// the allocation is logged with errno and the process goes down through the
// fatal-failure path with the caller's location and the requested size.
#pragma once

#include <cstddef>

// Zero-filled block of `n` bytes; `n` of 0 is a broken invariant. Never
// returns null.
void *xmalloc(size_t n, const char *file = __builtin_FILE(), int line = __builtin_LINE(),
              const char *function = __builtin_FUNCTION());

// Resizes `p` (null allowed) to `n` bytes; memory fresh from a null `p` is
// zero-filled. `n` of 0 is a broken invariant. Never returns null.
void *xrealloc(void *p, size_t n, const char *file = __builtin_FILE(), int line = __builtin_LINE(),
               const char *function = __builtin_FUNCTION());

// Heap copy of `s` released with free(); null for a null `s`.
char *xstrdup(const char *s, const char *file = __builtin_FILE(), int line = __builtin_LINE(),
              const char *function = __builtin_FUNCTION());

// NUL-terminated heap copy of at most `n` characters of `s`; null for null.
char *xstrndup(const char *s, size_t n, const char *file = __builtin_FILE(),
               int line = __builtin_LINE(), const char *function = __builtin_FUNCTION());

// The new-handler: logs "Out of memory: src/mem:<line> in function
// out_of_memory" and aborts (non-zero exit through SIGABRT).
[[noreturn]] void out_of_memory();

// Installs out_of_memory as the handler of failed operator new.
void mem_init();
