#!/usr/bin/env bash
# The load benchmark: builds a Release tree (build-bench/) with the load client and the console, makes
# sure the secs4js peer is installed, and runs bench/load_client.cpp, which measures a raw responder,
# our equipment (trace off and default trace) and secs4js one after the other and prints the table and
# the ratios of the performance targets. Arguments go to the load client (--seconds S, --window K,
# --only raw,ours,trace,secs4js, --quick). The figures are ratios of one run: the machine may be shared.
# `bench.sh fleet [ARGS]`: the load client as the host of pelkara-fleet, N = 50 equipments at 10 events/s
# after a run of one alone (ARGS: --fleet N, --rate R, --seconds S, --quick); see bench/load_fleet.cpp.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh" --tests
build="$root/build-bench"
launcher=(); command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELKARA_BENCH=ON -DPELKARA_TESTS=OFF "${launcher[@]}" \
  >/dev/null
cmake --build "$build" -j "$(nproc)" --target pelkara-load pelkara-console pelkara-fleet >/dev/null
if [[ "${1:-}" == fleet ]]; then
  shift
  exec "$build/bench/pelkara-load" --fleet 50 "$@"
fi
if [[ -f "$root/tests/interop/package-lock.json" && ! -d "$root/tests/interop/node_modules/secs4js" ]]; then
  (cd "$root/tests/interop" && npm ci --silent --no-audit --no-fund >/dev/null)
fi
exec "$build/bench/pelkara-load" "$@"
