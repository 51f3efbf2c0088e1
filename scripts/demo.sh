#!/usr/bin/env bash
# The main job on the bundled examples: installs what is missing, builds a release tree, then runs an
# equipment and a host pelkara-console against each other over HSMS on the loopback interface, with
# the files of examples/ (equipment passive with automatic reply, host active with automatic connect).
# The host's requests come from this script as an operator would type them: S1F1, S1F13, S2F41 with an
# edited item, the statistics, then both consoles end. Each side's lines are shown with its prefix.
# The port is chosen free at run time; no process is left behind (trap on EXIT).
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
  exec 3>&- 4>&- 2>/dev/null || true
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
mkfifo "$work/equip.in" "$work/host.in"

# start <name> <prefix> <fifo> <log> <args...>: a console reading the fifo, its lines shown prefixed.
start() {
  local name=$1 prefix=$2 fifo=$3 log=$4
  shift 4
  (cd "$work" && exec "$console" "$@" <"$fifo" >"$log" 2>&1) &
  local pid=$!
  pids+=("$pid")
  tail -n +1 -s 0.1 --pid="$pid" -F "$log" 2>/dev/null | sed -u "s/^/$prefix/" &
  pids+=("$!")
  eval "${name}_pid=$pid"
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

echo "== Pelkara demo: EQUIP (passive, automatic reply) and HOST (active, automatic connect) on 127.0.0.1:$port"
: >"$work/equip.log"
: >"$work/host.log"
start equip "[EQUIP] " "$work/equip.in" "$work/equip.log" +e -a -l -i "$work/pelkara.ini" +s pelkara.ssl
exec 3>"$work/equip.in"
wait_for "$work/equip.log" "Pelkara SECS Simulator Started" 10
start host "[HOST ] " "$work/host.in" "$work/host.log" +h -c -i "$work/pelkara.ini" +s pelkara.ssl
exec 4>"$work/host.in"

# The host operator: wait for the link, then send, each time waiting for the answer.
wait_for "$work/host.log" "STATUS: 992 : Selected" 15
printf '2\n1,1\n' >&4
wait_for "$work/host.log" "S1F2     XID" 5
printf '2\n1,13\n.\n' >&4
wait_for "$work/host.log" "S1F14    XID" 5
printf '2\n2,41\nRCMD\nSTOP\n.\n' >&4
wait_for "$work/host.log" "S2F42    XID" 5
printf '26\n' >&4
wait_for "$work/host.log" "   2  41:" 5

# Both end as with request 0; the host separates first.
printf '0\n' >&4
exec 4>&-
wait "$host_pid" || true
printf '0\n' >&3
exec 3>&-
wait "$equip_pid" || true
for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done  # the tails end with their consoles
pids=()
echo "== Pelkara demo: done"
