#!/usr/bin/env bash
# Lays out the power-scheme store of a simulated station: the three Windows schemes with the
# settings the station scripts manage (Windows' usual defaults), "Balanced" active and
# hibernation available (HibernateEnabled 1).
# Runs from new-station.sh (ROOT as its argument); prints nothing, so it adds nothing to
# station.env.
set -eu

root=${1:?usage: power.sh ROOT}
store="$root/state/power"
mkdir -p "$store/schemes" "$store/fail"

# scheme GUID, name, then per setting: subgroup setting ac dc
scheme() {
  local guid=$1 name=$2
  shift 2
  mkdir -p "$store/schemes/$guid"
  printf '%s\n' "$name" > "$store/schemes/$guid/name"
  while (($#)); do
    mkdir -p "$store/schemes/$guid/$1/$2"
    printf '%s\n' "$3" > "$store/schemes/$guid/$1/$2/ac"
    printf '%s\n' "$4" > "$store/schemes/$guid/$1/$2/dc"
    shift 4
  done
}

sleep_=238c9fa8-0aad-41ed-83f4-97be242c8f20
disk=0012ee47-9041-4b5d-9b77-535fba8b1442
usb=2a737441-1930-4402-8d77-b2bebba308a3
wifi=19cbb8fa-5279-450e-9fac-8a3d5fedd0c1
media=9596fb26-9850-41fd-ac3e-f7c3c00afd4b

# per scheme, in this order: sleep after, hibernate after, turn off disk after (seconds),
# USB selective suspend, wireless power saving, when sharing media (choice indexes)
scheme 381b4222-f694-41f0-9685-ff5bb260df2e 'Balanced' \
  $sleep_ 29f6c1db-86da-48c5-9fdb-f2b67b1f44da 1800 900 $sleep_ 9d7815a6-7ee4-497e-8888-515a05f02364 10800 10800 \
  $disk 6738e2c4-e8a5-4a42-b16a-e040e769756e 1200 600 $usb 48e6b7a6-50f5-4782-a5d4-53bb8f07e226 1 1 \
  $wifi 12bbebe6-58d6-4636-95bb-3217ef867c1a 0 2 $media 03680956-93bc-4294-bba6-4e0f09bb717f 1 0
scheme 8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c 'High performance' \
  $sleep_ 29f6c1db-86da-48c5-9fdb-f2b67b1f44da 0 3600 $sleep_ 9d7815a6-7ee4-497e-8888-515a05f02364 0 10800 \
  $disk 6738e2c4-e8a5-4a42-b16a-e040e769756e 1200 1200 $usb 48e6b7a6-50f5-4782-a5d4-53bb8f07e226 1 1 \
  $wifi 12bbebe6-58d6-4636-95bb-3217ef867c1a 0 0 $media 03680956-93bc-4294-bba6-4e0f09bb717f 1 1
scheme a1841308-3541-4fab-bc81-f71556f20b4a 'Power saver' \
  $sleep_ 29f6c1db-86da-48c5-9fdb-f2b67b1f44da 900 600 $sleep_ 9d7815a6-7ee4-497e-8888-515a05f02364 10800 10800 \
  $disk 6738e2c4-e8a5-4a42-b16a-e040e769756e 1200 300 $usb 48e6b7a6-50f5-4782-a5d4-53bb8f07e226 1 1 \
  $wifi 12bbebe6-58d6-4636-95bb-3217ef867c1a 3 3 $media 03680956-93bc-4294-bba6-4e0f09bb717f 0 0

printf '%s\n' 381b4222-f694-41f0-9685-ff5bb260df2e > "$store/active-scheme"
printf '%s\n' 1 > "$store/hibernate-enabled"
