#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the unit tests, the Pester
# suites of the scripts and the station simulator, and the end-to-end station setups. The fuzz
# targets are built with clang and replay their corpora first, so that CTest's summary closes
# the output.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
export PATH="$HOME/.dotnet/tools:$PATH"
# pwsh writes plain error text, as Windows PowerShell does, when nothing asks for colour.
export NO_COLOR=1
jobs=$(nproc)

BUILD_DIR=${BUILD_DIR:-build}
FUZZ_BUILD_DIR=${FUZZ_BUILD_DIR:-build-fuzz}

echo "== fuzz targets (clang, libFuzzer): build them and replay every corpus"
cmake -S . -B "$FUZZ_BUILD_DIR" -G Ninja -DNORBANTIS_FUZZ=ON -DNORBANTIS_BUILD_TESTS=OFF \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang >/dev/null
cmake --build "$FUZZ_BUILD_DIR" --parallel "$jobs" --target nb_fuzz_all
for corpus in fuzz/corpus/*/; do
  name=$(basename "$corpus")
  target="$FUZZ_BUILD_DIR/fuzz/nb_fuzz_$name"
  if [[ ! -x $target ]]; then
    echo "fuzz corpus $corpus has no target nb_fuzz_$name" >&2
    exit 1
  fi
  echo "-- nb_fuzz_$name"
  "$target" -runs=0 "$corpus" 2>&1 | tail -n 2
done

echo "== build"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD_DIR" --parallel "$jobs"

echo "== tests"
ctest --test-dir "$BUILD_DIR" --output-on-failure --parallel "$jobs" --timeout 1800
