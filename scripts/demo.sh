#!/usr/bin/env bash
# The main job on the bundled examples: installs what is missing, builds a release tree, then runs a
# scripted equipment and a scripted host (examples/pelkara.ssl, headless with +r) against each other
# over HSMS on the loopback interface: the host establishes communication, asks who the equipment is
# and sends a remote command; the equipment acknowledges it and reports three events, which the host
# acknowledges. Each side's lines are shown with its prefix, and each program's exit value (0: its
# checks passed) ends the demo. The port is chosen free at run time; no process is left behind.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
build="$root/build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELKARA_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target pelkara-console zqstool >/dev/null
console="$build/console/pelkara-console"

# A port that is free now: bind port 0 and read what the system gave.
free_port() {
  if command -v node >/dev/null 2>&1; then
    node -e 'const s=require("net").createServer();s.listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close();});'
  elif command -v python3 >/dev/null 2>&1; then
    python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1]);s.close()'
  else
    echo $((20000 + RANDOM % 20000))
  fi
}

work="$(mktemp -d /tmp/pelkara-demo.XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The example files in a scratch directory: the port found above, traces kept there.
port="$(free_port)"
cp "$root/examples/pelkara.sml" "$root/examples/pelkara.ssl" "$work/"
sed -e "s/^PORT[[:space:]]*=.*/PORT        = $port/" \
    -e "s|^TRCDIR[[:space:]]*=.*|TRCDIR      = $work|" \
    -e "s|^QUEDIR[[:space:]]*=.*|QUEDIR      = $work|" \
    "$root/examples/pelkara.ini" >"$work/pelkara.ini"

# start <prefix> <log> <args...>: a console in the scratch directory, its lines shown prefixed.
start() {
  local prefix=$1 log=$2
  shift 2
  : >"$log"
  (cd "$work" && exec "$console" "$@" </dev/null >"$log" 2>&1) &
  last_pid=$!
  pids+=("$last_pid")
  tail -n +1 -s 0.1 --pid="$last_pid" -F "$log" 2>/dev/null | sed -u "s/^/$prefix/" &
  pids+=("$!")
}

# wait_for <log> <text> <seconds>: until the log holds the text; fails after the time given.
wait_for() {
  local log=$1 text=$2 limit=$(($3 * 10))
  for ((i = 0; i < limit; i++)); do
    grep -qF -- "$text" "$log" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "demo: no \"$text\" within $3 s" >&2
  return 1
}

echo "== Pelkara demo: scripted EQUIPMENT (passive) and HOST (active, automatic connect) on 127.0.0.1:$port"
start "[EQUIP] " "$work/equip.log" +e -l -i "$work/pelkara.ini" +s pelkara.ssl +r EQUIPMENT
equip_pid=$last_pid
wait_for "$work/equip.log" "start program [EQUIPMENT]" 10
start "[HOST ] " "$work/host.log" +h -c -l -i "$work/pelkara.ini" +s pelkara.ssl +r HOST
host_pid=$last_pid

host_rc=0
equip_rc=0
wait "$host_pid" || host_rc=$?
wait "$equip_pid" || equip_rc=$?
for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done  # the tails end with their consoles
pids=()
echo "== Pelkara demo: HOST exit $host_rc, EQUIPMENT exit $equip_rc"
[[ $host_rc -eq 0 && $equip_rc -eq 0 ]]
