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

pester="$HOME/.nuget/packages/pester/$PESTER_VERSION/tools/Pester.psd1"
if [[ ! -f "$pester" ]]; then
  echo "install-deps: fetching Pester $PESTER_VERSION"
  tmp=$(mktemp -d)
  cat > "$tmp/pester.csproj" <<CSPROJ
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup><TargetFramework>net10.0</TargetFramework></PropertyGroup>
  <ItemGroup><PackageDownload Include="Pester" Version="[$PESTER_VERSION]" /></ItemGroup>
</Project>
CSPROJ
  dotnet restore "$tmp/pester.csproj" >/dev/null
  rm -rf "$tmp"
fi
[[ -f "$pester" ]] || { echo "install-deps: Pester $PESTER_VERSION is missing at $pester" >&2; exit 1; }
echo "install-deps: ready (pwsh $PWSH_VERSION, Pester $PESTER_VERSION)"
