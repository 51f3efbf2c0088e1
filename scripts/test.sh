#!/usr/bin/env bash
# Installs what is missing, builds the test tree with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer (plus the libFuzzer targets, the benchmarks and the window), and runs
# every test through ctest: the window's tests run offscreen, its end-to-end tests on an X server in
# memory (Xvfb). Any failed test, sanitizer report or fuzz crash fails the run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh" --tests
build="$root/build-test"
if [[ -d "$root/tests/interop" && -f "$root/tests/interop/package-lock.json" ]]; then
  (cd "$root/tests/interop" && npm ci --silent --no-audit --no-fund >/dev/null)
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DPELKARA_SANITIZE=ON -DPELKARA_FUZZ=ON -DPELKARA_BENCH=ON -DPELKARA_GUI=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
cd "$build"
ctest --output-on-failure -j "$(nproc)"
