#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build/fuzz and runs each for a
# bounded time: fuzz.sh [seconds per target, default 60] [target...]
# fuzz.sh build only builds them. Every target is tests/fuzz/<target>_fuzz.cpp;
# its seed corpus is tests/fuzz/<target>_corpus/ (read only); new inputs go to
# build/fuzz/corpus/<target>/, crashes to build/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then
  for source in tests/fuzz/*_fuzz.cpp; do
    name=${source##*/}
    targets+=("${name%_fuzz.cpp}")
  done
fi

if [[ -z ${QV_DEPS_DONE:-} ]]; then scripts/install-deps.sh --with-tests; fi
if [[ ! -f build/fuzz/build.ninja ]]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_FUZZ=ON -DQV_TESTS=OFF >/dev/null
fi
ninja -C build/fuzz "${targets[@]/#/fuzz_}"
[[ $seconds == build ]] && exit 0

mkdir -p build/fuzz/artifacts
# The fuzzers' own options, whatever the caller (the test command) set for
# the program's tests.
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=()
for target in "${targets[@]}"; do
  work=build/fuzz/corpus/$target
  mkdir -p "$work"
  echo "== fuzz_$target for ${seconds}s"
  if ! build/fuzz/tests/fuzz/fuzz_$target -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
      -artifact_prefix=build/fuzz/artifacts/$target- \
      "$work" "tests/fuzz/${target}_corpus" 2>build/fuzz/fuzz_$target.log; then
    tail -n 40 build/fuzz/fuzz_$target.log
    failed+=("$target")
  else
    grep -E "^(Done|stat::number_of_executed_units|stat::new_units_added)" \
      build/fuzz/fuzz_$target.log || true
  fi
done
if ((${#failed[@]} > 0)); then
  echo "fuzzing found problems in: ${failed[*]} (inputs in build/fuzz/artifacts/)" >&2
  exit 1
fi
echo "fuzzing found nothing"
