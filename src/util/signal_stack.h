// Alternate signal stacks: a crash signal raised by a stack overflow (a
// fiber's or a thread's) can only be handled on a stack of its own, so every
// thread of the program gets one before it runs anything that may crash.
#pragma once

#include <cstddef>

// Bytes of each thread's alternate signal stack: room for the crash
// handler's backtrace and, under the sanitizers, their own report.
extern const size_t SIGNAL_STACK_SIZE;

// Gives the calling thread an alternate signal stack, once per thread; the
// stack goes when the thread ends. A thread that already has one (a
// sanitizer runtime sets its own) keeps it. Returns false when none could be
// made (the crash handler then runs on the crashing stack, as it would
// without).
bool signal_stack_install();
