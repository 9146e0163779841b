#!/usr/bin/env bash
# Performance comparison (not a test), one run on loopback: nginx as the
# origin; the direct path, quillvane with a realistic policy (access rule, ten
# URL-filter entries, access log) and, when installed, squid, tinyproxy and
# privoxy as plain forward proxies (no cache, access log on). wrk drives
# 1 KiB keep-alive (50 connections), 1 KiB with a new connection per request
# (50) and 1 MiB (10); curl measures CONNECT tunnel throughput; resident
# memory is taken idle, with 2,000 idle keep-alive clients and with 500
# clients whose request header is not whole yet; then 1 KiB keep-alive with
# 10,000 connections on every path (its throughput against the 50-connection
# figure, p99, memory per client). For every load
# each proxy's context switches and CPU microseconds per request are read
# from /proc. Hits: a second quillvane and a second squid with their memory
# caches on serve one fresh 1 KiB, 64 KiB and 1 MiB copy to 50 keep-alive
# connections, beside the direct path, and quillvane a 64 KiB range of a
# 100 MiB copy (its CPU time per answer against the 64 KiB hit's), and 1 KiB
# stored misses (every request a new URL; with --baseline-bin an earlier
# build beside it). Hashed logins: other clients' p50/p99
# alone and beside 4 clients whose credentials a stored yescrypt hash checks
# (bench.py --only hashed-logins runs that part alone). Configuration sync:
# --check of the shipped configuration, the CPU one sync of a 1 MiB document
# costs a slave, and 1 KiB p99 through the slave while it syncs against the
# same load without syncs (--only sync). Site categorisation:
# memory, cache-file write and load times for 100,000 cached sites and the
# cost of a request for a cached site (--only vexmarks runs that part alone).
# Directory: slapd with 10,000 users and 1,000 groups, the proxy's bulk load
# time and DN-cache bytes per user, verified logins (-P 0:0) beside other
# clients' p99 (--only ldap). Every quillvane figure is printed as a ratio to the best other
# proxy and to the direct path and checked against the targets (exit status
# 1 when one is missed). Logs: CPU per performance record, -a with -A against
# -a alone, and (with --baseline-bin, a build from before the performance
# counters) the counters against none; --logs-only runs only these.
# Details: scripts/bench.py.
#
#   scripts/bench.sh [seconds per load, default 10] [bench.py options...]
#   scripts/bench.sh 10 --only hits   the cache hit figures only
#   scripts/bench.sh 10 --only blacklist   the URL blacklist figures only:
#       load time, memory and check cost of generated lists (1,000,000
#       domains and 100,000 urls lines in ten categories) and 1 KiB
#       keep-alive throughput with the blacklist on against off
#   scripts/bench.sh 10 --only negotiate   Negotiate logins on new
#       connections against Basic ones (a KDC on loopback) and the proxy's
#       CPU per NTLM handshake through the scripted service
#   scripts/bench.sh 10 --only rules   the rule-set figures only: 1 KiB
#       keep-alive with 10, 1,000 and 5,000 URL-filter entries and with 10
#       and 1,000 header-filter, MIME and keyword entries, each list matched
#       in one pass and entry by entry
#   scripts/bench.sh 10 --only prefetch   the CPU time of a 1 MiB text/html
#       page with the prefetcher reading it against the prefetcher off
#
# Uses the release build (built when missing); QUILLVANE_BIN overrides it and
# QUILLVANE_ARGS adds command-line options (for example "-b 16384:16384");
# BENCH_KEEP_OUTPUT names a file that collects wrk's own output.
# The other proxies and wrk come from scripts/install-deps.sh --with-bench.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_PER_LOAD=${1:-10}
shift || true

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || [[ -x /usr/sbin/$tool ]] || {
    echo "bench: $tool is missing (scripts/install-deps.sh --with-bench)" >&2
    exit 1
  }
done

BIN=${QUILLVANE_BIN:-}
if [[ -z "$BIN" ]]; then
  scripts/build.sh release quillvane bench_vexmarks bench_blacklist >/dev/null
  BIN=$PWD/build/release/quillvane
fi

exec python3 scripts/bench.py --bin "$BIN" --seconds "$SECONDS_PER_LOAD" \
  --quillvane-args "${QUILLVANE_ARGS:-}" "$@"
