#!/usr/bin/env bash
# Runs the station setups under wine (tests/wine/station-setup.Tests.ps1): the Windows setup
# program, built for the development fleet server on loopback, sets up fresh wine prefixes as
# stations. tools/test-windows.sh runs it after the Windows layer's tests; on its own it needs
# what that script builds (the Windows tree, the host tree's development fleet server) and the
# wine 10 chroot of tools/install-windows-deps.sh, plus pwsh and Pester (tools/install-deps.sh).
#
#   tools/test-wine-stations.sh                                # every scenario
#   NB_WINE_KEEP_STATIONS=1 tools/test-wine-stations.sh '*clean*'  # one, keeping its prefix
#
# The argument is a pattern for the scenarios' full names (Pester's -FullName). A kept station
# lies in the chroot's /tmp, named in the output; wine's prefix is its wineprefix folder.
#
# Settings: NB_WIN_BUILD (default build-win), NB_HOST_BUILD (default build), NB_WINE10_ROOT
# (default /var/cache/norbantis-wine10).
set -euo pipefail

# shellcheck source=tools/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build=${NB_WIN_BUILD:-$nb_repo/build-win}
host_build=${NB_HOST_BUILD:-$nb_repo/build}
export NB_WINE10_ROOT=${NB_WINE10_ROOT:-/var/cache/norbantis-wine10}

port=$(sed -n 's/^NORBANTIS_WINE_E2E_PORT:STRING=//p' "$build/CMakeCache.txt")
export NORBANTIS_E2E_BUILD=$build/variants/wine-station
export NORBANTIS_E2E_PORT=${port:-47463}
export NORBANTIS_E2E_DEVFLEET=$host_build/tools/devfleet/norbantis-devfleet
export NB_WINE_E2E_BUILD=$build/variants/wine-station
export NB_WINE_STANDINS=$build/tests/wine/standins
export NB_WINE_DEVTRUST=$build/devtrust

filter=()
if [[ $# -gt 0 ]]; then filter=(-FullName "$1"); fi
exec pwsh -NoProfile -NonInteractive -File "$nb_repo/tests/pester/run.ps1" -Path "$nb_repo/tests/wine/station-setup.Tests.ps1" "${filter[@]}"
