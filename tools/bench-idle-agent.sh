#!/usr/bin/env bash
# What the installed agent service costs while it waits: a whole station setup on a freshly
# simulated station against the development fleet server (as tools/demo.sh runs it), then the
# running NorbantisAgent process is watched for BENCH_SECONDS (60 by default) and its CPU time,
# wake-ups per second (voluntary and involuntary context switches of every thread) and peak
# memory are printed. The main thread is the simulator's service host, which waits on a watch
# of its channel folder; it is listed on its own line.
#
# Settings (environment): BENCH_SECONDS, BENCH_PORT (the loopback port of the fleet server,
# built into the programs; 47453 by default, apart from the end-to-end tests' 47443),
# BENCH_BUILD_DIR (build-bench). KEEP_STATION=1 keeps the station.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/fleet.sh"
cd "$nb_repo"

seconds=${BENCH_SECONDS:-60}
port=${BENCH_PORT:-47453}
origin="https://localhost:$port"
build=$(realpath -m "${BENCH_BUILD_DIR:-build-bench}")

echo "== building the station programs for $origin"
nb_station_programs "$build" "$origin"

nb_station_workspace bench
work=$nb_work
station=$nb_station

nb_fleet_start_for "$build" "$work/fleet" "$port"
nb_station_new "$station"
nb_operator "$station"

echo "== setting up the station"
if ! nb_station_run "$station" "$build/cmd/norbantis-setup/norbantis-setup" >"$work/setup.log" 2>&1; then
  cat "$work/setup.log" >&2
  echo "bench-idle-agent: norbantis-setup failed" >&2
  exit 1
fi

service="$station/state/services/NorbantisAgent"
[ "$(cat "$service/state" 2>/dev/null)" = RUNNING ] || { echo "bench-idle-agent: the agent service is not running" >&2; exit 1; }
pid=$(cat "$service/pid")

# Every thread: "tid context-switches cpu-nanoseconds" (the scheduler's own account, finer
# than the clock ticks of /proc/PID/stat).
threads() {
  for t in /proc/"$pid"/task/*; do
    sw=$(awk '/^(non)?voluntary_ctxt_switches/ {n += $2} END {print n + 0}' "$t/status" 2>/dev/null) || continue
    ns=$(awk '{print $1}' "$t/schedstat" 2>/dev/null) || continue
    echo "${t##*/} $sw $ns"
  done
}

# Let the start-up settle before measuring.
sleep 5
before=$(threads)
t0=$(date +%s.%N)
echo "== watching the idle agent (pid $pid) for $seconds s"
sleep "$seconds"
kill -0 "$pid" 2>/dev/null || { echo "bench-idle-agent: the agent ended while watched" >&2; exit 1; }
after=$(threads)
t1=$(date +%s.%N)
hwm=$(awk '/^VmHWM/ {print $2, $3}' "/proc/$pid/status")

awk -v pid="$pid" -v t0="$t0" -v t1="$t1" -v hwm="$hwm" '
  NR == FNR { sw[$1] = $2; ns[$1] = $3; next }
  {
    d = $2 - ($1 in sw ? sw[$1] : 0)
    cpu += ($3 - ($1 in ns ? ns[$1] : 0)) / 1e9
    if ($1 == pid) watch = d; else { others += d; count++ }
  }
  END {
    span = t1 - t0
    printf "interval            %.1f s\n", span
    printf "cpu time            %.3f s (%.4f %% of one core)\n", cpu, 100 * cpu / span
    printf "wake-ups            %.1f /s in all\n", (watch + others) / span
    printf "  channel watch     %.1f /s (main thread)\n", watch / span
    printf "  other threads     %.2f /s (%d threads)\n", others / span, count
    printf "peak memory         %s\n", hwm
  }' <(echo "$before") <(echo "$after")
