#!/usr/bin/env bash
# The sanitizer stage: the unit tests once more, built with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer (every GoogleTest program, build-asan), whose build also makes
# the libFuzzer targets that replay their corpora; then the tests of the agent runtime, the
# service host, the platform layer and the base Context under ThreadSanitizer (build-tsan).
# These builds carry only the GoogleTest programs, the fuzz targets and what they run, never
# the end-to-end variants. tools/test.sh runs it after the host part.
#
#   tools/test-sanitizers.sh [build|test]   both builds, or both test runs, or (default) all
set -euo pipefail
. "$(dirname "$0")/lib.sh"
cd "$nb_repo"
if nb_run_begin; then trap nb_stage_table EXIT; fi
[[ ${1:-} == test ]] || tools/install-deps.sh >/dev/null

ASAN_BUILD_DIR=${ASAN_BUILD_DIR:-build-asan}
TSAN_BUILD_DIR=${TSAN_BUILD_DIR:-build-tsan}

# The builds' settings are the presets asan and tsan (CMakePresets.json): -O1 with line
# tables only, since an instrumented file compiles in half the time it takes at -O2 with full
# debug information and the reports still name file and line.
sanitized_build() {
  local dir=$1 preset=$2
  cmake --preset "$preset" -B "$dir" "${nb_cache_args[@]}" >/dev/null &&
    cmake --build "$dir" --parallel "$nb_jobs" --target nb-unit-tests &&
    if [[ $preset == asan ]]; then cmake --build "$dir" --parallel "$nb_jobs" --target nb_fuzz_all; fi
}

# Each corpus replayed once through its target: every seed must pass the sanitizers.
fuzz_replay() {
  local corpus name target passed=0 failed=0
  for corpus in fuzz/corpus/*/; do
    name=$(basename "$corpus")
    target="$ASAN_BUILD_DIR/fuzz/nb_fuzz_$name"
    echo "-- nb_fuzz_$name"
    if [[ ! -x $target ]]; then
      echo "fuzz corpus $corpus has no target nb_fuzz_$name" >&2
      failed=$((failed + 1))
    elif "$target" -runs=0 "$corpus" >"$ASAN_BUILD_DIR/fuzz-$name.log" 2>&1; then
      tail -n 2 "$ASAN_BUILD_DIR/fuzz-$name.log"
      passed=$((passed + 1))
    else
      cat "$ASAN_BUILD_DIR/fuzz-$name.log"
      failed=$((failed + 1))
    fi
  done
  echo "fuzz: $passed corpora replayed, $failed failed"
  nb_count "fuzz corpora" "$passed" "$failed"
  ((failed == 0))
}

what=${1:-all}
case $what in
  build | test | all) ;;
  *) echo "test-sanitizers.sh: build, test or nothing, not '$what'" >&2; exit 2 ;;
esac
export UBSAN_OPTIONS=print_stacktrace=1
status=0
if [[ $what != test ]]; then
  nb_stage "ASan+UBSan build (clang; unit tests and fuzz targets)" \
    sanitized_build "$ASAN_BUILD_DIR" asan
  nb_stage "TSan build (the threaded parts' tests)" sanitized_build "$TSAN_BUILD_DIR" tsan
fi
if [[ $what != build ]]; then
  nb_stage "fuzz targets replaying their corpora" fuzz_replay || status=1
  nb_stage "unit tests under ASan+UBSan" nb_ctest "unit tests under ASan+UBSan" \
    --test-dir "$ASAN_BUILD_DIR" --output-on-failure --parallel "$nb_jobs" --timeout 1800 || status=1
  nb_stage "tests under TSan" nb_ctest "tests under TSan" \
    --test-dir "$TSAN_BUILD_DIR" --output-on-failure --parallel "$nb_jobs" --timeout 1800 || status=1
fi
exit "$status"
