// The request path's answers from the cache: fresh copies answered before
// any upstream is contacted, and copies answered after the origin spoke
// (declared in http/cache_fill.h, which the request path below this module
// includes).
#pragma once

#include "cache/cache.h"

struct CONNECTION_T;

// Answers the request from a fresh cached copy (logged as TCP_HIT); a copy
// still buffered for a client that got the "downloading" page answers with
// that page again. `offline` (or the request's FLAG_OFFLINE) serves any
// copy, stale or marked no-cache, without asking the origin. Returns true
// when the request was answered; false sends it upstream (an offline caller
// decides itself what a miss means).
bool cache_answer(CONNECTION_T *connection, bool offline = false);
// Answers from the cache a request whose copy the origin has just confirmed
// with a 304 (logged as TCP_REFRESH_HIT).
void cache_answer_revalidated(CONNECTION_T *connection);
