// Options and queue sizes of one socket descriptor: the layer under the
// socket class, the pools and the listeners.
#pragma once

void net_set_int_option(int fd, int level, int option, int value);

// Socket options. Functions returning an error give the negated errno.
int net_get_error(int fd, const char *function, int line);
// Bytes waiting in the kernel's receive / send queue. Returns 1 when the
// count is not 0, 0 when it is, negative on failure.
int net_get_unread(int fd, int *count);
int net_get_unsent(int fd, int *count);
int net_blocking(int fd, bool blocking);
int set_nodelay(int fd, int on);
int net_set_cork(int fd, int on);
// The next close resets the connection instead of lingering.
void net_linger_off(int fd);
int net_get_sock_type(int fd);
