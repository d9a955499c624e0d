# The development fleet server and a simulated station for the tools that set a station up
# against it (tools/demo.sh, tools/bench-idle-agent.sh) or test the Windows programs over
# HTTPS (tools/test-windows.sh). Sourced, never run; it sources lib.sh, so a tool begins with
#
#   set -euo pipefail
#   . "$(dirname "${BASH_SOURCE[0]}")/fleet.sh"
#
# with the repository root in $nb_repo.

# shellcheck source=tools/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

nb_fleet_pid=""
nb_fleet_port=""
nb_fleet_url=""
nb_fleet_ca=""

# nb_fleet_start PROGRAM DIR PORT [ARG...]: starts the development fleet server PROGRAM on
# 127.0.0.1:PORT (0: a free port) with a CA and a certificate for localhost made in DIR/tls,
# its output in DIR/log, and the ARGs. Returns once it listens, with nb_fleet_port, nb_fleet_url
# (https://localhost:PORT) and nb_fleet_ca (the CA's PEM file) set; when it does not start it
# shows why and returns 1. A fixed port that something already holds is refused up front: the
# programs under test have the port built in and would talk to whatever answers there.
nb_fleet_start() {
  local program=$1 dir=$2 port=$3 line
  shift 3
  if [[ $port != 0 ]] && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "port $port is already in use: stop what holds it, or choose another port" >&2
    return 1
  fi
  rm -rf "$dir"
  mkdir -p "$dir"
  "$program" -listen 127.0.0.1 -port "$port" -tls-dir "$dir/tls" -port-file "$dir/port" "$@" >"$dir/log" 2>&1 &
  nb_fleet_pid=$!
  for _ in $(seq 300); do
    # The port file is written in place: only a whole line counts.
    if [[ -f $dir/port ]] && IFS= read -r line <"$dir/port" && [[ $line =~ ^[0-9]+$ ]]; then
      nb_fleet_port=$line
      nb_fleet_url=https://localhost:$line
      nb_fleet_ca=$dir/tls/ca.pem
      return 0
    fi
    kill -0 "$nb_fleet_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "the development fleet server did not start:" >&2
  cat "$dir/log" >&2
  nb_fleet_stop
  return 1
}

# nb_fleet_stop: ends the server nb_fleet_start started, if it still runs.
nb_fleet_stop() {
  if [[ -n $nb_fleet_pid ]]; then
    kill "$nb_fleet_pid" 2>/dev/null || true
    wait "$nb_fleet_pid" 2>/dev/null || true
    nb_fleet_pid=""
  fi
}

# nb_station_programs BUILD ORIGIN: builds the setup program (which carries the other station
# programs) and the fleet server in BUILD, with ORIGIN as the fleet the programs belong to.
nb_station_programs() {
  cmake -S "$nb_repo" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORBANTIS_BUILD_TESTS=OFF "${nb_cache_args[@]}" \
    -DNORBANTIS_PRODUCTION_ORIGIN="$2" >/dev/null
  cmake --build "$1" --target norbantis-setup norbantis-devfleet >/dev/null
}

# nb_fleet_start_for BUILD DIR PORT: the fleet server of BUILD on the port its programs have
# built in, as the station's administrator meets it: the assignment waits for the operator,
# who completes it on the verification page (nb_operator).
nb_fleet_start_for() {
  nb_fleet_start "$1/tools/devfleet/norbantis-devfleet" "$2" "$3" -state-file "$2/fleet-state.json" \
    -api-origin "https://localhost:$3" -polls-before-assignment -1 -interval 3 -retry-after 1
}

# nb_station_new STATION: lays out a simulated station that trusts the running fleet server's
# CA machine-wide.
nb_station_new() {
  "$nb_repo/tests/station-sim/new-station.sh" "$1" >/dev/null
  echo "export SSL_CERT_FILE='$nb_fleet_ca'" >>"$1/station.env"
}

# nb_operator STATION [PAUSE]: in the background, plays the operator: once the setup has handed
# the verification page to the station's browser, waits PAUSE seconds (0) and opens it, which
# completes the station's assignment on the server. Gives up after five minutes. Sets
# nb_operator_pid.
nb_operator_pid=""
nb_operator() {
  local station=$1 pause=${2:-0}
  (
    for _ in $(seq 1500); do
      url=$(grep -o 'https://[^ ]*' "$station/state/browser.log" 2>/dev/null | head -n 1 || true)
      if [[ -n $url ]]; then
        sleep "$pause"
        curl -sS --cacert "$nb_fleet_ca" -o /dev/null "$url"
        exit 0
      fi
      sleep 0.2
    done
  ) &
  nb_operator_pid=$!
}

# nb_station_run STATION PROGRAM: runs PROGRAM on the station as its administrator does.
nb_station_run() {
  (. "$1/station.env" && exec "$2" </dev/null)
}

# nb_station_workspace NAME: a new folder /tmp/norbantis-NAME.XXXXXX for the run (nb_work) and
# the station's place in it (nb_station). When the tool ends, the operator and the fleet server
# end and the station (its services too) and the folder are removed, unless KEEP_STATION=1,
# which keeps them for a look and says where.
nb_work=""
nb_station=""
nb_station_workspace() {
  nb_work=$(mktemp -d "/tmp/norbantis-$1.XXXXXX")
  nb_station=$nb_work/station
  trap nb_station_end EXIT
}
nb_station_end() {
  if [[ -n $nb_operator_pid ]]; then kill "$nb_operator_pid" 2>/dev/null || true; fi
  nb_fleet_stop
  if [[ ${KEEP_STATION:-0} == 1 ]]; then
    echo "== station kept in $nb_station (its services are still running; tests/station-sim/remove-station.sh removes it)"
  else
    "$nb_repo/tests/station-sim/remove-station.sh" "$nb_station" >/dev/null 2>&1 || true
    rm -rf "$nb_work"
  fi
}
