#!/usr/bin/env bash
# A new station has an operator signed in at the console: state/console-user (read by the
# simulated Get-CimInstance Win32_ComputerSystem) and state/console-uid, the Linux account
# that plays the operator (the one that creates the station), whose programs count as the
# console user's. Remove both files to simulate a station nobody is signed in to.
set -eu
root=${1:?usage: console-user.sh ROOT}
printf '%s\\operator\n' "$(hostname -s | tr '[:lower:]' '[:upper:]')" >"$root/state/console-user"
id -u >"$root/state/console-uid"
