// Stand-ins for the pieces of the program the fuzzed modules call: the log
// only formats (so bad format arguments still show), a fatal assertion
// reached from input is a finding (abort), and the clock is the real one.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "log/log.h"
#include "main/settings.h"
#include "util/clock.h"
#include "util/fatal.h"
#include "util/wait.h"

int BLOCKSIZE = 8192;

void putlog(int level, const char *format, ...) {
    char line[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    (void)level;
}

// Every line is wanted, so that the texts built only for the log are
// built (and fuzzed) too.
bool putlog_wanted(int level) {
    (void)level;
    return true;
}

void fatal_failure(const char *file, int line, const char *function, size_t alloc_size) {
    fprintf(stderr, "fatal assertion: %s:%d in function %s (alloc %zu)\n", file, line, function,
            alloc_size);
    abort();
}

const char *source_module(const char *file) {
    return file;
}

// Log lines are dropped: their escaping only has to give a string.
std::string log_escape(std::string_view text, bool quoted) {
    (void)quoted;
    return std::string(text);
}

// Nothing else runs beside a fuzz target.
void p_yield() {}
void wait_lock_acquired() {}
void wait_lock_released() {}

time_t clock_now() {
    return time(nullptr);
}
