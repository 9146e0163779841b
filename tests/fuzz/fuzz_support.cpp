// Set-up common to every fuzz target: the log formats every line, debug
// lines included (so texts built only for the log are fuzzed too), but
// writes none; a write to a peer that left fails instead of ending the run.
#include "fuzz_support.h"

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include "net/socket.h"
#include "util/settings.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    loglevel = ~0;
    daemonize = 1;
    signal(SIGPIPE, SIG_IGN);
    return 0;
}

FedSocket::FedSocket(std::string_view bytes) {
    int pair[2];
    CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
    // Room for the whole input at once: the reader runs after the writer.
    int room = static_cast<int>(bytes.size()) * 2 + 65536;
    setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    for (size_t at = 0; at < bytes.size();) {
        ssize_t n = write(pair[1], bytes.data() + at, bytes.size() - at);
        CHECK(n > 0);
        at += static_cast<size_t>(n);
    }
    shutdown(pair[1], SHUT_WR);
    peer = pair[1];
    socket = std::make_unique<Socket>(pair[0], true);
}

FedSocket::~FedSocket() {
    socket.reset();
    close(peer);
}

SinkSocket::SinkSocket() {
    int pair[2];
    CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
    peer = pair[1];
    socket = std::make_unique<Socket>(pair[0], true);
    reader = std::thread([this] {
        char block[16384];
        for (;;) {
            ssize_t n = read(peer, block, sizeof block);
            if (n <= 0) break;
            collected.append(block, static_cast<size_t>(n));
        }
    });
}

std::string SinkSocket::received() {
    socket.reset();
    if (reader.joinable()) reader.join();
    return collected;
}

SinkSocket::~SinkSocket() {
    received();
    close(peer);
}
