#!/usr/bin/env bash
# Cross-builds the Windows tree (the six programs, the setup carrying the others) and runs the
# Windows layer's tests and the programs' checks under wine, headless:
#
#   tools/test-windows.sh
#
# Needs what tools/install-windows-deps.sh installs and builds (it is run first; it skips
# what is already there). Debian 12's wine 8 answers CNG ECDH secret agreement with a stub,
# so the tests that agree on a key run under wine 10 in the Debian 13 chroot when wine 8
# cannot do them; they are never skipped.
#
# The HTTPS tests talk to the development fleet server, a host program: it is built in the
# host tree, started on a free loopback port for the run and stopped however the run ends.
#
# Settings: NB_WINDEPS (the libraries' folder, default: see tools/install-windows-deps.sh), NB_WIN_BUILD (default
# build-win), NB_HOST_BUILD (the host tree, default build), NB_WINE10_ROOT (default
# /var/cache/norbantis-wine10).
set -euo pipefail

# shellcheck source=tools/fleet.sh
. "$(dirname "${BASH_SOURCE[0]}")/fleet.sh"
build=${NB_WIN_BUILD:-$nb_repo/build-win}
host_build=${NB_HOST_BUILD:-$nb_repo/build}
wine10_root=${NB_WINE10_ROOT:-/var/cache/norbantis-wine10}
export NB_WINE10_ROOT=$wine10_root
outermost=0
nb_run_begin && outermost=1
if ((outermost)); then trap nb_stage_table EXIT; fi
what=${1:-all}
case $what in
  build | test | all) ;;
  *) echo "test-windows.sh: build, test or nothing, not '$what'" >&2; exit 2 ;;
esac

# The tests that need CNG ECDH secret agreement.
ecdh_filter='P256.GeneratedKeysAgreeBothWays:CngEcdh.*:DecryptEnvelope.*'

windows_deps() {
  local out rc=0
  out=$(mktemp)
  "$nb_repo/tools/install-windows-deps.sh" ${NB_WINDEPS:+"$NB_WINDEPS"} >"$out" || rc=$?
  deps=$(tail -n 1 "$out")
  rm -f "$out"
  return "$rc"
}

windows_build() {
  echo "test-windows: building the Windows tree in $build"
  mkdir -p "$build"
  # The configuration that ships: what runs under wine here is what a station receives.
  cmake -S "$nb_repo" --preset win -B "$build" "${nb_cache_args[@]}" -DNB_WINDEPS="$deps" >"$build/configure.log" 2>&1 ||
    { cat "$build/configure.log" >&2; return 1; }
  cmake --build "$build" --parallel "$nb_jobs" || return 1
  if [[ ! -f $host_build/CMakeCache.txt ]]; then
    cmake -S "$nb_repo" --preset host -B "$host_build" "${nb_cache_args[@]}" >"$build/host-configure.log" 2>&1 || { cat "$build/host-configure.log" >&2; return 1; }
  fi
  cmake --build "$host_build" --target norbantis-devfleet --parallel "$nb_jobs"
}
if [[ $what != test ]]; then
  nb_stage "Windows libraries and wine (install; cross-build what is not cached)" windows_deps
  nb_stage "Windows build (cross; the six programs and the layer's tests)" windows_build
fi
[[ $what != build ]] || exit 0
stage_start=$(date +%s)
test_exe=$build/internal/platform/nb_platform_win32_test.exe

# A fresh prefix every run, so that nothing a former run left in wine's registry or
# certificate stores counts.
export WINEDEBUG=-all WINEARCH=win64 WINEPREFIX=$build/wineprefix
# No Gecko or Mono installer prompts on a machine without a display.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
rm -rf "$WINEPREFIX"
t0=$(date +%s)
wineboot -i >/dev/null 2>&1
wineserver -w
# Wine's null display driver: windows, focus and keyboard input work without a display, so
# the desktop tests run headless.
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
wineserver -w
echo "test-windows: wine $(wine --version) prefix ready in $(( $(date +%s) - t0 )) s"
# One wine server for the whole run: left to itself it exits a few seconds after each program,
# and a program started while it is on its way out can fail before it runs. Its streams go
# nowhere, so it holds none of this script's.
wineserver -p </dev/null >/dev/null 2>&1

# The fleet server gets a CA and a certificate for localhost made for this run. wine 8 does
# not match an IP address against a certificate's addresses, so the tests use the name.
stop_all() {
  nb_fleet_stop
  wineserver -k 2>/dev/null || true
}
trap stop_all EXIT
nb_fleet_start "$host_build/tools/devfleet/norbantis-devfleet" "$build/devfleet" 0
export NB_TEST_FLEET_URL=$nb_fleet_url
# Drive Z: is the host's root in every wine prefix, so the path needs no wine program to
# translate it.
export NB_TEST_FLEET_CA="Z:${nb_fleet_ca//\//\\}"
echo "test-windows: development fleet server on $NB_TEST_FLEET_URL"

passed=0
failed=0
# Runs the test program with the given wine command and filter, prints its output and adds
# its GoogleTest counts to the totals. Returns the program's exit code.
run_tests() {
  local log=$1 filter=$2
  shift 2
  local rc=0
  "$@" "--gtest_filter=$filter" >"$log" 2>&1 || rc=$?
  cat "$log"
  local p f
  p=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\..*/\1/p' "$log" | tail -n1)
  f=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) tests\{0,1\}, listed below:.*/\1/p' "$log" | tail -n1)
  passed=$((passed + ${p:-0}))
  failed=$((failed + ${f:-0}))
  if [[ $rc -ne 0 && -z $f ]]; then
    failed=$((failed + 1))  # the program died before its summary
    echo "test-windows: the test program exited with $rc before its summary" >&2
  fi
  return "$rc"
}

# Runs a Pester suite (a command that ends in tests/pester/run.ps1's summary), prints its output
# and adds its counts to the totals. Returns the suite's exit code.
run_pester() {
  local log=$1 rc=0
  shift
  if [[ $1 == *.ps1 ]]; then set -- pwsh -NoProfile -NonInteractive -File "$@"; fi
  "$@" >"$log" 2>&1 || rc=$?
  cat "$log"
  local summary
  summary=$(sed -n 's/^Pester: \([0-9]*\) passed, \([0-9]*\) failed.*/\1 \2/p' "$log" | tail -n1)
  if [[ -n $summary ]]; then
    passed=$((passed + ${summary% *}))
    failed=$((failed + ${summary#* }))
  fi
  if [[ $rc -ne 0 && ( -z $summary || ${summary#* } -eq 0 ) ]]; then
    failed=$((failed + 1))  # ended before its summary
    echo "test-windows: $* exited with $rc before its summary" >&2
  fi
  return "$rc"
}

status=0
# The host tree's checks of the Windows configuration (tests/configure): tools/test.sh runs
# them too, but skips them on a machine that had no cross compiler yet.
rc=0
ctest --test-dir "$host_build" -R '^configure\.' --output-on-failure >"$build/configure-tests.log" 2>&1 || rc=$?
cat "$build/configure-tests.log"
configure_total=$(sed -n 's/.* tests failed out of \([0-9]*\)$/\1/p' "$build/configure-tests.log" | tail -n1)
configure_failed=$(sed -n 's/.*, \([0-9]*\) tests failed out of .*/\1/p' "$build/configure-tests.log" | tail -n1)
if [[ $rc -ne 0 || -z $configure_total || $configure_total -eq 0 ]]; then
  status=1
  configure_failed=${configure_failed:-0}
  passed=$((passed + ${configure_total:-0} - configure_failed))
  failed=$((failed + (configure_failed > 0 ? configure_failed : 1)))
else
  passed=$((passed + configure_total))
fi
echo "test-windows: the Windows layer under wine $(wine --version)"
run_tests "$build/win32-tests.log" "-$ecdh_filter:WinHttpFleet.*" wine "$test_exe" || status=1
# wine reads the machine's Root store once per process: the test that trusts the fleet's CA
# gets a process of its own, after the one that is refused without it.
for fleet_test in WinHttpFleet.RefusedWithoutItsCa WinHttpFleet.TrustedWithItsCaInTheRootStore; do
  run_tests "$build/win32-fleet.log" "$fleet_test" wine "$test_exe" || status=1
done

# wine10_prefix NAME FILE...: a fresh wine 10 prefix in the chroot's /tmp/NAME.PID (runs of
# other trees may share the chroot) with FILEs copied beside it; sets inside (that folder, as
# the chroot sees it) and in_chroot (the command line that runs a command there). Each command
# gets its own mount namespace with /proc and /dev in the chroot, so the mounts end with it and
# never touch another run that shares the chroot. wine10_prefix_end removes it.
wine10_prefix() {
  inside=/tmp/$1.$$
  shift
  rm -rf "${wine10_root:?}$inside"
  mkdir -p "$wine10_root$inside"
  cp "$@" "$wine10_root$inside/"
  in_chroot=(unshare --mount --propagation private sh -c \
    'mount -t proc proc "$0/proc" && mount --bind /dev "$0/dev" && mount --bind /dev/pts "$0/dev/pts" && exec chroot "$0" "$@"' \
    "$wine10_root" env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/root WINEDEBUG=-all WINEARCH=win64
    "WINEDLLOVERRIDES=mscoree,mshtml=" WINEPREFIX=$inside/wineprefix)
  "${in_chroot[@]}" sh -c 'wineboot -i >/dev/null 2>&1; wineserver -w'
}
wine10_prefix_end() {
  "${in_chroot[@]}" wineserver -w 2>/dev/null || true
  rm -rf "${wine10_root:?}$inside"
}

# ECDH: under wine 8 when it can, else under wine 10. The probe is the known-answer test,
# which reports the platform's status code where the envelope tests would only stop.
if wine "$test_exe" "--gtest_filter=CngEcdh.*" >"$build/win32-ecdh-wine8.log" 2>&1; then
  echo "test-windows: ECDH under wine $(wine --version)"
  run_tests "$build/win32-ecdh.log" "$ecdh_filter" wine "$test_exe" || status=1
else
  echo "test-windows: wine $(wine --version) cannot agree on ECDH secrets through CNG (see $build/win32-ecdh-wine8.log); running those tests under wine 10 in $wine10_root"
  if [[ ! -f $wine10_root/.norbantis-wine10-ready ]]; then
    echo "test-windows: no wine 10 in $wine10_root: the ECDH tests cannot run" >&2
    failed=$((failed + 1))
    status=1
  else
    wine10_prefix norbantis-win32-test "$test_exe"
    echo "test-windows: ECDH under wine $("${in_chroot[@]}" wine --version)"
    run_tests "$build/win32-ecdh.log" "$ecdh_filter" "${in_chroot[@]}" wine "$inside/nb_platform_win32_test.exe" ||
      status=1
    wine10_prefix_end
  fi
fi

# The Smaart API guard's decision, and who owns a listener: wine 8's listener tables name no
# owner (those tests skip there), wine 10's do, so they run once more under wine 10.
smaartapi_exe=$build/internal/smaartapi/nb_smaartapi_test.exe
run_tests "$build/smaartapi-tests.log" "*" wine "$smaartapi_exe" || status=1
if [[ -f $wine10_root/.norbantis-wine10-ready ]]; then
  wine10_prefix norbantis-win32-owners "$test_exe" "$(dirname "$test_exe")/nb_win32_platform_child.exe"
  run_tests "$build/win32-owners.log" '*SessionAndAccount*:DesktopWin32.TheConsoleSessionIsTheSignedInUsers' \
    "${in_chroot[@]}" wine "$inside/nb_platform_win32_test.exe" || status=1
  wine10_prefix_end
fi

# The programs themselves, in the fresh prefix: what a station sees of them before any
# set-up (tests/wine/windows-programs.Tests.ps1).
echo "test-windows: the programs in a fresh prefix"
NB_WIN_BUILD=$build run_pester "$build/program-checks.log" "$nb_repo/tests/pester/run.ps1" \
  -Path "$nb_repo/tests/wine/windows-programs.Tests.ps1" || status=1
wineserver -k 2>/dev/null || true
nb_fleet_stop

# The Windows programs end to end: whole station setups under wine 10, against the development
# fleet server on the port that the wine-station build's origin names (tools/test-wine-stations.sh
# runs one scenario and keeps its prefix for a look).
nb_stage_record "Windows layer tests and program checks under wine" "$stage_start"
stage_start=$(date +%s)
echo "test-windows: station setups under wine 10"
if [[ ! -f $wine10_root/.norbantis-wine10-ready ]]; then
  echo "test-windows: no wine 10 in $wine10_root: the station setups cannot run" >&2
  failed=$((failed + 1))
  status=1
else
  NB_WIN_BUILD=$build NB_HOST_BUILD=$host_build run_pester "$build/wine-station.log" "$nb_repo/tools/test-wine-stations.sh" || status=1
fi
nb_stage_record "station setups under wine 10" "$stage_start"

echo "test-windows: $passed passed, $failed failed"
nb_count "Windows tests under wine" "$passed" "$failed"
exit "$status"
