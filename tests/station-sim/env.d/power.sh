#!/usr/bin/env bash
# Lays out the power-scheme store of a simulated station: the three Windows schemes with the
# settings the station scripts manage (Windows' usual defaults, names in the station's display
# language), "Balanced" active and hibernation available and on (HibernateEnabled 1).
#
# Station setting: NORBANTIS_SIM_HIBERNATION=unsupported when the station is laid out gives it
# hardware without hibernation (state/power/no-hibernation): powercfg.exe refuses
# "/hibernate on" and HibernateEnabled is 0.
# Runs from new-station.sh (ROOT as its argument, after language.sh); prints nothing, so it
# adds nothing to station.env.
set -eu

root=${1:?usage: power.sh ROOT}
store="$root/state/power"
mkdir -p "$store/schemes" "$store/fail"
hibernation=${NORBANTIS_SIM_HIBERNATION:-supported}
case $hibernation in
  supported | unsupported) ;;
  *)
    echo "power.sh: NORBANTIS_SIM_HIBERNATION=$hibernation: supported or unsupported" >&2
    exit 1
    ;;
esac
german=0
[ "$(cat "$root/state/language" 2>/dev/null)" = de-DE ] && german=1
name_of() { if ((german)); then printf '%s' "$2"; else printf '%s' "$1"; fi; }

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
scheme 381b4222-f694-41f0-9685-ff5bb260df2e "$(name_of 'Balanced' 'Ausbalanciert')" \
  $sleep_ 29f6c1db-86da-48c5-9fdb-f2b67b1f44da 1800 900 $sleep_ 9d7815a6-7ee4-497e-8888-515a05f02364 10800 10800 \
  $disk 6738e2c4-e8a5-4a42-b16a-e040e769756e 1200 600 $usb 48e6b7a6-50f5-4782-a5d4-53bb8f07e226 1 1 \
  $wifi 12bbebe6-58d6-4636-95bb-3217ef867c1a 0 2 $media 03680956-93bc-4294-bba6-4e0f09bb717f 1 0
scheme 8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c "$(name_of 'High performance' 'Höchstleistung')" \
  $sleep_ 29f6c1db-86da-48c5-9fdb-f2b67b1f44da 0 3600 $sleep_ 9d7815a6-7ee4-497e-8888-515a05f02364 0 10800 \
  $disk 6738e2c4-e8a5-4a42-b16a-e040e769756e 1200 1200 $usb 48e6b7a6-50f5-4782-a5d4-53bb8f07e226 1 1 \
  $wifi 12bbebe6-58d6-4636-95bb-3217ef867c1a 0 0 $media 03680956-93bc-4294-bba6-4e0f09bb717f 1 1
scheme a1841308-3541-4fab-bc81-f71556f20b4a "$(name_of 'Power saver' 'Energiesparmodus')" \
  $sleep_ 29f6c1db-86da-48c5-9fdb-f2b67b1f44da 900 600 $sleep_ 9d7815a6-7ee4-497e-8888-515a05f02364 10800 10800 \
  $disk 6738e2c4-e8a5-4a42-b16a-e040e769756e 1200 300 $usb 48e6b7a6-50f5-4782-a5d4-53bb8f07e226 1 1 \
  $wifi 12bbebe6-58d6-4636-95bb-3217ef867c1a 3 3 $media 03680956-93bc-4294-bba6-4e0f09bb717f 0 0

printf '%s\n' 381b4222-f694-41f0-9685-ff5bb260df2e > "$store/active-scheme"
if [ "$hibernation" = unsupported ]; then
  : > "$store/no-hibernation"
  printf '%s\n' 0 > "$store/hibernate-enabled"
else
  printf '%s\n' 1 > "$store/hibernate-enabled"
fi
