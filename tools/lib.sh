# Shared by the tools/*.sh scripts (sourced, never run): the repository root, the compiler
# cache every build uses, and the stage timer behind the table that closes a test run.

nb_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export PATH="$HOME/.dotnet/tools:$PATH"
# pwsh writes plain error text, as Windows PowerShell does, when nothing asks for colour.
export NO_COLOR=1

# The compiler cache lives outside the clone, so that a fresh clone (the CI run right after a
# developer's builds, or the next checkout) starts from what earlier builds compiled. Paths
# below the clone are hashed relative to it and the working folder is left out, so a clone in
# another folder hits the same entries. The precompiled header of the tests needs the two
# pch/time sloppinesses. ccache's own guard against a header that changes while a file
# compiles (the include_file_* checks) stays on: without it an edit during a build can leave
# an entry that pairs the new header's digest with code compiled from the old one.
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/norbantis-ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$nb_repo}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-12G}
# The arguments every configure of this project's builds takes to compile through the cache.
nb_cache_args=()
if command -v ccache >/dev/null 2>&1; then
  mkdir -p "$CCACHE_DIR"
  nb_cache_args=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

nb_jobs=${NB_JOBS:-$(nproc)}

# The folder of the cross-built Windows libraries (tools/install-windows-deps.sh): NB_WINDEPS
# when set, else a folder outside the clone named by what goes into them (the recipe, the
# cross compiler and the Debian versions of the sources), so that a fresh clone reuses them
# and a new version of any of them is built anew. Call it after the cross compiler is
# installed.
nb_windeps_root=${NB_WINDEPS_ROOT:-/var/cache/norbantis-windeps}
nb_windeps_dir() {
  if [[ -n ${NB_WINDEPS:-} ]]; then
    echo "$NB_WINDEPS"
    return
  fi
  local key
  key=$(
    sha256sum "$nb_repo/tools/install-windows-deps.sh" | cut -d' ' -f1
    (x86_64-w64-mingw32-g++-posix --version 2>/dev/null || echo none) | head -n 1
    dpkg-query -W -f='${Package} ${Version}\n' mingw-w64-x86-64-dev libz-mingw-w64-dev googletest 2>/dev/null || true
    for p in libsodium-dev libsqlite3-dev libzip-dev libzstd-dev; do
      echo "$p $(apt-cache policy "$p" 2>/dev/null | sed -n 's/^ *Candidate: //p')"
    done
  )
  echo "$nb_windeps_root/$(sha256sum <<<"$key" | cut -c1-16)"
}

# Stage timing. A run that wants the table sets NB_STAGE_LOG to a file; every stage of every
# script it calls appends "seconds<TAB>name" there. Test counts go to the same file as
# "#tests<TAB>passed<TAB>failed<TAB>name".
#   nb_stage NAME COMMAND...   runs COMMAND and records its wall time, whatever its exit code
nb_stage() {
  local name=$1 start rc=0
  shift
  start=$(date +%s)
  echo "== $name"
  "$@" || rc=$?
  nb_stage_record "$name$([[ $rc -eq 0 ]] || echo " (failed, exit $rc)")" "$start"
  return "$rc"
}

# nb_stage_record NAME START: records a stage that began at START (date +%s) and ends now, for
# a stage that is not one command.
nb_stage_record() {
  if [[ -n ${NB_STAGE_LOG:-} ]]; then
    printf '%s\t%s%s\n' "$(($(date +%s) - $2))" "$1" "${NB_STAGE_SUFFIX:-}" >>"$NB_STAGE_LOG"
  fi
  return 0
}

# nb_count NAME PASSED FAILED: adds a test runner's counts to the run's totals.
nb_count() {
  [[ -n ${NB_STAGE_LOG:-} ]] && printf '#tests\t%s\t%s\t%s\n' "$2" "$3" "$1" >>"$NB_STAGE_LOG"
  return 0
}

# nb_ctest NAME CTEST-ARGS...: runs CTest, shows its output, and counts its summary.
nb_ctest() {
  local name=$1 out rc=0
  shift
  out=$(mktemp)
  ctest "$@" 2>&1 | tee "$out" || rc=${PIPESTATUS[0]}
  local line total failed
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$out" | tail -n 1 || true)
  if [[ -n $line ]]; then
    failed=$(sed -E 's/.* ([0-9]+) tests? failed out of.*/\1/' <<<"$line")
    total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
    nb_count "$name" "$((total - failed))" "$failed"
  else
    nb_count "$name" 0 1  # ended before its summary
  fi
  rm -f "$out"
  return "$rc"
}

# Prints the compiler cache's hit and miss counters (they only grow), so a run can report its own.
nb_cache_counts() {
  ccache --print-stats 2>/dev/null |
    awk -F'\t' '$1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { h += $2 } $1 == "cache_miss" { m = $2 }
      END { printf "%d %d\n", h, m }'
}

# nb_run_begin: starts the run's stage log (once, in the outermost script).
nb_run_begin() {
  if [[ -z ${NB_STAGE_LOG:-} ]]; then
    export NB_STAGE_LOG
    NB_STAGE_LOG=$(mktemp /tmp/norbantis-stages.XXXXXX)
    export NB_RUN_START
    NB_RUN_START=$(date +%s)
    command -v ccache >/dev/null 2>&1 && nb_cache_counts >"$NB_STAGE_LOG.cache"
    return 0
  fi
  return 1
}

# nb_stage_table: the wall time of each stage and the totals, as the last lines of a run; the
# final line is the plain "N passed, N failed" of all test runners together.
nb_stage_table() {
  [[ -n ${NB_STAGE_LOG:-} && -f $NB_STAGE_LOG ]] || return 0
  local passed=0 failed=0 total=0 secs name p f
  echo
  echo "== where the time went"
  printf '%8s  %s\n' "seconds" "stage"
  while IFS=$'\t' read -r secs name p f; do
    if [[ $secs == "#tests" ]]; then
      passed=$((passed + name)); failed=$((failed + p))
      continue
    fi
    printf '%8s  %s\n' "$secs" "$name"
  done <"$NB_STAGE_LOG"
  total=$(($(date +%s) - ${NB_RUN_START:-$(date +%s)}))
  printf '%8s  %s\n' "$total" "whole run (wall, on $(nproc) processors)"
  if [[ -f $NB_STAGE_LOG.cache ]]; then
    local before after
    read -r -a before <"$NB_STAGE_LOG.cache"
    read -r -a after <<<"$(nb_cache_counts)"
    echo "compiler cache ($CCACHE_DIR): $((after[0] - before[0])) hits, $((after[1] - before[1])) misses in this run"
  fi
  echo "total: $passed passed, $failed failed"
}
