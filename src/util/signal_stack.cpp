#include "util/signal_stack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#if defined(__SANITIZE_ADDRESS__)
const size_t SIGNAL_STACK_SIZE = 256 * 1024;
#else
const size_t SIGNAL_STACK_SIZE = 64 * 1024;
#endif

namespace {

// The stack a thread was given, with a guard page below it: an overflow of
// the handler itself faults rather than writes over another mapping.
class SignalStack {
  public:
    SignalStack() {
        stack_t current{};
        if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) &&
            current.ss_size >= static_cast<size_t>(MINSIGSTKSZ)) {
            installed_ = true;  // someone else's, kept and never freed here
            return;
        }
        size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        size_t size = std::max(SIGNAL_STACK_SIZE, static_cast<size_t>(MINSIGSTKSZ));
        size = (size + page - 1) / page * page;
        void *area = mmap(nullptr, size + page, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (area == MAP_FAILED) return;
        if (mprotect(area, page, PROT_NONE) != 0) {
            munmap(area, size + page);
            return;
        }
        stack_t stack{};
        stack.ss_sp = static_cast<char *>(area) + page;
        stack.ss_size = size;
        if (sigaltstack(&stack, nullptr) != 0) {
            munmap(area, size + page);
            return;
        }
        area_ = area;
        length_ = size + page;
        stack_ = stack.ss_sp;
        installed_ = true;
    }
    ~SignalStack() {
        if (!area_) return;
        // Freed only while it is still this thread's stack.
        stack_t current{};
        if (sigaltstack(nullptr, &current) != 0 || current.ss_sp != stack_) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        if (sigaltstack(&off, nullptr) == 0) munmap(area_, length_);
    }
    SignalStack(const SignalStack &) = delete;
    SignalStack &operator=(const SignalStack &) = delete;
    bool installed() const { return installed_; }

  private:
    void *area_ = nullptr;   // the mapping, guard page included
    void *stack_ = nullptr;  // where the stack itself begins
    size_t length_ = 0;
    bool installed_ = false;
};

}  // namespace

bool signal_stack_install() {
    thread_local SignalStack stack;
    return stack.installed();
}
