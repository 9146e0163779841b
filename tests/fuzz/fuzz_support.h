// What the fuzz targets share: a check that ends the run as a finding, and a
// socket whose peer has sent the input and then closed its side, for parsers
// that read from the network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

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
    // What the socket wrote so far.
    std::string written();

  private:
    std::unique_ptr<Socket> socket;
    int peer = -1;
};
