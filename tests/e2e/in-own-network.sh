#!/bin/sh
# in-own-network.sh COMMAND [ARG...]: runs COMMAND in a network namespace of its own, with only
# the loopback interface up. A scenario that must hold a fixed port (the Smaart API's) then
# meets no other test's programs there, nor they its listener. Making the namespace needs
# root; without it the scenario is skipped (exit code 77).
if ! unshare --net true 2>/dev/null; then
  echo "in-own-network.sh: cannot make a network namespace (needs root): skipped"
  exit 77
fi
exec unshare --net sh -c 'ip link set lo up && exec "$0" "$@"' "$@"
