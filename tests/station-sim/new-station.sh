#!/usr/bin/env bash
# new-station.sh ROOT: lays out a fresh simulated station in ROOT (which must not exist or
# must be empty) and writes ROOT/station.env. `. ROOT/station.env` puts a shell on it.
#
# Other parts of the simulator add to a new station without editing this file: every
# executable tests/station-sim/env.d/*.sh runs with ROOT as its only argument (after the
# layout below exists) and what it prints is appended to station.env.
set -euo pipefail

if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: new-station.sh ROOT" >&2
  exit 2
fi
sim_home="$(cd "$(dirname "$(readlink -f "$0")")" && pwd)"
mkdir -p "$1"
root="$(cd "$1" && pwd)"
if [ -n "$(ls -A "$root")" ]; then
  echo "new-station.sh: $root is not empty" >&2
  exit 1
fi

mkdir -p "$root/bin" "$root/ProgramData" "$root/Program Files" "$root/Temp" \
  "$root/state/services" "$root/state/acl"
cp -p "$sim_home"/bin/* "$root/bin/"
: >"$root/state/exec.log"
cat /proc/sys/kernel/random/uuid >"$root/state/machine-guid"

q() { printf '%q' "$1"; }
{
  echo "# Station simulator environment; source it: . $(q "$root/station.env")"
  echo "export NORBANTIS_SIM_ROOT=$(q "$root")"
  echo "export ProgramData=$(q "$root/ProgramData")"
  echo "export ProgramFiles=$(q "$root/Program Files")"
  echo "export TEMP=$(q "$root/Temp")"
  echo "export TMP=$(q "$root/Temp")"
  echo "export PATH=$(q "$root/bin"):\"\$PATH\""
  echo "export PSModulePath=$(q "$sim_home/modules")\${PSModulePath:+:\$PSModulePath}"
} >"$root/station.env"

for hook in "$sim_home"/env.d/*.sh; do
  [ -x "$hook" ] || continue
  "$hook" "$root" >>"$root/station.env"
done
echo "$root"
