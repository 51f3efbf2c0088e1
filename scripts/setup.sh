#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need. Idempotent: asks apt only
# for what is missing, and says nothing when everything is there.
#   setup.sh          what the build and the demo need (Qt 6 Widgets, Qt's lrelease and gettext's msgfmt
#                     for the English texts, a CJK font for the window, libpcap for the packet capture)
#   setup.sh --tests  also what the test suite and the screenshot need (clang's fuzzer runtime,
#                     GoogleTest, Node.js, an X server in memory with xauth, ImageMagick, xdotool,
#                     tshark to decode captures)
set -euo pipefail
want=(cmake ninja-build g++ qt6-base-dev qt6-l10n-tools gettext fonts-noto-cjk libpcap-dev)
if [[ "${1:-}" == "--tests" ]]; then
  want+=(clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev)
  want+=(xvfb xauth imagemagick xdotool tshark fonts-dejavu-core)
  # Node.js runs the interoperability peer. A machine may already have it from another source (with
  # its own npm); only when the commands are missing do Debian's packages come in.
  if ! command -v node >/dev/null 2>&1; then want+=(nodejs); fi
  if ! command -v npm >/dev/null 2>&1; then want+=(npm); fi
  # deploy/check.sh: kubectl renders the manifests offline (Debian's kubernetes-client, unless a kubectl
  # is there), python3-yaml reads them.
  want+=(python3-yaml)
  if ! command -v kubectl >/dev/null 2>&1; then want+=(kubernetes-client); fi
fi
missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
