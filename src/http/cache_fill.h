// The request path's side of the cache: storing what the origin sends while
// it goes to the client, the bookkeeping after the origin answered, and the
// answers from a copy that the origin's answer (or its silence) calls for.
// Every function here faces a connection; the cache folder below knows
// nothing of connections.
#pragma once

#include <cstddef>

#include "cache/cache.h"

struct CONNECTION_T;
class Filebuf;

// Who the request is, as the cache's refresh rules and stores see it.
CacheAsker cache_asker(const CONNECTION_T *connection);

// The "downloading" page for a client whose answer is still being buffered
// into `object`: the request's variables TRANSFERRED, MTIME and SIZE (the
// stated length, or "unknown size"), then the page with status 200.
void send_status(CONNECTION_T *connection, CACHEMAP *object);

// Starts storing the response about to be streamed to the client, when both
// request and response may be kept.
void cache_store_begin(CONNECTION_T *connection);
// Appends response body bytes to the object the request is storing (the
// transfer calls it for every block); a refusal ends the storing.
void cache_store_add(CONNECTION_T *connection, const char *data, size_t length);
// A body buffered for processing took longer than the buffer time-out: an
// object with the bytes `received` so far (and the rest as they come) shows
// its progress to later requests, which get the "downloading" page
// (CACHE_BUFFERWAIT). False when nothing can be stored.
bool cache_store_buffering(CONNECTION_T *connection, const Filebuf &received);
// Stores a buffered body after the response stages passed it, as it was
// sent (with its Content-Length and coding); drops the object that showed
// the download's progress and ends the request's claim on the key.
// `scanned_clean`: a scanner ran on this body and said clean, so the copy is
// marked CACHE_CLEAN and answered later without another scan.
void cache_store_processed(CONNECTION_T *connection, const Filebuf &body,
                           bool scanned_clean = false);
// Completes the stored object after the body went through, or kills it when
// the transfer failed.
void cache_store_end(CONNECTION_T *connection);
// An answer the cache may keep, which took `delay` seconds to arrive
// after its request went out, carries that time in its Age, added to the
// age the origin (or a parent) stated (RFC 9111 4.2.3).
void cache_age_on_arrival(CONNECTION_T *connection, long delay);
// After the origin answered an unsafe request (any method but GET, HEAD,
// OPTIONS and TRACE) with a non-error status: the copies of its URL, and of
// a same-origin Location or Content-Location, are killed (RFC 9111 4.4).
void cache_invalidate_after(CONNECTION_T *connection);
// A 304 from the origin for the copy this request revalidates: the copy is
// refreshed and the request keeps its reference for the answer from the
// cache (FLAG_REVALIDATED). Returns true when the origin's answer was taken
// that way (the response record is dropped: there is no body to read).
bool cache_revalidated(CONNECTION_T *connection);

// Content scanning and the cache. Start-up hands in the scanners' test:
// it answers true when a scanner would scan this request's response and the
// copy at hand is not marked scanned clean (CACHE_CLEAN), so the copy may
// not be answered unscanned. Null: nothing scans. The ICAP module chains its
// own test in front of the scanners'.
using CacheScanTest = bool (*)(CONNECTION_T *connection, bool scanned_clean);
extern CacheScanTest cache_needs_scan;

// The two below answer from a copy after the origin spoke; they are defined
// in http/cache_exchange.cpp beside the other answers from a copy (which
// uses the request path that calls them).
//
// The origin could not be reached, sent no usable answer, or answered with
// a server error (`use` says which): a stale copy the request found is
// answered instead when its rules and the client's allow (logged as
// TCP_REF_FAIL_HIT, with its Age). Returns true when the copy was sent.
bool cache_answer_stale(CONNECTION_T *connection, StaleUse use);
// A 200 answer to a HEAD that describes the stored copy the request found
// updates the copy's stored header and freshness (RFC 9111 4.3.5); the
// client is then answered from the copy as after a 304 (FLAG_REVALIDATED).
// Returns true then.
bool cache_head_update(CONNECTION_T *connection);
