#!/usr/bin/env bash
# Builds everything and runs every test: a normal build, an ASan+UBSan build,
# a ThreadSanitizer build of the threaded layers, and each fuzz target for a few seconds.
# Usage: ./test.sh [quick]   (quick: the normal build only)
set -euo pipefail
cd "$(dirname "$0")"
tools/bootstrap

jobs=$(nproc)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}

run() {  # run NAME CMAKE-ARGS...
  local dir=$1; shift
  echo "=== $dir" >&2
  cmake -S . -B "$dir" -G Ninja -Wno-dev "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure
}

run build -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "=== package" >&2
tools/check-package build
[ "${1:-}" = quick ] && exit 0
run build-asan -DCMAKE_BUILD_TYPE=Debug -DCRVU_SANITIZE=ON
run build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCRVU_TSAN=ON

echo "=== build-fuzz" >&2
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCRVU_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "$jobs"
for f in build-fuzz/tests/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  corpus=tests/fuzz/corpus/${name#fuzz_}
  mkdir -p build-fuzz/corpus-$name
  echo "fuzzing $name for 10 s" >&2
  "$f" -max_total_time=10 -print_final_stats=0 -artifact_prefix=build-fuzz/ build-fuzz/corpus-$name $( [ -d "$corpus" ] && echo "$corpus" ) 2>build-fuzz/$name.log \
    || { tail -50 build-fuzz/$name.log; exit 1; }
done
echo "all configurations passed" >&2
