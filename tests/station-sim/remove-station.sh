#!/usr/bin/env bash
# remove-station.sh ROOT: ends the service programs that sc.exe started on the station
# (those whose recorded pid still runs) and deletes ROOT.
set -uo pipefail

if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: remove-station.sh ROOT" >&2
  exit 2
fi
root="$1"
[ -d "$root" ] || exit 0
if [ ! -f "$root/station.env" ]; then
  echo "remove-station.sh: $root is not a station (no station.env)" >&2
  exit 1
fi
SIM_ROOT="$root"
SIM_STATE="$root/state"
. "$(dirname "$(readlink -f "$0")")/bin/_simlib.sh"
for dir in "$root"/state/services/*/; do
  [ -d "$dir" ] || continue
  if sim_pid_alive "${dir%/}"; then
    pid="$(cat "${dir}pid")"
    # The service program leads its own session (sc.exe starts it with setsid).
    kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 1 20); do
      sim_pid_alive "${dir%/}" || break
      sleep 0.1
    done
    sim_pid_alive "${dir%/}" && kill -KILL -- "-$pid" 2>/dev/null
  fi
done
rm -rf -- "$root"
