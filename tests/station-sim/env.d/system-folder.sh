#!/usr/bin/env bash
# The Windows folder of a new station, ROOT/Windows, as SystemRoot and windir name it: its
# System32 holds the station's system programs, links to the stand-ins in ROOT/bin, and
# powershell.exe lies where Windows keeps it, in System32/WindowsPowerShell/v1.0. Code that
# must not take a program from PATH starts it from here by its full path.
# Runs from new-station.sh (ROOT as its argument); prints the two export lines.
set -eu
root=${1:?usage: system-folder.sh ROOT}
system32="$root/Windows/System32"
mkdir -p "$system32/WindowsPowerShell/v1.0"
for program in "$root"/bin/*.exe; do
  name=${program##*/}
  if [ "$name" = powershell.exe ]; then
    ln -s "../../../../bin/$name" "$system32/WindowsPowerShell/v1.0/$name"
  else
    ln -s "../../bin/$name" "$system32/$name"
  fi
done
printf 'export SystemRoot=%q\n' "$root/Windows"
printf 'export windir=%q\n' "$root/Windows"
