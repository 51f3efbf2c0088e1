#!/usr/bin/env bash
# Makes docs/capture.png: tshark's view of a capture that Pelkara wrote. The example equipment and
# host scenarios run against each other on a free loopback port (as in scripts/demo.sh) with
# PCAPFILE set for the equipment; tshark decodes the file with its HSMS dissector (the summary of
# every frame, then the S2F41 frame in detail) and ImageMagick renders that text to a PNG.
#   capture_picture.sh [OUT.png]     PELKARA_BUILD=DIR uses the programs of that build tree instead of
#                                    building build/ (Release)
# Every process started here is ended and reaped on exit (trap), also when a step fails.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${1:-$root/docs/capture.png}"
bash "$root/scripts/setup.sh" --tests
build="${PELKARA_BUILD:-}"
if [[ -z "$build" ]]; then
  build="$root/build"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELKARA_TESTS=OFF >/dev/null
  cmake --build "$build" -j "$(nproc)" --target pelkara-console >/dev/null
fi
console="$build/console/pelkara-console"

work="$(mktemp -d /tmp/pelkara-capture.XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

port="$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1]);s.close()')"
cp "$root/examples/pelkara.sml" "$root/examples/pelkara.ssl" "$work/"
sed -e "s/^PORT[[:space:]]*=.*/PORT        = $port/" -e "s|^TRCTOUT[[:space:]]*=.*|TRCTOUT     = 0|" \
    -e "s|^\[EQUIP\]|[EQUIP]\nPCAPFILE    = equip.pcap|" "$root/examples/pelkara.ini" >"$work/pelkara.ini"

(cd "$work" && exec "$console" +e -i pelkara.ini +s pelkara.ssl +r EQUIPMENT </dev/null >equip.log 2>&1) &
equip=$!
pids+=("$equip")
for ((i = 0; i < 100; i++)); do grep -q "start program \[EQUIPMENT\]" "$work/equip.log" && break; sleep 0.1; done
(cd "$work" && "$console" +h -c -i pelkara.ini +s pelkara.ssl +r HOST </dev/null >host.log 2>&1)
wait "$equip"
pids=()

{
  echo "\$ tshark -r equip.pcap -d tcp.port==$port,hsms"
  tshark -r "$work/equip.pcap" -d "tcp.port==$port,hsms" 2>/dev/null
  echo
  echo "\$ tshark -r equip.pcap -d tcp.port==$port,hsms -O hsms -Y 'hsms.header.function == 41'"
  tshark -r "$work/equip.pcap" -d "tcp.port==$port,hsms" -O hsms -Y "hsms.header.function == 41" 2>/dev/null |
    sed -n '/^High-speed SECS/,$p' | head -40
} | sed -e "s/$port/PORT/g" -e 's/%/%%/g' | expand | cut -c1-110 >"$work/view.txt"
# -annotate reads % as an escape (doubled above); tabs are expanded and long lines cut, so that the
# picture's size follows from the number of lines (15 pixels each at 12 points).
font="$(fc-match -f '%{file}' 'DejaVu Sans Mono')"
lines=$(wc -l <"$work/view.txt")
convert -size "780x$((lines * 15 + 24))" xc:white -font "$font" -pointsize 12 -fill black \
  -annotate +10+18 "$(cat "$work/view.txt")" "$out"
echo "capture_picture: $out"
