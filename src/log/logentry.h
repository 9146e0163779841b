// The access-log record of the current request. Record only: the formats,
// the writers and rotation live in accesslog.h/.cpp.
//
// A connection owns one LogEntry for its whole life (CONNECTION_T::log). The
// request pipeline calls Reset() when a request starts and fills the fields as
// the request proceeds; refusals and generated pages set the cache code, peer
// code, status, filter and reason; the worker loop hands the record to
// accesslog_write() when the request ends.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <string>
#include <utility>

// X(constant, value, text written to the logs)
#define QV_CACHE_CODES(X)                                    \
    X(CACHECODE_UNSPECIFIED, 0, "UNSPECIFIED")               \
    X(CACHECODE_TCP_HIT, 1, "TCP_HIT")                       \
    X(CACHECODE_TCP_MISS, 2, "TCP_MISS")                     \
    X(CACHECODE_TCP_REFRESH_HIT, 3, "TCP_REFRESH_HIT")       \
    X(CACHECODE_TCP_REF_FAIL_HIT, 4, "TCP_REF_FAIL_HIT")     \
    X(CACHECODE_TCP_REFRESH_MISS, 5, "TCP_REFRESH_MISS")     \
    X(CACHECODE_TCP_CLIENT_REFRESH, 6, "TCP_CLIENT_REFRESH") \
    X(CACHECODE_TCP_IMS_HIT, 7, "TCP_IMS_HIT")               \
    X(CACHECODE_TCP_IMS_MISS, 8, "TCP_IMS_MISS")             \
    X(CACHECODE_TCP_DENIED, 9, "TCP_DENIED")                 \
    X(CACHECODE_UDP_HIT, 10, "UDP_HIT")                      \
    X(CACHECODE_UDP_MISS, 11, "UDP_MISS")                    \
    X(CACHECODE_UDP_HIT_OBJ, 12, "UDP_HIT_OBJ")              \
    X(CACHECODE_UDP_DENIED, 13, "UDP_DENIED")                \
    X(CACHECODE_UDP_INVALID, 14, "UDP_INVALID")              \
    X(CACHECODE_DNS_FAILED, 15, "DNS_FAILED")                \
    X(CACHECODE_TCP_CONNECTION_FAILED, 16, "TCP_CONNECTION_FAILED")

// X(constant, value, text written to the logs)
#define QV_PEER_CODES(X)                                       \
    X(PEERCODE_NONE, 0, "NONE")                                \
    X(PEERCODE_DIRECT, 1, "DIRECT")                            \
    X(PEERCODE_FIREWALL_IP_DIRECT, 2, "FIREWALL_IP_DIRECT")    \
    X(PEERCODE_FIRST_PARENT_MISS, 3, "FIRST_PARENT_MISS")      \
    X(PEERCODE_FIRST_UP_PARENT, 4, "FIRST_UP_PARENT")          \
    X(PEERCODE_LOCAL_IP_DIRECT, 5, "LOCAL_IP_DIRECT")          \
    X(PEERCODE_SIBLING_HIT, 6, "SIBLING_HIT")                  \
    X(PEERCODE_NO_DIRECT_FAIL, 7, "NO_DIRECT_FAIL")            \
    X(PEERCODE_NO_PARENT_DIRECT, 8, "NO_PARENT_DIRECT")        \
    X(PEERCODE_PARENT_HIT, 9, "PARENT_HIT")                    \
    X(PEERCODE_SINGLE_PARENT, 10, "SINGLE_PARENT")             \
    X(PEERCODE_SOURCE_FASTEST, 11, "SOURCE_FASTEST")           \
    X(PEERCODE_PARENT_UDP_HIT_OBJ, 12, "PARENT_UDP_HIT_OBJ")   \
    X(PEERCODE_SIBLING_UDP_HIT_OBJ, 13, "SIBLING_UDP_HIT_OBJ") \
    X(PEERCODE_PASSTHROUGH_PARENT, 14, "PASSTHROUGH_PARENT")   \
    X(PEERCODE_SSL_PARENT_MISS, 15, "SSL_PARENT_MISS")         \
    X(PEERCODE_DEFAULT_PARENT, 16, "DEFAULT_PARENT")           \
    X(PEERCODE_ROUNDROBIN_PARENT, 17, "ROUNDROBIN_PARENT")     \
    X(PEERCODE_CLOSEST_PARENT_MISS, 18, "CLOSEST_PARENT_MISS") \
    X(PEERCODE_CLOEST_DIRECT, 19, "CLOEST_DIRECT")

enum LogCacheCode : int {
#define QV_CODE_ENUM(name, value, text) name = value,
    QV_CACHE_CODES(QV_CODE_ENUM)
};

enum LogPeerCode : int {
    QV_PEER_CODES(QV_CODE_ENUM)
#undef QV_CODE_ENUM
};

// Peer name logged for pages the proxy generated itself.
constexpr const char *LOG_PEER_SELF = "quillvane";

struct LogEntry {
    // Per-request reset: clears the request's own fields and stamps `start`;
    // the fields marked "kept" below survive it.
    void Reset();

    void set_cachecode(int code) { cache_code = code; }
    // Names the client as the access rules see it (the connection's peer, or
    // the address a trusted X-Forwarded-For gives). The port is the peer's,
    // so it is kept only while the address is the peer's own.
    void set_client_address(std::string address, const std::string &peer_ip) {
        if (address != peer_ip) client_port = 0;
        client_address = std::move(address);
    }
    void set_peercode(int code) { peer_code = code; }
    // Texts of the two codes; a code outside its table gives "UNSPECIFIED" and
    // "NONE".
    const char *cachecode() const;
    const char *peercode() const;

    // The access-log and extended-log records, each beginning with "\n". Both
    // stamp `end` with the current time first.
    std::string Build();
    std::string apache_Build();
    // The JSON-lines record: one object and a line break. Absent values are
    // null; a password in a URL reads "[hidden]"; bytes that are not UTF-8
    // are written as \u00XX.
    std::string json_Build();
    // The same records for the `end` already stamped.
    std::string access_record() const;
    std::string extended_record() const;
    std::string json_record() const;

    // Whether the request gets records: always once its header was read
    // (status 0 when the client got no answer); otherwise only with a status
    // (an idle keep-alive connection that ended, a header that never came
    // whole, get none).
    bool recorded() const { return status != 0 || request_stage; }

    // Append the record to the access (-a) / extended (-e) log alone, when
    // that log is configured and the request gets records.
    void Write();
    void apache_Write();

    int cache_code = CACHECODE_UNSPECIFIED;  // LogCacheCode; read through cachecode()
    int peer_code = PEERCODE_NONE;           // LogPeerCode; read through peercode()
    std::string client_address = "-";        // kept; X-Forwarded-For when trusted
    int client_port = 0;                     // kept; the peer's port, 0 = not known
    struct timeval start {};                 // request started
    struct timeval end {};                   // record formatted
    int status = 0;                          // HTTP status sent; 0 = none
    // The request's header was read and parsed: whatever becomes of it, it
    // gets a record (status 0 when the client got no answer).
    bool request_stage = false;
    uint64_t size = 0;  // body bytes sent
    std::string method = "-";
    std::string url = "-";               // a password in it is logged as "[hidden]"
    std::string username = "-";          // kept
    std::string peer = "-";              // host that answered, LOG_PEER_SELF for our own pages
    std::string mime = "-";              // content type sent
    std::string useragent = "-";         // kept
    std::string referer = "-";           // kept
    std::string filter = "-";            // filter that refused the request
    std::string reason = "-";            // that filter's reason
    std::string applied_profiles = "-";  // comma-separated
    std::string interface_ip = "-";      // kept; address of the accepting listener
    std::string interface_port = "-";    // kept; its port
    uint32_t client_id = 0;              // kept; the connection's client id
};
