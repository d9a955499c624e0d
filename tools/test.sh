#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test (unit, Pester, end to end).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
export PATH="$HOME/.dotnet/tools:$PATH"
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD_DIR" --parallel "$(nproc)"
ctest --test-dir "$BUILD_DIR" --output-on-failure --parallel "$(nproc)" --timeout 1500
