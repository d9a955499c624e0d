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
# set-up. Each check is counted; a failing one names what differed.
checks_passed=0
checks_failed=0
check() {
  local name=$1 problem=$2
  if [[ -z $problem ]]; then
    echo "test-windows: ok $name"
    checks_passed=$((checks_passed + 1))
  else
    echo "test-windows: FAILED $name: $problem" >&2
    checks_failed=$((checks_failed + 1))
    status=1
  fi
}
program_exe() { echo "$build/cmd/$1/$1.exe"; }
programs=(norbantis-agent norbantis-updater norbantis-support norbantis-session norbantis-smaart-capture)
objdump=x86_64-w64-mingw32-objdump
windres=x86_64-w64-mingw32-windres
out=$build/program-checks
rm -rf "$out"
mkdir -p "$out"

# -version: one line on standard output, exactly as the Linux programs print it, nothing on
# standard error; all five from the same build print the same line.
version_re='^\{"version":"[^"]+","repositoryCommit":"[^"]+","buildHash":"[0-9a-f]{64}","buildTime":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z","updateChannel":"[^"]+"\}$'
first_line=""
for program in "${programs[@]}"; do
  rc=0
  wine "$(program_exe "$program")" -version >"$out/$program.version" 2>"$out/$program.version.err" || rc=$?
  problem=""
  if [[ $rc -ne 0 ]]; then
    problem="exit code $rc"
  elif [[ -s $out/$program.version.err ]]; then
    problem="wrote to standard error: $(head -c 200 "$out/$program.version.err")"
  elif [[ $(wc -l <"$out/$program.version") -ne 1 || $(tail -c 1 "$out/$program.version" | od -An -c | tr -d ' ') != '\n' ]]; then
    problem="not exactly one line ending in a line feed: $(head -c 300 "$out/$program.version" | od -An -c | head -n 3)"
  elif ! grep -Eq "$version_re" "$out/$program.version"; then
    problem="not the build information line: $(head -c 300 "$out/$program.version")"
  elif [[ -n $first_line && $(cat "$out/$program.version") != "$first_line" ]]; then
    problem="differs from norbantis-agent's: $(cat "$out/$program.version")"
  fi
  [[ -z $first_line && -z $problem ]] && first_line=$(cat "$out/$program.version")
  check "$program -version" "$problem"
done

# The agent's usage for an option it does not know, and the coded failure line of a run
# without configuration: the same lines and exit codes as on Linux.
agent=$(program_exe norbantis-agent)
rc=0
env -u NORBANTIS_AGENT_CONFIG wine "$agent" -no-such-option >"$out/usage.out" 2>"$out/usage.err" || rc=$?
problem=""
if [[ $rc -ne 2 ]]; then
  problem="exit code $rc, not 2"
elif [[ -s $out/usage.out ]]; then
  problem="wrote to standard output: $(head -c 200 "$out/usage.out")"
elif [[ $(sed -n 1,2p "$out/usage.err") != $'flag provided but not defined: -no-such-option\nUsage of norbantis-agent:' ]] ||
  ! grep -qxF -- '  -version' "$out/usage.err" ||
  ! grep -qxF -- $'    \tprint build metadata as one JSON line and exit' "$out/usage.err" ||
  grep -q $'\r' "$out/usage.err"; then
  problem="not the usage text: $(head -c 400 "$out/usage.err")"
fi
check "norbantis-agent usage" "$problem"

rc=0
env -u NORBANTIS_AGENT_CONFIG wine "$agent" >"$out/failure.out" 2>"$out/failure.err" || rc=$?
expected='norbantis-agent: NB-AGT-CFG-001 config path is required via -config or NORBANTIS_AGENT_CONFIG'
problem=""
if [[ $rc -ne 1 ]]; then
  problem="exit code $rc, not 1"
elif [[ $(cat "$out/failure.err") != "$expected" || -s $out/failure.out ]]; then
  problem="not the failure line: $(head -c 400 "$out/failure.err")"
fi
check "norbantis-agent failure line" "$problem"

# Every program, the setup included: it imports only DLLs that Windows itself provides (none
# of the compiler's runtime or of the libraries, which are linked in), and carries the build
# information and its manifest as resources. The loader resolves the regular imports before
# any of the program's code runs, looking in the program's folder first for every DLL but the
# KnownDLLs, which it always takes from the system folder: every other system DLL must be
# delay-loaded (cmake/WindowsDelayLoad.cmake). GNU ld fills in no delay import directory, so
# the delay imports are read from the delay-import descriptors in the program's symbols.
known_dlls=" advapi32.dll comdlg32.dll gdi32.dll imm32.dll kernel32.dll msvcrt.dll ole32.dll oleaut32.dll \
psapi.dll rpcrt4.dll sechost.dll setupapi.dll shcore.dll shell32.dll shlwapi.dll user32.dll ws2_32.dll "
system32=$WINEPREFIX/drive_c/windows/system32
for program in "${programs[@]}" norbantis-setup; do
  exe=$(program_exe "$program")
  problem=""
  imports=$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
  delayed=$(x86_64-w64-mingw32-nm "$exe.debug" | sed -n 's/.* __DELAY_IMPORT_DESCRIPTOR_lib\(.*\)_delay_a$/\1.dll/p' | sort -u)
  for dll in $imports; do
    [[ $known_dlls == *" $dll "* ]] || problem+="imports $dll, which is not a KnownDLL, at load time; "
  done
  for dll in $imports $delayed; do
    [[ -f $system32/$dll ]] || problem+="imports $dll, which is not a system DLL; "
  done
  [[ -n $imports ]] || problem="no imports found"
  check "$program imports only KnownDLLs at load time ($(echo $imports | tr ' ' ',')), delay-loads the other system DLLs ($(echo $delayed | tr ' ' ','))" "$problem"

  problem=""
  "$windres" -J coff -O rc -i "$exe" >"$out/$program.rc" 2>&1 || problem="no resources: $(head -c 200 "$out/$program.rc")"
  version=$(sed -n 's/^{"version":"\([^"]*\)".*/\1/p' <<<"$first_line")
  if [[ -z $problem ]]; then
    for want in "VALUE \"ProductVersion\", \"$version\"" "VALUE \"OriginalFilename\", \"$program.exe\"" \
      'requestedExecutionLevel level=""asInvoker""' '<longPathAware' '8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a'; do
      grep -qF -- "$want" "$out/$program.rc" || problem+="lacks $want; "
    done
  fi
  check "$program version resource and manifest" "$problem"
done

# Every program, the setup included, carries an Authenticode signature by the trusted publisher
# of the trust files the setup carries: the signer's certificate is trusted-publisher.cer
# itself (its SHA-256, as the agent pins it), and its chain ends at fleet-root.cer.
trust_dir=$(sed -n 's/^NORBANTIS_TRUST_DIR:PATH=//p' "$build/CMakeCache.txt")
trust_dir=${trust_dir:-$build/devtrust}
publisher_sha256=$(sha256sum "$trust_dir/trusted-publisher.cer" | cut -d' ' -f1)
openssl x509 -inform DER -in "$trust_dir/fleet-root.cer" -out "$out/fleet-root.pem"
for program in "${programs[@]}" norbantis-setup; do
  rc=0
  osslsigncode verify -in "$(program_exe "$program")" -CAfile "$out/fleet-root.pem" \
    -require-leaf-hash "sha256:$publisher_sha256" >"$out/$program.verify" 2>&1 || rc=$?
  problem=""
  if [[ $rc -ne 0 ]] || ! grep -qx 'Leaf hash match: ok' "$out/$program.verify" ||
    ! grep -qx 'Signature verification: ok' "$out/$program.verify"; then
    problem="osslsigncode verify exited with $rc: $(grep -iE 'error|failed|mismatch|no signature' "$out/$program.verify" | head -n 3 | tr '\n' ' ')"
  fi
  check "$program is signed by the trusted publisher" "$problem"
done

# The agent's own signer check under wine (-diagnose, build_metadata_authenticode): it passes for
# the agent as built, and fails for the same agent signed by another publisher, one of the same
# name whose root the machine trusts as well. The stations trust the fleet root: both roots go
# into the machine's Root store here, through the stand-in of certutil, which adds them for real.
signers=$out/signers
mkdir -p "$signers/config"
make_other_signer() {
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$signers/other-root.key" -subj "/O=Other/CN=Other Root" -days 30 \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -out "$signers/other-root.pem" &&
  openssl req -newkey rsa:2048 -nodes -keyout "$signers/other-publisher.key" \
    -subj "/O=Norbantis/CN=Norbantis Private Fleet Publisher" -out "$signers/other-publisher.csr" &&
  printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=critical,codeSigning\n' \
    >"$signers/publisher.ext" &&
  openssl x509 -req -in "$signers/other-publisher.csr" -CA "$signers/other-root.pem" -CAkey "$signers/other-root.key" \
    -set_serial 2 -days 30 -extfile "$signers/publisher.ext" -out "$signers/other-publisher.pem" &&
  osslsigncode remove-signature -in "$agent" -out "$signers/unsigned.exe" &&
  osslsigncode sign -certs "$signers/other-publisher.pem" -key "$signers/other-publisher.key" -h sha256 \
    -in "$signers/unsigned.exe" -out "$signers/norbantis-agent.exe"
}
problem=""
make_other_signer >"$signers/make.log" 2>&1 || problem+="the copy signed by another publisher was not made (see $signers/make.log); "
other_sha256=$(openssl x509 -in "$signers/other-publisher.pem" -outform DER 2>/dev/null | sha256sum | cut -d' ' -f1)
winpath() { local p=$1; echo "Z:${p//\//\\}"; }
for root in "$trust_dir/fleet-root.cer" "$signers/other-root.pem"; do
  wine "$build/tests/wine/standins/certutil.exe" -addstore -f Root "$(winpath "$root")" >"$signers/certutil.log" 2>&1 ||
    problem+="$root is not in the Root store: $(tr -d '\r' <"$signers/certutil.log" | head -c 300); "
done
printf '{"releaseTrustAuthenticodeSignerFingerprint":"%s"}\n' "$publisher_sha256" >"$signers/config/bootstrap.json"
# One line of the human diagnosis: "STATUS  build_metadata_authenticode: detail".
signer_check() {
  { env -u NORBANTIS_AGENT_CONFIG wine "$1" -config "$(winpath "$signers/config/bootstrap.json")" -diagnose 2>&1 || true; } |
    tr -d '\r' | sed -n 's/^\([A-Z]*\)  build_metadata_authenticode: /\1 /p'
}
for case in "the agent as built|$agent|PASS|; Authenticode signer matches" \
  "the agent signed by another publisher|$signers/norbantis-agent.exe|FAIL|; signed by $other_sha256, expected $publisher_sha256"; do
  IFS='|' read -r name exe want_status want_end <<<"$case"
  line=$(signer_check "$exe")
  case_problem=$problem
  if [[ ${line%% *} != "$want_status" || $line != *"$want_end" ]]; then
    case_problem+="build_metadata_authenticode reads \"${line:-nothing}\", not $want_status ending in \"$want_end\""
  fi
  check "norbantis-agent -diagnose signer check: $name" "$case_problem"
done

# The wine-station programs are no release (another origin, a folder owner no station has):
# their files carry the variant's name, so nothing that collects the programs by name takes
# them for the release's.
problem=""
for program in norbantis-setup "${programs[@]}"; do
  variant_dir=$build/variants/wine-station/cmd/$program
  if [[ ! -f $variant_dir/$program-wine-station.exe ]]; then
    problem+="no $program-wine-station.exe; "
  fi
done
while IFS= read -r -d '' found; do
  problem+="${found#"$build/"} has a release's name; "
done < <(find "$build/variants" -name 'norbantis-*.exe' ! -name '*-wine-station.exe' -print0 2>/dev/null)
check "wine-station programs carry the variant's name" "$problem"

echo "test-windows: the programs: $checks_passed checks passed, $checks_failed failed"
passed=$((passed + checks_passed))
failed=$((failed + checks_failed))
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
  rc=0
  NB_WIN_BUILD=$build NB_HOST_BUILD=$host_build "$nb_repo/tools/test-wine-stations.sh" >"$build/wine-station.log" 2>&1 || rc=$?
  cat "$build/wine-station.log"
  summary=$(sed -n 's/^Pester: \([0-9]*\) passed, \([0-9]*\) failed.*/\1 \2/p' "$build/wine-station.log" | tail -n1)
  if [[ -n $summary ]]; then
    passed=$((passed + ${summary% *}))
    failed=$((failed + ${summary#* }))
  fi
  if [[ $rc -ne 0 ]]; then
    status=1
    [[ -n $summary && ${summary#* } -gt 0 ]] || failed=$((failed + 1))  # ended before its summary
  fi
fi
nb_stage_record "station setups under wine 10" "$stage_start"

echo "test-windows: $passed passed, $failed failed"
nb_count "Windows tests under wine" "$passed" "$failed"
exit "$status"
