// Loopback helpers shared by the networking tests: connected TCP pairs,
// free ports and a look into the log ring.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "log/log.h"

namespace net_fixtures {

// Waits up to `seconds` for `predicate` to hold, polling every 10 ms; returns
// its last value. Bounds every wait for another thread's work.
template <typename Predicate>
bool eventually(Predicate predicate, int seconds = 10) {
    for (int i = 0; i < seconds * 100; i++) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return predicate();
}

// A port on 127.0.0.1 nothing listens on right now.
inline int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// A listening socket on 127.0.0.1 with an ephemeral port.
inline std::pair<int, int> listener() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address));
    listen(fd, 16);
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&address), &length);
    return {fd, ntohs(address.sin_port)};
}

inline int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A connected loopback TCP pair: {ours, peer}.
inline std::pair<int, int> tcp_pair() {
    auto [listen_fd, port] = listener();
    int peer = connect_to(port);
    int ours = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    close(listen_fd);
    return {ours, peer};
}

inline void write_all(int fd, const std::string &data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Reads until `count` bytes, end of stream or `seconds` pass.
inline std::string read_some(int fd, size_t count, int seconds = 5) {
    std::string data;
    struct timeval limit = {seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    char block[4096];
    while (data.size() < count) {
        ssize_t n = recv(fd, block, sizeof(block), 0);
        if (n <= 0) break;
        data.append(block, static_cast<size_t>(n));
    }
    return data;
}

// Bytes the kernel holds unread on the socket `fd`; -1 on error.
inline int unread(int fd) {
    int count = -1;
    return ioctl(fd, FIONREAD, &count) == 0 ? count : -1;
}

// The log ring every test binary writes to.
inline LOGBUFFER *ring() {
    static LOGBUFFER *buffer = [] {
        auto *made = new LOGBUFFER(2000);
        log_ring_set(made);
        return made;
    }();
    return buffer;
}

inline bool ring_contains(const std::string &text) {
    LOGBUFFER *buffer = ring();
    pthread_rwlock_rdlock(&buffer->lock);
    bool found = false;
    for (LOGBUFFER_LINE *line = buffer->newest; line && !found; line = line->older)
        found = line->text.find(text) != std::string::npos;
    pthread_rwlock_unlock(&buffer->lock);
    return found;
}

inline void ring_clear() {
    logbuffer_clear(ring());
}

}  // namespace net_fixtures
