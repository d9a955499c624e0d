#!/usr/bin/env bash
# Ends the Smaart stand-in of a simulated station and waits (up to 10 seconds) until its
# process is gone. No stand-in running is no error.
#
#   stop-smaart.sh ROOT
set -euo pipefail
root=${1:?usage: stop-smaart.sh ROOT}
state="$root/state/smaart"
[ -f "$state/pid" ] || exit 0
pid=$(cat "$state/pid")
alive() { [ -d "/proc/$pid" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$pid/status" 2>/dev/null; }
alive || exit 0
touch "$state/stop"
for _ in $(seq 1 100); do
  alive || exit 0
  sleep 0.1
done
echo "stop-smaart.sh: the Smaart stand-in (process $pid) did not end" >&2
exit 1
