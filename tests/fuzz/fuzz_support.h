// What the fuzz targets share: a check that ends the run as a finding, a
// socket whose peer has sent the input and then closed its side, for parsers
// that read from the network, and a socket whose peer collects what is
// written to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

class Socket;

#define CHECK(condition)           \
    do {                           \
        if (!(condition)) abort(); \
    } while (0)

// The input as a string view.
inline std::string_view fuzz_text(const uint8_t *data, size_t size) {
    return {reinterpret_cast<const char *>(data), size};
}

// A connected stream pair: `socket` reads what the peer sent (`bytes`, then
// the end of the stream); what `socket` writes is taken and dropped.
class FedSocket {
  public:
    explicit FedSocket(std::string_view bytes);
    ~FedSocket();
    FedSocket(const FedSocket &) = delete;
    FedSocket &operator=(const FedSocket &) = delete;

    // Hands the socket over (to a connection that owns it).
    std::unique_ptr<Socket> take() { return std::move(socket); }
    Socket &get() { return *socket; }

  private:
    std::unique_ptr<Socket> socket;
    int peer = -1;
};

// A connected stream pair whose peer takes everything written to `socket`
// as it comes (a thread of its own reads it), as a client would.
class SinkSocket {
  public:
    SinkSocket();
    ~SinkSocket();
    SinkSocket(const SinkSocket &) = delete;
    SinkSocket &operator=(const SinkSocket &) = delete;

    std::unique_ptr<Socket> take() { return std::move(socket); }
    // Everything written, once the socket is gone (closed by its owner).
    std::string received();

  private:
    std::unique_ptr<Socket> socket;
    int peer = -1;
    std::string collected;
    std::thread reader;
};
