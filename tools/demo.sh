#!/usr/bin/env bash
# The main job: a whole station setup on a freshly simulated station against the development
# fleet server, with the setup program's console shown as an administrator would see it.
#
# It installs what is missing, builds the station programs with their production origin
# pointing at the development fleet server on loopback, lays out a new simulated station,
# starts the server, runs norbantis-setup and plays the operator who completes the assignment
# on the verification page. KEEP_STATION=1 keeps the station folder for a look afterwards.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
cd "$nb_repo"

tools/install-deps.sh >/dev/null

port=${NORBANTIS_E2E_PORT:-47443}
origin="https://localhost:$port"
build=$(realpath -m "${DEMO_BUILD_DIR:-build-demo}")
echo "== building the station programs for $origin (first build takes a few minutes)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORBANTIS_BUILD_TESTS=OFF "${nb_cache_args[@]}" \
  -DNORBANTIS_PRODUCTION_ORIGIN="$origin" >/dev/null
cmake --build "$build" --target norbantis-setup norbantis-devfleet >/dev/null

work=$(mktemp -d /tmp/norbantis-demo.XXXXXX)
station="$work/station"
fleet_pid=""
cleanup() {
  [ -n "$fleet_pid" ] && kill "$fleet_pid" 2>/dev/null || true
  if [ "${KEEP_STATION:-0}" = 1 ]; then
    echo "== station kept in $station (its services are still running; tests/station-sim/remove-station.sh removes it)"
  else
    tests/station-sim/remove-station.sh "$station" >/dev/null 2>&1 || true
    rm -rf "$work"
  fi
}
trap cleanup EXIT

echo "== starting the development fleet server on $origin"
"$build/tools/devfleet/norbantis-devfleet" -listen 127.0.0.1 -port "$port" -tls-dir "$work/tls" \
  -port-file "$work/port" -state-file "$work/fleet-state.json" -api-origin "$origin" \
  -polls-before-assignment -1 -interval 3 -retry-after 1 >"$work/devfleet.log" 2>&1 &
fleet_pid=$!
for _ in $(seq 1 300); do [ -f "$work/port" ] && break; sleep 0.1; done
[ -f "$work/port" ] || { cat "$work/devfleet.log" >&2; exit 1; }

echo "== laying out a simulated station in $station"
tests/station-sim/new-station.sh "$station" >/dev/null
# The station trusts the development CA machine-wide.
echo "export SSL_CERT_FILE='$work/tls/ca.pem'" >>"$station/station.env"

# The operator: once the setup has handed the verification page to the browser, open it,
# which completes the station's assignment on the server.
(
  for _ in $(seq 1 600); do
    url=$(grep -o 'https://[^ ]*' "$station/state/browser.log" 2>/dev/null | head -n 1 || true)
    if [ -n "$url" ]; then
      sleep 2
      curl -sS --cacert "$work/tls/ca.pem" -o /dev/null "$url"
      exit 0
    fi
    sleep 0.2
  done
) &

echo "== running norbantis-setup as the station's administrator"
echo
set +e
( . "$station/station.env" && exec "$build/cmd/norbantis-setup/norbantis-setup" </dev/null )
code=$?
set -e
echo
echo "== norbantis-setup ended with exit code $code"
echo "== setup-result.json:"
cat "$station/ProgramData/Norbantis/Agent/setup-result.json"; echo
echo "== services:"
for s in NorbantisAgent NorbantisUpdater; do
  printf '   %-18s %s\n' "$s" "$(cat "$station/state/services/$s/state" 2>/dev/null || echo 'not started')"
done
exit "$code"
