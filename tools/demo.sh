#!/usr/bin/env bash
# The main job: a whole station setup on a freshly simulated station against the development
# fleet server, with the setup program's console shown as an administrator would see it.
#
# It installs what is missing, builds the station programs with their production origin
# pointing at the development fleet server on loopback, lays out a new simulated station,
# starts the server, runs norbantis-setup and plays the operator who completes the assignment
# on the verification page. KEEP_STATION=1 keeps the station folder for a look afterwards.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/fleet.sh"
cd "$nb_repo"

tools/install-deps.sh >/dev/null

port=${NORBANTIS_E2E_PORT:-47443}
origin="https://localhost:$port"
build=$(realpath -m "${DEMO_BUILD_DIR:-build-demo}")
echo "== building the station programs for $origin (first build takes a few minutes)"
nb_station_programs "$build" "$origin"

nb_station_workspace demo
work=$nb_work
station=$nb_station

echo "== starting the development fleet server on $origin"
nb_fleet_start_for "$build" "$work/fleet" "$port"

echo "== laying out a simulated station in $station"
nb_station_new "$station"
# The operator gives the console a moment to show the setup code before the assignment comes.
nb_operator "$station" 2

echo "== running norbantis-setup as the station's administrator"
echo
set +e
nb_station_run "$station" "$build/cmd/norbantis-setup/norbantis-setup"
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
