#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test, then prints where the
# time went (a table of the stages) and the total of all test runners:
#
#   tools/test.sh                          every part
#   tools/test.sh host sanitizers windows  or only the parts named
#
# host        the host build, its unit tests, the Pester suites of the scripts and the station
#             simulator, and the end-to-end station setups (CTest)
# sanitizers  the unit tests under AddressSanitizer and UndefinedBehaviorSanitizer, and the
#             fuzz targets replaying their corpora, from one clang build; the threaded parts'
#             tests under ThreadSanitizer (tools/test-sanitizers.sh)
# windows     the Windows programs cross-built, the Windows layer's tests, the programs'
#             checks and whole station setups under wine (tools/test-windows.sh)
#
# The host build runs first, alone. Then the host tests run while the other parts' builds
# run beside them at the lowest priority: the end-to-end scenarios and the Pester suites spend
# much of their time waiting for the programs they drive, and the builds take what the tests
# leave, not what they need. Each part's tests start once its build is done. A failing test
# stage does not stop the others; a failing build skips its part's tests. Every build
# compiles through ccache, whose folder lies outside the clone (tools/lib.sh).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
cd "$nb_repo"

# The builds beside the tests, in the background (see below): one part's build after the
# other, each leaving its exit code in $beside/<part>.rc and its output in $beside/<part>.log.
if [[ ${1:-} == --builds-beside ]]; then
  beside=$2
  shift 2
  export NB_STAGE_SUFFIX=" (beside the host tests)"
  for part in "$@"; do
    rc=0
    case $part in
      sanitizers) nice -n 19 tools/test-sanitizers.sh build >"$beside/$part.log" 2>&1 || rc=$? ;;
      windows) nice -n 19 tools/test-windows.sh build >"$beside/$part.log" 2>&1 || rc=$? ;;
    esac
    echo "$rc" >"$beside/$part.rc"
  done
  exit 0
fi

parts=("$@")
((${#parts[@]})) || parts=(host sanitizers windows)
want() { [[ " ${parts[*]} " == *" $1 "* ]]; }
for part in "${parts[@]}"; do
  case $part in
    host | sanitizers | windows) ;;
    *) echo "test.sh: unknown part '$part' (host, sanitizers, windows)" >&2; exit 2 ;;
  esac
done

BUILD_DIR=${BUILD_DIR:-build}
beside=$(mktemp -d /tmp/norbantis-beside.XXXXXX)
beside_pid=
outermost=0
nb_run_begin && outermost=1
finish() {
  if [[ -n $beside_pid ]]; then kill -- -"$beside_pid" 2>/dev/null || true; fi
  rm -rf "$beside"
  if ((outermost)); then nb_stage_table; fi
}
trap finish EXIT

# Waits for a part's build beside the tests and shows its output; fails when it failed.
await_build() {
  local part=$1
  while [[ ! -f $beside/$part.rc ]]; do
    if ! kill -0 "$beside_pid" 2>/dev/null && [[ ! -f $beside/$part.rc ]]; then
      echo "test.sh: the builds beside the tests ended before the $part build" >&2
      return 1
    fi
    sleep 2
  done
  echo "== the $part build (beside the host tests)"
  cat "$beside/$part.log"
  return "$(cat "$beside/$part.rc")"
}

host_build() {
  cmake --preset host -B "$BUILD_DIR" "${nb_cache_args[@]}" >/dev/null &&
    cmake --build "$BUILD_DIR" --parallel "$nb_jobs"
}

status=0
nb_stage "install (Debian packages, PowerShell, Pester)" tools/install-deps.sh
# The Windows part needs the host build's development fleet server, the host tests its programs.
if want host || want windows; then
  nb_stage "host build" host_build
fi

later=()
for part in sanitizers windows; do want "$part" && later+=("$part"); done
if ((${#later[@]})); then
  if want host; then
    setsid "$nb_repo/tools/test.sh" --builds-beside "$beside" "${later[@]}" </dev/null &
    beside_pid=$!
  fi
fi

# The end-to-end lanes and the Pester suites ask for two and four processors each but spend
# most of their time waiting for the programs they drive: on a small machine CTest gets four
# slots, so that the lanes run side by side there too.
test_slots=$((nb_jobs < 4 ? 4 : nb_jobs))
if want host; then
  nb_stage "host tests (unit, Pester, end to end)" \
    nb_ctest "host tests" --test-dir "$BUILD_DIR" --output-on-failure --parallel "$test_slots" --timeout 1800 || status=1
fi
for part in "${later[@]}"; do
  if [[ -n $beside_pid ]]; then
    await_build "$part" || { status=1; continue; }
    "tools/test-$part.sh" test || status=1
  else
    "tools/test-$part.sh" || status=1
  fi
done
exit "$status"
