#!/usr/bin/env bash
# Station setting NORBANTIS_SIM_ACCESS: "recorded" (the default) keeps the access rules of
# icacls.exe and the ACL cmdlets as records only and runs every service as root; "enforced"
# (state/access-enforced) makes them POSIX access lists and runs each service under its own
# account, so that a service is refused what Windows refuses it. See the README, "Accounts and
# enforced access rules".
# Runs from new-station.sh (ROOT as its argument); prints nothing.
set -eu
root=${1:?usage: access.sh ROOT}
mode=${NORBANTIS_SIM_ACCESS:-recorded}
case $mode in
  recorded) exit 0 ;;
  enforced) ;;
  *)
    echo "access.sh: NORBANTIS_SIM_ACCESS=$mode: recorded or enforced" >&2
    exit 1
    ;;
esac
if [ "$(id -u)" -ne 0 ]; then
  echo "access.sh: an enforcing station needs root: it runs its services under accounts of their own" >&2
  exit 1
fi
for tool in setfacl getfacl getfattr setpriv useradd; do
  command -v "$tool" >/dev/null || { echo "access.sh: $tool is missing (apt-get install acl attr util-linux passwd)" >&2; exit 1; }
done
SIM_ROOT=$root
SIM_STATE=$root/state
. "$(dirname "$(readlink -f "$0")")/../bin/_simlib.sh"
sim_ensure_account user nb-localsvc
sim_ensure_account user nb-netsvc

# Every account reaches the station's root, as Windows lets every account pass through
# folders ("bypass traverse checking"); what lies below keeps its own rules.
chmod 0755 "$root" "$root/state" "$root/bin"
if ! setpriv --reuid=nb-localsvc --regid=nb-localsvc --clear-groups test -r "$root/station.env"; then
  echo "access.sh: the service accounts cannot reach $root: a folder above it is closed to them" >&2
  exit 1
fi
# The Windows folders every account may write to: the temporary folder (each its own files),
# the application log (written through the event log service, open to every account) and the
# stand-ins' call log. The machine's data-protection key is usable by every account on the
# machine, as CryptUnprotectData with the machine scope is.
chmod 1777 "$root/Temp"
chmod 0666 "$root/state/exec.log"
mkdir -p "$root/state/eventlog/sources"
touch "$root/state/eventlog/Application.jsonl"
chmod 0666 "$root/state/eventlog/Application.jsonl"
mkdir -p "$root/state/dpapi"
chmod 0755 "$root/state/dpapi"
[ -f "$root/state/dpapi/machine.key" ] || head -c 32 /dev/urandom >"$root/state/dpapi/machine.key"
chmod 0644 "$root/state/dpapi/machine.key"
: >"$root/state/access-enforced"
