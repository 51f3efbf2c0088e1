#!/usr/bin/env bash
# Checks deploy/ offline (CI runs it through ctest as deploy.check):
#  1. the manifests: kubectl kustomize renders deploy/k8s without a cluster, and every document of
#     deploy/k8s/*.yaml is checked for what a cluster would refuse or run wrongly (check_manifests.py:
#     kinds, names, selectors against labels, the headless Service and the StatefulSet's serviceName,
#     ports, probes, ConfigMap references, non-root); client-side only, no API server is needed;
#  2. the ConfigMap's .ini with its placeholders filled in passes `zqstool config --lint`;
#  3. the container's start script, run here as a pod would run it (instance number from the host
#     name, configuration copied and filled in): an equipment that zqstool ping reaches, a scenario
#     host (instance number from JOB_COMPLETION_INDEX) that drives it to exit 0, and the equipment's
#     exit 143 on SIGTERM;
#  4. the image, only where a container engine answers (podman or docker): it is built.
# Usage: deploy/check.sh BUILD_DIR (the tree with console/pelkara-console and console/zqstool).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:?usage: deploy/check.sh BUILD_DIR}" && pwd)"
tmp="$(mktemp -d)"
eq_pid=""
cleanup() {
  if [[ -n "$eq_pid" ]]; then kill -KILL "$eq_pid" 2>/dev/null || true; wait "$eq_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

echo "== manifests"
command -v kubectl >/dev/null || { echo "kubectl is missing (scripts/setup.sh --tests installs it)" >&2; exit 1; }
kubectl kustomize "$root/deploy/k8s" >"$tmp/rendered.yaml"
python3 "$root/deploy/check_manifests.py" "$root"/deploy/k8s/*.yaml

echo "== the ConfigMap's .ini, filled in"
mkdir -p "$tmp/config"
python3 - "$root/deploy/k8s/configmap.yaml" "$root/examples" "$tmp/config/fleet.ini" <<'PY'
import sys, yaml
cm = next(d for d in yaml.safe_load_all(open(sys.argv[1])) if d and d.get("kind") == "ConfigMap")
text = cm["data"]["fleet.ini"].replace("/usr/share/pelkara/examples", sys.argv[2])
# Outside a cluster the host of the Job reaches the equipment on the loopback.
text = text.replace("pelkara-eq-${PELKARA_INSTANCE}.pelkara-eq", "127.0.0.1")
open(sys.argv[3], "w").write(text)
PY
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
sed -e "s/\${PELKARA_DEVID}/2/; s/\${PELKARA_PORT}/$port/g; s/\${PELKARA_INSTANCE}/1/g" \
  "$tmp/config/fleet.ini" >"$tmp/filled.ini"
for section in EQ HOST; do "$build/console/zqstool" config --lint "$tmp/filled.ini" "$section"; done

echo "== the start script as a pod runs it"
export PATH="$build/console:$PATH"
env HOSTNAME=pelkara-eq-1 PELKARA_CONFIG="$tmp/config" PELKARA_WORK="$tmp/eq" PELKARA_PORT="$port" \
  PELKARA_SCENARIO="$root/examples/fleet.ssl" PELKARA_PROGRAM=TOOL \
  sh "$root/deploy/pelkara-run.sh" >"$tmp/eq.out" 2>&1 &
eq_pid=$!
deadline=$((SECONDS + 30))
until zqstool ping "127.0.0.1:$port" --t6 2 >/dev/null 2>&1; do
  if ((SECONDS >= deadline)) || ! kill -0 "$eq_pid" 2>/dev/null; then cat "$tmp/eq.out"; echo "the equipment does not answer" >&2; exit 1; fi
  sleep 0.1  # the port opens after the console's start
done
zqstool ping "127.0.0.1:$port" --alive
env -u HOSTNAME JOB_COMPLETION_INDEX=1 PELKARA_CONFIG="$tmp/config" PELKARA_WORK="$tmp/host" PELKARA_PORT="$port" \
  PELKARA_SIDE=host PELKARA_SECTION=HOST PELKARA_SCENARIO="$root/examples/pelkara.ssl" PELKARA_PROGRAM=HOST \
  timeout 60 sh "$root/deploy/pelkara-run.sh" >"$tmp/host.out" 2>&1 || { cat "$tmp/host.out"; echo "the host failed" >&2; exit 1; }
grep -q "tool 1 on port $port, device ID 2" "$tmp/eq.out" || { cat "$tmp/eq.out"; echo "no instance 1 in the equipment's output" >&2; exit 1; }
kill -TERM "$eq_pid"
status=0
wait "$eq_pid" || status=$?
eq_pid=""
[[ "$status" == 4 ]] || { cat "$tmp/eq.out"; echo "equipment: exit $status after SIGTERM, expected 4 (its procedure aborted)" >&2; exit 1; }

echo "== image"
engine=""
for e in podman docker; do
  if command -v "$e" >/dev/null && "$e" info >/dev/null 2>&1; then engine="$e"; break; fi
done
if [[ -n "$engine" ]]; then
  "$engine" build -f "$root/deploy/Containerfile" -t pelkara:check "$root"
else
  echo "no container engine answers here: the image was not built"
fi
echo "deploy: checked"
