// Thin portability wrappers and the error text table used in network log
// lines.
#pragma once

#include <poll.h>

#include <cstddef>

// "<symbolic name>: <description>" for a system error number ("ECONNRESET:
// Connection reset by peer"); "" for 0, "OK" above the table.
const char *wsa_strerror(int error);

int p_setenv(const char *name, const char *value, int overwrite);
int p_clearenv();
void *p_mremap(void *old_address, size_t old_size, size_t new_size, int flags);
