/*
 * Builds a table of error texts for codes below ERROR_TEXTS and passes three system calls through
 * unchanged.
 */
#include "util/compat.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "util/wait.h"

namespace {

constexpr int ERROR_TEXTS = 130;

// Built once; the texts never change afterwards, so readers need no lock.
const std::string *error_texts() {
    // The lambda runs once, on the first call; C++ makes this first initialisation of a
    // function-local static thread-safe.
    static const std::string *table = [] {
        static std::string texts[ERROR_TEXTS];
        for (int error = 1; error < ERROR_TEXTS; error++) {
            const char *name = strerrorname_np(error);
            char description[256];
            const char *text = strerror_r(error, description, sizeof(description));
            // A code with no symbolic name gets "EUNKNOWN"; this strerror_r is the GNU form, which
            // returns the text and may not use the buffer.
            texts[error] = std::string(name ? name : "EUNKNOWN") + ": " + text;
        }
        return texts;
    }();
    return table;
}

}  // namespace

const char *wsa_strerror(int error) {
    if (error < 0 || error >= ERROR_TEXTS) return "OK";
    return error_texts()[error].c_str();
}

int p_setenv(const char *name, const char *value, int overwrite) {
    return setenv(name, value, overwrite);
}

int p_clearenv() {
    return clearenv();
}

void *p_mremap(void *old_address, size_t old_size, size_t new_size, int flags) {
    return mremap(old_address, old_size, new_size, flags);
}
