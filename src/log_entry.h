// The access-log record of one request (`CONNECTION_T::log`): reset when a
// request starts, filled along the request path, written by the worker when
// the request ends. Record only.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <string>

// Cache codes used on the request path.
constexpr int CACHECODE_UNSPECIFIED = 0;
constexpr int CACHECODE_TCP_HIT = 1;
constexpr int CACHECODE_TCP_MISS = 2;
constexpr int CACHECODE_TCP_REF_FAIL_HIT = 4;
constexpr int CACHECODE_TCP_DENIED = 9;
constexpr int CACHECODE_TCP_CONNECTION_FAILED = 16;
// Peer codes used on the request path.
constexpr int PEERCODE_DIRECT = 1;

struct LogEntry {
    int cachecode = 0;
    int peercode = 0;
    std::string client_address = "-";  // kept; X-Forwarded-For replaces it
    struct timeval start {};
    struct timeval end {};
    int status = 0;  // HTTP status sent; 0: the request is not logged
    uint64_t size = 0;
    std::string method = "-";
    std::string url = "-";
    std::string username = "-";  // kept
    std::string peer = "-";
    std::string mime = "-";
    std::string useragent = "-";  // kept
    std::string referer = "-";    // kept
    std::string filter = "-";
    std::string reason = "-";
    std::string applied_profiles = "-";
    std::string interface_ip;    // kept
    std::string interface_port;  // kept
    uint32_t client_id = 0;      // kept

    // Clears the per-request fields; the fields marked kept stay.
    void Reset() {
        cachecode = 0;
        peercode = 0;
        gettimeofday(&start, nullptr);
        status = 0;
        size = 0;
        method = "-";
        url = "-";
        peer = "-";
        mime = "-";
        filter = "-";
        reason = "-";
        applied_profiles = "-";
    }
};
