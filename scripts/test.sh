#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, builds every fuzz target, and runs every unit and
# end-to-end test and a short pass of each fuzz target through CTest. Extra
# arguments go to ctest (for example -R e2e_ or -L e2e). The run has a
# temporary directory of its own: what a test left there fails the run, and
# the directory goes at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --with-tests
scripts/build.sh asan
QV_DEPS_DONE=1 scripts/fuzz.sh build
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp}
# Readable by all: daemons that switch to nobody or proxy reach their files.
run_tmp=$(mktemp -d "${TMPDIR:-/tmp}/qvtest-XXXXXX")
chmod 0755 "$run_tmp"
trap 'rm -rf "$run_tmp"' EXIT
export TMPDIR=$run_tmp
status=0
(cd build/asan && ctest --output-on-failure --timeout 900 -j2 "$@") || status=$?
# pytest keeps its own directories under pytest-of-<user> (removed with the
# run's directory); anything else was left behind by a test.
left=$(find "$run_tmp" -mindepth 1 -maxdepth 1 ! -name 'pytest-of-*' -printf '%f\n' | sort)
if [[ -n $left ]]; then
  echo "the tests left files in the temporary directory:" >&2
  (cd "$run_tmp" && find $left -maxdepth 2 -printf '%u %p\n' | head -n 40) >&2
  status=1
fi
exit "$status"
