#!/bin/sh
# pelkara-run: the start script of the container (deploy/Containerfile). Starts one pelkara-console as
# instance N of a set, the way pelkara-fleet starts each of its instances on one machine:
#   - the instance number N: PELKARA_INSTANCE, else JOB_COMPLETION_INDEX (an Indexed Job), else the
#     ordinal at the end of the host name (pod pelkara-eq-17 of a StatefulSet: 17);
#   - the folder PELKARA_CONFIG (a ConfigMap: the .ini, definitions, scenario) is copied to a writable
#     work folder, and in the .ini file ${PELKARA_INSTANCE}, ${PELKARA_PORT}, ${PELKARA_DEVID} and
#     ${PELKARA_MODEL} are replaced (DEVID = PELKARA_BASE_DEVID + N, the model file PELKARA_MODEL_PATTERN
#     with {n} = N), so relative names in the .ini keep working;
#   - the scenario sees %90 = N, %91 = port, %92 = device id, $90 = model file (console option +v).
# Settings (environment): PELKARA_CONFIG [/etc/pelkara, else the image's examples], PELKARA_INI
# [fleet.ini], PELKARA_SECTION [EQ], PELKARA_SIDE [equip | host], PELKARA_SCENARIO [fleet.ssl when it is
# there], PELKARA_PROGRAM [none: the console answers automatically and waits], PELKARA_PORT [5000],
# PELKARA_BASE_DEVID [1], PELKARA_MODEL_PATTERN [none], PELKARA_WORK [/tmp/pelkara].
# The console replaces this script (exec): it gets the termination signal of the orchestrator, sends
# Separate when selected and ends (143; 4 when it ran a procedure headless). Its standard input is a
# pipe that never ends, so that an interactive console does not take the missing terminal for the end
# of its input.
set -eu

die() { echo "pelkara-run: $*" >&2; exit 2; }

config="${PELKARA_CONFIG:-/etc/pelkara}"
[ -d "$config" ] || die "no configuration folder $config (set PELKARA_CONFIG or mount a ConfigMap there)"
ini="${PELKARA_INI:-fleet.ini}"
section="${PELKARA_SECTION:-EQ}"
side="${PELKARA_SIDE:-equip}"
work="${PELKARA_WORK:-/tmp/pelkara}"

n="${PELKARA_INSTANCE:-${JOB_COMPLETION_INDEX:-${HOSTNAME##*-}}}"
case "$n" in
  ''|*[!0-9]*) die "no instance number: set PELKARA_INSTANCE or run as a StatefulSet pod (NAME-N); got '$n'" ;;
esac
PELKARA_INSTANCE="$n"
PELKARA_PORT="${PELKARA_PORT:-5000}"
PELKARA_DEVID=$(( ${PELKARA_BASE_DEVID:-1} + n ))
PELKARA_MODEL=""
if [ -n "${PELKARA_MODEL_PATTERN:-}" ]; then
  model=$(printf '%s' "$PELKARA_MODEL_PATTERN" | sed "s/{n}/$n/g")
  case "$model" in /*) ;; *) model="$work/$model" ;; esac
  PELKARA_MODEL="$model"
fi
export PELKARA_INSTANCE PELKARA_PORT PELKARA_DEVID PELKARA_MODEL

# The work folder: the configuration with the placeholders of the .ini replaced.
rm -rf "$work"
mkdir -p "$work"
cp -RL "$config"/. "$work"/
[ -f "$config/$ini" ] || die "$config/$ini: no such file (PELKARA_INI)"
quote() { printf '%s' "$1" | sed 's/[|&\\]/\\&/g'; }
sed -e "s|\${PELKARA_INSTANCE}|$PELKARA_INSTANCE|g" -e "s|\${PELKARA_PORT}|$PELKARA_PORT|g" \
    -e "s|\${PELKARA_DEVID}|$PELKARA_DEVID|g" -e "s|\${PELKARA_MODEL}|$(quote "$PELKARA_MODEL")|g" \
    "$config/$ini" > "$work/$ini"
if [ -n "$PELKARA_MODEL" ] && [ ! -e "$PELKARA_MODEL" ]; then die "model file $PELKARA_MODEL: no such file"; fi

case "$side" in
  equip) set -- +e -a ;;
  host) set -- +h -a -c ;;
  *) die "PELKARA_SIDE is '$side': equip or host" ;;
esac
set -- "$@" -i "$work/$ini" -s "$section" +v "%90=$n" +v "%91=$PELKARA_PORT" +v "%92=$PELKARA_DEVID"
[ -n "$PELKARA_MODEL" ] && set -- "$@" +v "\$90=$PELKARA_MODEL"
scenario="${PELKARA_SCENARIO:-}"
if [ -z "$scenario" ] && [ -f "$work/fleet.ssl" ]; then scenario=fleet.ssl; fi
set -- "$@" +s "$scenario"
[ -n "${PELKARA_PROGRAM:-}" ] && set -- "$@" +r "$PELKARA_PROGRAM"

# The work folder is also the current one: whatever the console writes beside it stays writable under
# a read-only root file system.
cd "$work"
mkfifo .input
exec 3<>.input
exec pelkara-console "$@" <&3
