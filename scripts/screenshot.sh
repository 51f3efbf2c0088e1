#!/usr/bin/env bash
# Makes the pictures of the window in docs/: docs/pelkara.png (the Japanese window, Pelkara) and
# docs/pelkara-en.png (the English one, Pelkara --lang en). Each shows the window on an X server in
# memory (Xvfb), started as equipment on the example files, selected by a console host that then
# sends a few messages, and running the example scenario's EQUIPMENT program. The example files are
# copied into a scratch folder as examples/ (on a free port) and the window is started there, so the
# picture shows the example's own file names. So that the picture catches the program running, the
# copy of the scenario pauses after its first report (a PAUSE statement). The window's buttons are
# pressed with xdotool (Start has the focus at first; three tabs further is the run button), the
# picture is taken with ImageMagick once the link shows as selected. Every process started here is
# ended and reaped on exit (trap), also when a step fails.
#   screenshot.sh [OUT_DIR]   (default docs/); PELKARA_BUILD=DIR uses a build folder already there
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
outdir="${1:-$root/docs}"
bash "$root/scripts/setup.sh" --tests
build="${PELKARA_BUILD:-$root/build}"
if [[ -z "${PELKARA_BUILD:-}" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELKARA_TESTS=OFF -DPELKARA_GUI=ON >/dev/null
fi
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

# The X server picks a free display and writes its number to the pipe.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
pids+=("$!")
wait_for "[ -s $work/display ]" 20
export DISPLAY=":$(head -1 "$work/display")"
export QT_QPA_PLATFORM=xcb

# shoot LANG OUT: one picture of the window with the texts of LANG (ja or en).
shoot() {
  local lang="$1" out="$2" case="$work/$1"
  mkdir -p "$case/examples" "$case/cfg"
  local port
  port="$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1]);s.close()')"
  cp "$root/examples/pelkara.sml" "$case/examples/"
  sed -e 's|^\(        CALL REPORT\)$|\1\n        PAUSE                       // (for the picture)|' \
      "$root/examples/pelkara.ssl" >"$case/examples/pelkara.ssl"
  sed -e "s/^PORT[[:space:]]*=.*/PORT        = $port/" -e "s|^TRCDIR[[:space:]]*=.*|TRCDIR      = $case|" \
      -e "s|^QUEDIR[[:space:]]*=.*|QUEDIR      = $case|" "$root/examples/pelkara.ini" >"$case/examples/pelkara.ini"
  cat >"$case/cfg/PelkaraWin.ini" <<INI
[MainFrm]
Save=1
Pos=0, 1000, 0, 700
Setup=$((0x0A04))
[MainView]
PathIni=examples/pelkara.ini
PathSeq=pelkara.ssl
IniSect=EQUIP
SplitH=330
SplitWU=560
SplitWL=560
INI
  export PELKARA_CONFIG_DIR="$case/cfg"
  (cd "$case" && exec "$build/gui/Pelkara" --lang "$lang" >"$case/pelkara.log" 2>&1) &
  local window="$!"
  pids+=("$window")
  local wid
  wid="$(timeout 30 xdotool search --sync --name '^Pelkara SECS/HSMS Simulator' | head -1)"
  xdotool windowfocus --sync "$wid"
  xdotool key space  # Start (the button has the focus)

  mkfifo "$case/host.in"
  (cd "$case" && exec "$build/console/pelkara-console" +h -c -i "$case/examples/pelkara.ini" +s pelkara.ssl \
     <"$case/host.in" >"$case/host.log" 2>&1) &
  local host="$!"
  pids+=("$host")
  exec 4>"$case/host.in"
  wait_for "grep -q 'STATUS: 992 : Selected' $case/host.log" 30
  printf '2\n1,1\n' >&4
  wait_for "grep -q 'S1F2 ' $case/host.log" 10
  printf '2\n1,13\n.\n' >&4
  wait_for "grep -q 'S1F14 ' $case/host.log" 10
  # The link status shows the selected colour within the window's poll; then the scenario runs.
  green() {
    import -window "$wid" "$case/shot.png" &&
      [ "$(convert "$case/shot.png" -alpha off -fill black +opaque 'rgb(100,255,100)' -fill white \
           -opaque 'rgb(100,255,100)' -format '%[fx:int(mean*w*h)]' info:)" -gt 500 ]
  }
  wait_for green 20
  xdotool key Tab Tab Tab space  # the scenario's run button: EQUIPMENT, the first program
  sleep 1                        # its first report and the PAUSE take a few hundred milliseconds
  import -window "$wid" "$case/shot.png"
  mkdir -p "$(dirname "$out")"
  cp "$case/shot.png" "$out"
  echo "screenshot: $out"
  # The window stops its simulation and closes on SIGTERM; the host ends with its input.
  exec 4>&-
  kill -TERM "$window" 2>/dev/null || true
  wait "$window" 2>/dev/null || true
  kill -TERM "$host" 2>/dev/null || true
  wait "$host" 2>/dev/null || true
}

shoot ja "$outdir/pelkara.png"
shoot en "$outdir/pelkara-en.png"
