// Thin portability wrappers and the error text table used in network log
// lines.
#pragma once

#include <poll.h>

#include <cstddef>

// "<symbolic name>: <description>" for a system error number ("ECONNRESET:
// Connection reset by peer"); "" for 0, "OK" above the table.
const char *wsa_strerror(int error);

// poll(2) through the wait primitive (util/wait.h): parks a fiber, blocks a
// plain thread; never fails with EINTR.
int p_poll(struct pollfd *fds, nfds_t count, int timeout_ms);
// p_poll right after a read found nothing: a fiber parks without looking
// again (util/wait.h's fiber_wait).
int p_wait(struct pollfd *fds, nfds_t count, int timeout_ms);
int p_setenv(const char *name, const char *value, int overwrite);
int p_clearenv();
void *p_mremap(void *old_address, size_t old_size, size_t new_size, int flags);
