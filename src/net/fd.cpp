/*
 * Thin wrappers over setsockopt, getsockopt, fcntl and ioctl for one descriptor. Most of them log
 * a failure and return the negated errno. The two queue queries write the byte count to `count`
 * and return 1 or 0 for whether it is nonzero. net_blocking and set_nodelay return 0 without
 * change for sockets that are not SOCK_STREAM.
 */
#include "net/fd.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log/log.h"
#include "util/compat.h"

// The setsockopt result is ignored.
void net_set_int_option(int fd, int level, int option, int value) {
    setsockopt(fd, level, option, &value, sizeof(value));
}

// Descriptors below 1, including 0, are rejected with -EBADF. Reading SO_ERROR also clears the
// socket's pending error. Returns 0 when none is pending.
int net_get_error(int fd, const char *function, int line) {
    if (fd < 1) {
        putlog(LOG_ERRORS | LOG_NETWORK, "%s:%d invalid fd:%d", function, line, fd);
        return -EBADF;
    }
    int error = 0;
    socklen_t length = sizeof(error);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0)
        putlog(LOG_ERRORS | LOG_NETWORK, "%s:%d [%s]", function, line, wsa_strerror(error));
    return -error;
}

// `count` is zeroed first, so it reads 0 on every failure path. The client pool reads a readable
// socket with 0 bytes queued as closed by the peer.
int net_get_unread(int fd, int *count) {
    *count = 0;
    if (fd < 1) return -1;
    if (ioctl(fd, FIONREAD, count) != 0) {
        int error = errno;
        putlog(LOG_ERRORS | LOG_NETWORK, "failed to get unread data:[%d: %s]", error,
               strerror(error));
        return -error;
    }
    return *count != 0 ? 1 : 0;
}

int net_get_unsent(int fd, int *count) {
    *count = 0;
    if (fd < 1) return -1;
    if (ioctl(fd, TIOCOUTQ, count) != 0) {
        int error = errno;
        putlog(LOG_ERRORS | LOG_NETWORK, "failed to get unsent data:[%d: %s]", error,
               strerror(error));
        return -error;
    }
    return *count != 0 ? 1 : 0;
}

int net_get_sock_type(int fd) {
    int type = 0;
    socklen_t length = sizeof(type);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) {
        putlog(LOG_ERRORS | LOG_NETWORK, "getsockopt %s", strerror(errno));
        return -errno;
    }
    return type;
}

int net_blocking(int fd, bool blocking) {
    if (net_get_sock_type(fd) != SOCK_STREAM) return 0;
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1) {
        putlog(LOG_ERRORS | LOG_NETWORK, "%s %d: %s", "net_blocking", fd, strerror(errno));
        return -errno;
    }
    // fcntl F_SETFL is skipped when the mode is already the wanted one.
    int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (wanted != flags && fcntl(fd, F_SETFL, wanted) == -1) {
        putlog(LOG_ERRORS | LOG_NETWORK, "%s %d: %s", "net_blocking", fd, strerror(errno));
        return -errno;
    }
    return 0;
}

int set_nodelay(int fd, int on) {
    if (net_get_sock_type(fd) != SOCK_STREAM) return 0;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
        // Unix-domain stream sockets (scanner daemons) have no Nagle delay.
        if (errno == EOPNOTSUPP) return 0;
        putlog(LOG_ERRORS | LOG_NETWORK, "[socket TCP_NODELAY retune] %s", strerror(errno));
        return -errno;
    }
    return 0;
}

int net_set_cork(int fd, int on) {
    if (setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof(on)) != 0) {
        putlog(LOG_ERRORS | LOG_NETWORK, "[socket TCP_CORK retune] %s", strerror(errno));
        return -errno;
    }
    return 0;
}

// Linger on with a 0 timeout makes close send a reset and drop unsent data. TCP_QUICKACK is also
// turned off.
void net_linger_off(int fd) {
    struct linger linger = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &linger, sizeof(linger));
    net_set_int_option(fd, IPPROTO_TCP, TCP_QUICKACK, 0);
}
