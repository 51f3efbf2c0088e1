#!/usr/bin/env bash
# Makes the README's screenshot docs/pelkara.png: the Pelkara window on an X server in memory
# (Xvfb), started as equipment on the example files (in a scratch copy on a free port), selected by a
# console host that then sends a few messages, and running the example scenario's EQUIPMENT program.
# So that the picture catches the program running, the scratch copy of the scenario pauses after its
# first report (a PAUSE statement). The window's buttons are pressed with xdotool (Start has the
# focus at first; three tabs further is the run button), the picture is taken with ImageMagick once
# the link shows as selected. Every process started here is ended and reaped on exit (trap), also
# when a step fails.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${1:-$root/docs/pelkara.png}"
bash "$root/scripts/setup.sh" --tests
build="$root/build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELKARA_TESTS=OFF -DPELKARA_GUI=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target Pelkara pelkara-console >/dev/null

work="$(mktemp -d /tmp/pelkara-shot.XXXXXX)"
pids=()
cleanup() {
  exec 4>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# wait_for <command> <seconds>: until the command succeeds; fails after the time given.
wait_for() {
  local limit=$(($2 * 10))
  for ((i = 0; i < limit; i++)); do
    eval "$1" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "screenshot: gave up waiting for: $1" >&2
  return 1
}

port="$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1]);s.close()')"
cp "$root/examples/pelkara.sml" "$work/"
sed -e 's|^\(        CALL REPORT\)$|\1\n        PAUSE                       // (for the picture)|' \
    "$root/examples/pelkara.ssl" >"$work/pelkara.ssl"
sed -e "s/^PORT[[:space:]]*=.*/PORT        = $port/" -e "s|^TRCDIR[[:space:]]*=.*|TRCDIR      = $work|" \
    -e "s|^QUEDIR[[:space:]]*=.*|QUEDIR      = $work|" "$root/examples/pelkara.ini" >"$work/pelkara.ini"
mkdir -p "$work/cfg"
cat >"$work/cfg/PelkaraWin.ini" <<INI
[MainFrm]
Save=1
Pos=0, 1000, 0, 700
Setup=$((0x0A04))
[MainView]
PathIni=$work/pelkara.ini
PathSeq=pelkara.ssl
IniSect=EQUIP
SplitH=330
SplitWU=560
SplitWL=560
INI

# The X server picks a free display and writes its number to the pipe.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
pids+=("$!")
wait_for "[ -s $work/display ]" 20
export DISPLAY=":$(head -1 "$work/display")"
export PELKARA_CONFIG_DIR="$work/cfg" QT_QPA_PLATFORM=xcb

(cd "$work" && exec "$build/gui/Pelkara" >"$work/pelkara.log" 2>&1) &
pids+=("$!")
wid="$(timeout 30 xdotool search --sync --name '^Pelkara SECS/HSMS Simulator' | head -1)"
xdotool windowfocus --sync "$wid"
xdotool key space  # Start (the button has the focus)

mkfifo "$work/host.in"
(cd "$work" && exec "$build/console/pelkara-console" +h -c -i "$work/pelkara.ini" +s pelkara.ssl \
   <"$work/host.in" >"$work/host.log" 2>&1) &
pids+=("$!")
exec 4>"$work/host.in"
wait_for "grep -q 'STATUS: 992 : Selected' $work/host.log" 30
printf '2\n1,1\n' >&4
wait_for "grep -q 'S1F2 ' $work/host.log" 10
printf '2\n1,13\n.\n' >&4
wait_for "grep -q 'S1F14 ' $work/host.log" 10
# The link status shows the selected colour within the window's poll; then the scenario runs.
green() {
  import -window "$wid" "$work/shot.png" &&
    [ "$(convert "$work/shot.png" -alpha off -fill black +opaque 'rgb(100,255,100)' -fill white \
         -opaque 'rgb(100,255,100)' -format '%[fx:int(mean*w*h)]' info:)" -gt 500 ]
}
wait_for green 20
xdotool key Tab Tab Tab space  # the scenario's run button: EQUIPMENT, the first program
sleep 1                        # its first report and the PAUSE take a few hundred milliseconds
import -window "$wid" "$work/shot.png"
mkdir -p "$(dirname "$out")"
cp "$work/shot.png" "$out"
echo "screenshot: $out"
