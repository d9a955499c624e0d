#!/usr/bin/env bash
# Installs what a fresh machine lacks to build and test the station software: the Debian
# packages, PowerShell 7 (as a dotnet tool) and the Pester module (from NuGet).
set -euo pipefail

PWSH_VERSION=7.6.9
PESTER_VERSION=5.7.1

packages=(
  build-essential cmake ninja-build pkg-config git
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libsqlite3-dev libzip-dev libzstd-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev googletest
  clang libclang-rt-14-dev
  openssl unzip zip zstd sqlite3 jq procps ccache iproute2 util-linux acl attr
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi

export PATH="$HOME/.dotnet/tools:$PATH"
if ! pwsh -NoProfile -Command "if (\$PSVersionTable.PSVersion.ToString() -ne '$PWSH_VERSION') { exit 1 }" >/dev/null 2>&1; then
  echo "install-deps: installing PowerShell $PWSH_VERSION"
  dotnet tool uninstall --global PowerShell >/dev/null 2>&1 || true
  dotnet tool install --global PowerShell --version "$PWSH_VERSION" >/dev/null
fi

# fetch_package NAME VERSION: puts one NuGet package into the NuGet folder of this user
# (~/.nuget/packages), through a throw-away project that only downloads it.
fetch_package() {
  local tmp rc=0
  tmp=$(mktemp -d)
  cat >"$tmp/fetch.csproj" <<CSPROJ
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup><TargetFramework>net10.0</TargetFramework></PropertyGroup>
  <ItemGroup><PackageDownload Include="$1" Version="[$2]" /></ItemGroup>
</Project>
CSPROJ
  dotnet restore "$tmp/fetch.csproj" >/dev/null || rc=$?
  rm -rf "$tmp"
  return "$rc"
}

# The PowerShell tool ships its assemblies as IL only, so every pwsh start compiles PowerShell
# itself again before it runs a line: about a second of processor time, and the tests start
# pwsh hundreds of times. Compiling the assemblies every start loads ahead of time
# (ReadyToRun, with crossgen2 of the runtime pwsh runs on) halves that. The images keep their
# IL, so the runtime falls back to compiling when a later runtime cannot use the code. A tool
# installed again has no mark and is compiled again.
precompile_pwsh() {
  local tool runtime framework mark crossgen tmp name failed=0
  [[ $(uname -m) == x86_64 ]] || return 0
  tool=$(find "$HOME/.dotnet/tools/.store/powershell/$PWSH_VERSION" -type f -path '*/any/unix/pwsh.dll' -printf '%h\n' -quit 2>/dev/null)
  [[ -n $tool ]] || { echo "install-deps: the PowerShell tool's assemblies were not found; pwsh stays as installed" >&2; return 0; }
  # The newest .NET 10 runtime, which pwsh rolls forward to, and its folder.
  read -r runtime framework < <(dotnet --list-runtimes |
    awk '$1 == "Microsoft.NETCore.App" && $2 ~ /^10\./ { v = $2; d = $3 } END { gsub(/[][]/, "", d); print v, d "/" v }')
  [[ -n $runtime && -d $framework ]] || { echo "install-deps: no .NET 10 runtime found; pwsh stays as installed" >&2; return 0; }
  mark="$tool/.norbantis-readytorun"
  [[ $(cat "$mark" 2>/dev/null) == "$runtime" ]] && return 0
  crossgen="$HOME/.nuget/packages/microsoft.netcore.app.crossgen2.linux-x64/$runtime/tools/crossgen2"
  if [[ ! -x $crossgen ]]; then
    echo "install-deps: fetching crossgen2 $runtime"
    fetch_package Microsoft.NETCore.App.Crossgen2.linux-x64 "$runtime" || true
  fi
  [[ -x $crossgen ]] || { echo "install-deps: crossgen2 $runtime is not available; pwsh stays as installed (slower to start)" >&2; return 0; }
  echo "install-deps: compiling PowerShell $PWSH_VERSION ahead of time for .NET $runtime"
  tmp=$(mktemp -d)
  # What a start loads: the host, the engine and the modules of the commands the scripts use,
  # and the tool's own launcher. Side by side: the engine alone takes most of the time.
  local -a pids=()
  for name in pwsh System.Management.Automation Microsoft.PowerShell.ConsoleHost Newtonsoft.Json \
    Microsoft.PowerShell.Commands.Utility Microsoft.PowerShell.Commands.Management \
    Microsoft.PowerShell.Security Microsoft.PowerShell.MarkdownRender Microsoft.ApplicationInsights \
    System.ServiceProcess.ServiceController ../Microsoft.PowerShell.GlobalTool.Shim; do
    [[ -f $tool/$name.dll ]] || continue
    (
      out="$tmp/${name##*/}.dll"
      "$crossgen" "$tool/$name.dll" -o "$out" --targetos linux --targetarch x64 -O \
        -r "$framework/*.dll" -r "$tool/*.dll" >"$out.log" 2>&1 && mv -f "$out" "$tool/$name.dll"
    ) &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  rm -rf "$tmp"
  ((failed)) && { echo "install-deps: crossgen2 could not compile every assembly; those stay as installed" >&2; return 0; }
  echo "$runtime" >"$mark"
}
precompile_pwsh

pester="$HOME/.nuget/packages/pester/$PESTER_VERSION/tools/Pester.psd1"
if [[ ! -f "$pester" ]]; then
  echo "install-deps: fetching Pester $PESTER_VERSION"
  fetch_package Pester "$PESTER_VERSION"
fi
[[ -f "$pester" ]] || { echo "install-deps: Pester $PESTER_VERSION is missing at $pester" >&2; exit 1; }
echo "install-deps: ready (pwsh $PWSH_VERSION, Pester $PESTER_VERSION)"
