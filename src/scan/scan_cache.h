// The antivirus sections and the cache: whether a cached copy may be
// answered without a scan.
#pragma once

struct CONNECTION_T;

// The cache's scanner test (cache_needs_scan, handed in by start-up): true
// when one of the antivirus sections would scan this request's response and
// the cached copy is not marked scanned clean, or when a response parser
// applies to the request. A marked copy that a scanner
// would scan is logged as already checked.
bool scan_cached_copy(CONNECTION_T *connection, bool scanned_clean);
