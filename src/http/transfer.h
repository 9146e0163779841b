// Movement of message bodies between the two sockets of a connection:
// copied straight through (streaming), read whole into a Filebuf
// (buffering), or read and dropped; with Content-Length, chunked and
// close-delimited framing on top.
//
// Direction::RESPONSE is a download (upstream `server` -> `client`, framed
// by `response`); Direction::REQUEST an upload (`client` -> `server`, framed
// by `request`). Every short or broken body sets FLAG_TRANSFER_FAILED and clears
// both keep-alive members.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "cache/header_t.h"
#include "util/filebuf.h"
#include "util/wait_queue.h"

struct CONNECTION_T;

// A client that follows the copy its own request is storing, while the
// transfer fills the copy on a fiber of its own (connection->req.copy_follow).
// A copy can be dropped on the way (its length passing maxsize, a store
// refusing it): the client, sent what the copy held, is then handed back to
// the transfer, which writes it the rest of the body itself.
struct CopyFollow {
    WaitQueue changed;            // the follower or the filling fiber is done
    bool client_chunked = false;  // the client's answer goes in chunks
    std::string trailers;         // the origin's trailer lines, for the client
    size_t filled = 0;            // body bytes the transfer read so far
    bool follower_done = false;   // the follower stopped sending from the copy
    // The follower wrote all the copy held, which was dropped or never
    // completed: how many bytes that was. Else (a client gone) unset.
    std::optional<size_t> follower_caught_up;
    bool handed_back = false;  // the transfer writes to the client again
    bool finished = false;     // the filling fiber is done
};

// Largest body the proxy's own fetches (no client, no general rule) hold in
// memory.
constexpr size_t BODY_BUFFER_CAP = 256u << 20;

// Largest body of `direction` held in memory, also after gzip or deflate
// decoding: the general rule's download or upload buffer (BODY_BUFFER_CAP for
// the proxy's own fetches). A buffered body over it is a failed transfer,
// never delivered as complete.
size_t body_buffer_limit(const CONNECTION_T *connection, Direction direction);

// Bytes a transfer reads and passes on at a time.
size_t transfer_block_size();

// Copies `size` bytes (-1: until the reading side closes) from one socket to
// the other. Returns the bytes copied. Waiting longer than the connection's
// time-out for the next byte ends the copy as failed, also for -1.
ssize_t net_transfer(CONNECTION_T *connection, Direction direction, ssize_t size);
// Copies a response body that ends with the upstream side's close to the
// client as chunks, one per block read, without the last chunk: the caller
// sends that once it knows the body is whole. Returns the bytes copied.
ssize_t net_transfer_chunked(CONNECTION_T *connection);
// Reads `size` bytes (-1: until close) and appends them to `filebuf`, or
// drops them when it is null. Returns the bytes read.
ssize_t net_filebuf_read(Filebuf *filebuf, CONNECTION_T *connection, Direction direction,
                         ssize_t size);
// Writes the whole buffer to the server (a request's bytes) or the client
// (a response's).
// Returns the bytes written; to a client that is gone it pretends success.
ssize_t net_filebuf_send(const Filebuf &filebuf, CONNECTION_T *connection, Direction direction);
// Writes the buffer as chunks of at most BLOCKSIZE bytes, without the last
// chunk. Returns the data bytes sent.
ssize_t net_filebuf_send_chunked_p(const Filebuf &filebuf, CONNECTION_T *connection,
                                   Direction direction);

// Reads one chunk-size line. Returns the size (extensions ignored), or -1
// when the line is missing, not a hexadecimal number or too large.
ssize_t next_chunksize(CONNECTION_T *connection, Direction direction);

// Streams the framed body from one side to the other; chunked bodies are
// passed on chunk by chunk with their trailer lines. Returns the data bytes
// copied.
ssize_t http_transfer(CONNECTION_T *connection, Direction direction);
// Returns a new buffer with the framed body, chunk framing removed. The
// buffer may be partial: FLAG_TRANSFER_FAILED then tells.
std::unique_ptr<Filebuf> http_transfer_filebuf(CONNECTION_T *connection, Direction direction);
// Reads the framed body and drops it.
void http_transfer_discard(CONNECTION_T *connection, Direction direction);
// Sends `filebuf` to the client as a response body. Returns the bytes sent;
// 0 for a HEAD request.
ssize_t http_send_body(CONNECTION_T *connection, const Filebuf &filebuf);

// After each block of a buffered body (`received` holds it so far): past the
// deadline, a body being stored goes on into the cache while the client gets
// the "downloading" page and its connection ends.
void buffertimeout_check(CONNECTION_T *connection, const Filebuf &received);

// Read callback on the upstream socket during downloads: counts
// bytes_downloaded and enforces the download allowance. Returns -1 to fail
// the read when the allowance is used up, else 0.
int protocol_http_read_callback(void *connection, ssize_t length, const char *data);
