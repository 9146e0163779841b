// The request path's use of the cache: fresh copies answered before any
// upstream is contacted, and responses stored while they are forwarded.
#pragma once

#include <cstddef>

struct CONNECTION_T;

// Answers the request from a fresh cached copy (logged as TCP_HIT). A
// request with an unsafe method kills the copy of its URL. Returns true when
// the request was answered.
bool cache_answer(CONNECTION_T *connection);
// Answers from the cache a request whose copy the origin has just confirmed
// with a 304 (logged as TCP_REFRESH_HIT).
void cache_answer_revalidated(CONNECTION_T *connection);
