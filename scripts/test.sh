#!/usr/bin/env bash
# Installs what is missing, then:
#  1. builds the test tree (build-test/) with clang under AddressSanitizer and
#     UndefinedBehaviorSanitizer, the libFuzzer targets, the benchmarks and the window, warnings as
#     errors, and runs every test through ctest (the fuzz targets start first and run alongside; the
#     window's tests run offscreen, its end-to-end tests on an X server in memory, Xvfb);
#  2. meanwhile builds a ThreadSanitizer tree (build-tsan/) of the test programs that start threads,
#     and then runs them (ctest label "threads").
# Any failed build or test, sanitizer report or fuzz crash fails the run. Each step prints its start
# time in seconds since the run began.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
step() { echo "== $(( SECONDS ))s: $*"; }
bash "$root/scripts/setup.sh" --tests
jobs="$(nproc)"
if [[ -d "$root/tests/interop" && -f "$root/tests/interop/package-lock.json" ]]; then
  (cd "$root/tests/interop" && npm ci --silent --no-audit --no-fund >/dev/null)
fi
common=(-G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
        -DCMAKE_COMPILE_WARNING_AS_ERROR=ON)
build="$root/build-test"
tsan="$root/build-tsan"

step "build $build (ASan, UBSan, fuzz targets, benchmarks, window)"
cmake -S "$root" -B "$build" "${common[@]}" -DPELKARA_SANITIZE=ON -DPELKARA_FUZZ=ON -DPELKARA_BENCH=ON \
  -DPELKARA_GUI=ON >/dev/null
cmake --build "$build" -j "$jobs"

# The unit tests mostly wait on timers and sockets: the ThreadSanitizer tree builds meanwhile.
step "build $tsan (ThreadSanitizer) in the background"
cmake -S "$root" -B "$tsan" "${common[@]}" -DPELKARA_TSAN=ON >/dev/null
cmake --build "$tsan" -j "$jobs" >"$tsan/build.log" 2>&1 &
tsan_build=$!

step "tests of $build"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
status=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" || status=$?

step "waiting for the $tsan build"
if ! wait "$tsan_build"; then
  cat "$tsan/build.log"
  echo "build of $tsan failed" >&2
  exit 1
fi
step "tests of $tsan (label threads)"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
# These programs mostly wait on timers and sockets: one more at a time than there are processors.
ctest --test-dir "$tsan" --output-on-failure -j "$(( jobs + 1 ))" -L threads || status=$?
step "done"
exit "$status"
