#!/usr/bin/env bash
# The display language of a new station's Windows: state/language holds its tag, en-US
# unless NORBANTIS_SIM_LANGUAGE names another one when the station is laid out
# (NORBANTIS_SIM_LANGUAGE=de-DE new-station.sh ROOT). The stand-ins whose output a script or
# program reads print their texts in that language, as Windows' own programs do.
# Runs from new-station.sh (ROOT as its argument); prints nothing.
set -eu
root=${1:?usage: language.sh ROOT}
language=${NORBANTIS_SIM_LANGUAGE:-en-US}
case $language in
  en-US | de-DE) ;;
  *)
    echo "language.sh: NORBANTIS_SIM_LANGUAGE=$language: the simulator speaks en-US and de-DE" >&2
    exit 1
    ;;
esac
printf '%s\n' "$language" >"$root/state/language"
