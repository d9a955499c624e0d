#!/usr/bin/env bash
# Installs the Smaart stand-in on a simulated station: copies the smaart-sim program to
# "ROOT/Program Files/<folder>/Smaart.exe" (a copy, not a link: the station must see a
# process whose program file is Smaart.exe) and writes its settings to
# ROOT/state/smaart/config.json. Needs jq.
#
#   install-smaart.sh ROOT SMAART_SIM [--port N] [--password TEXT] [--logging on|off]
#       [--api-delay-ms N] [--window-delay-ms N] [--lifetime-seconds N] [--folder NAME]
#       [--no-program]
#
# --no-program writes only the settings (a station where Smaart is not installed).
set -euo pipefail

if [ $# -lt 2 ]; then
  sed -n '2,12p' "$0" >&2
  exit 2
fi
root=$1
sim=$2
shift 2
port=26000 password="" logging=false api_delay=0 window_delay=0 lifetime=600 folder="Smaart Suite" program=1
while [ $# -gt 0 ]; do
  case $1 in
    --port) port=$2; shift 2 ;;
    --password) password=$2; shift 2 ;;
    --logging)
      case $2 in on) logging=true ;; off) logging=false ;; *) echo "install-smaart.sh: --logging on|off" >&2; exit 2 ;; esac
      shift 2 ;;
    --api-delay-ms) api_delay=$2; shift 2 ;;
    --window-delay-ms) window_delay=$2; shift 2 ;;
    --lifetime-seconds) lifetime=$2; shift 2 ;;
    --folder) folder=$2; shift 2 ;;
    --no-program) program=0; shift ;;
    *) echo "install-smaart.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

mkdir -p "$root/state/smaart"
jq -n --argjson port "$port" --arg password "$password" --argjson logging "$logging" \
  --argjson apiDelayMs "$api_delay" --argjson windowDelayMs "$window_delay" --argjson lifetimeSeconds "$lifetime" \
  '{port: $port, password: $password, logging: $logging, apiDelayMs: $apiDelayMs,
    windowDelayMs: $windowDelayMs, lifetimeSeconds: $lifetimeSeconds}' >"$root/state/smaart/config.json"
chmod 600 "$root/state/smaart/config.json"
if [ "$program" = 1 ]; then
  mkdir -p "$root/Program Files/$folder"
  cp "$sim" "$root/Program Files/$folder/Smaart.exe"
  chmod 755 "$root/Program Files/$folder/Smaart.exe"
fi
