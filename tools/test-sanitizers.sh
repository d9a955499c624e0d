#!/usr/bin/env bash
# The second test stage: the unit tests once more, built with AddressSanitizer and
# UndefinedBehaviorSanitizer (every GoogleTest program, build-asan) and with ThreadSanitizer
# (the agent runtime, the service host, the platform layer and the base Context, build-tsan).
# These builds carry only the GoogleTest programs and what they run, never the end-to-end
# variants. Run after tools/test.sh, as .ci/run does; the last CTest summary closes the output.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
export PATH="$HOME/.dotnet/tools:$PATH"
export NO_COLOR=1
jobs=$(nproc)

ASAN_BUILD_DIR=${ASAN_BUILD_DIR:-build-asan}
TSAN_BUILD_DIR=${TSAN_BUILD_DIR:-build-tsan}

sanitized_unit_tests() {
  local dir=$1 sanitize=$2
  # GCC 12 warns falsely inside libstdc++ (maybe-uninitialized in <regex>) once the sanitizers
  # instrument it; the plain and clang builds keep warnings as errors. -O1 with line tables
  # only: the reports still name file and line, and an instrumented file compiles in half the
  # time it takes at -O2 with full debug information, which is what keeps this stage within
  # the CI limit on a two-processor machine.
  local flags="-O1 -g1 -DNDEBUG"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DNORBANTIS_SANITIZE=$sanitize" \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$flags" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$flags" \
    -DNORBANTIS_WERROR=OFF >/dev/null
  cmake --build "$dir" --parallel "$jobs" --target nb-unit-tests
  ctest --test-dir "$dir" --output-on-failure --parallel "$jobs" --timeout 1800
}

echo "== unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
UBSAN_OPTIONS=print_stacktrace=1 sanitized_unit_tests "$ASAN_BUILD_DIR" address,undefined

echo "== tests of the agent runtime, the service host and the platform layer under ThreadSanitizer"
sanitized_unit_tests "$TSAN_BUILD_DIR" thread
