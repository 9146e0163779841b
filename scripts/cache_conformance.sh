#!/usr/bin/env bash
# Runs the public HTTP caching test suite through quillvane with its cache
# on (memory only, one refresh rule for every request), when the suite's
# runner is present; prints its summary. Not part of the test command.
#
#   scripts/cache_conformance.sh [run.sh options...]
#
# CACHE_TESTS names the runner (default ../shared/tools/cache-tests/run.sh
# beside the repository); QUILLVANE_BIN overrides the release build.
#
# Beside the suite's summary it prints how many results of the class "fail"
# (a required test failed) are not cdn_only tests: those test the
# CDN-Cache-Control field (RFC 9213), which is addressed to CDNs, and a
# forward proxy leaves it alone.
set -euo pipefail
cd "$(dirname "$0")/.."
RUNNER=${CACHE_TESTS:-$PWD/../shared/tools/cache-tests/run.sh}
if [[ ! -x "$RUNNER" ]]; then
  echo "cache-conformance: no suite runner at $RUNNER; nothing to do"
  exit 0
fi
BIN=${QUILLVANE_BIN:-}
if [[ -z "$BIN" ]]; then
  scripts/build.sh release quillvane >/dev/null
  BIN=$PWD/build/release/quillvane
fi
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qv-cache-conformance.XXXXXX")
PROXY_PID=
cleanup() {
  [[ -n "$PROXY_PID" ]] && kill "$PROXY_PID" 2>/dev/null && wait "$PROXY_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

# The configuration: the shipped general rule, and the cache with one
# refresh rule that keeps everything for at most a year (a copy with only
# Last-Modified is fresh for a tenth of its age, as RFC 9111 suggests).
PORT=$(python3 - "$WORK" <<'PY'
import socket, sys
sys.path.insert(0, "tests/e2e")
from harness.config import document, entry, general_section, section
work = sys.argv[1]
refresh = entry("cache", "refresh", enabled=True, comment="every request", keep=True,
                minage=0, maxage=31536000, defaultage=31536000, lmfactor=10)
open(f"{work}/quillvane.xml", "w").write(
    document(general_section(), section("cache", refresh, maxsize="64M")))
with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    print(s.getsockname()[1])
PY
)
"$BIN" -f -s etc/section.xml -c "$WORK/quillvane.xml" -a "$WORK/access.log" \
  -e "$WORK/extended.log" -l "$WORK/quillvane.log" -r "$WORK/performance.log" \
  -m "$WORK/modules" -L "127.0.0.1:$PORT" >"$WORK/stdout.txt" 2>&1 &
PROXY_PID=$!
for _ in $(seq 100); do
  grep -q " started" "$WORK/stdout.txt" 2>/dev/null && break
  sleep 0.1
done
"$RUNNER" -l quillvane "$@" "127.0.0.1:$PORT"

# The results file and the suite copy the runner used.
RESULTS=$PWD/cache-tests-quillvane.json SUITE=${CACHE_TESTS_DIR:-${TMPDIR:-/tmp}/cache-tests-suite}
OPTIND=1
while getopts "s:Go:l:c:Ci:O:T:SmNkh" opt; do
  case $opt in
    o) RESULTS=$OPTARG ;; s) SUITE=$OPTARG ;; i) exit 0 ;;  # one test: no results file
    l) RESULTS=$PWD/cache-tests-$OPTARG.json ;; *) ;;
  esac
done
[[ -f $RESULTS && -f $SUITE/tests/index.mjs ]] || exit 0
(cd "$SUITE" && node --input-type=module - "$RESULTS" <<'JS'
import fs from 'node:fs'
const suites = (await import(process.cwd() + '/tests/index.mjs')).default
const { determineTestResult, resultTypes } = await import(process.cwd() + '/test-engine/lib/results.mjs')
const results = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'))
const failed = []
let cdn = 0
for (const suite of suites) for (const test of suite.tests) {
  if (!(test.id in results)) continue
  if (determineTestResult(suites, test.id, results) !== resultTypes.fail) continue
  if (test.cdn_only) cdn++
  else failed.push(test.id)
}
console.log(`fail class outside cdn_only: ${failed.length} (cdn_only: ${cdn}, CDN-Cache-Control is a CDN's field)`)
for (const id of failed) console.log(`  ${id}: ${JSON.stringify(results[id])}`)
JS
)
