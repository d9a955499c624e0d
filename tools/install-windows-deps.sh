#!/usr/bin/env bash
# Installs what the Windows build needs on a Debian 12 machine (as root) and builds the
# libraries it links statically into one folder outside the source tree:
#
#   tools/install-windows-deps.sh [DEPS_FOLDER]
#
# DEPS_FOLDER defaults to NB_WINDEPS, else to a folder under /var/cache/norbantis-windeps
# (NB_WINDEPS_ROOT) named by a digest of this recipe, the cross compiler and the Debian
# versions of the sources (tools/lib.sh, nb_windeps_dir): outside the clone, so that every
# clone on the machine reuses the libraries until one of those changes. The last line of
# standard output names the folder.
#
# - Debian packages: mingw-w64 (the posix thread variant of GCC is what we compile with),
#   wine with wine64, zlib for mingw, osslsigncode (signs a test program for the Authenticode
#   check), and the tools the source builds need.
# - From Debian's source packages, cross-built into DEPS_FOLDER/prefix: libsodium, the SQLite
#   amalgamation, libzip, zstd; GoogleTest from the sources the googletest package installs.
# - A Debian 13 chroot with wine 10 (NB_WINE10_ROOT, default /var/cache/norbantis-wine10):
#   Debian 12's wine 8 answers CNG ECDH secret agreement with a stub.
#
# apt-get source needs deb-src entries. They are derived at run time from the machine's own
# apt sources and kept in a private apt configuration under DEPS_FOLDER, so the machine's
# sources stay as they are. Every step is skipped when its result is already there.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=tools/lib.sh
. "$repo/tools/lib.sh"
wine10_root=${NB_WINE10_ROOT:-/var/cache/norbantis-wine10}
host=x86_64-w64-mingw32
toolchain=$repo/cmake/mingw-w64-x86_64.cmake
jobs=${NB_JOBS:-$(nproc)}

# Progress goes to standard error, so that functions whose output is captured can report too.
# Steps nest (a build step may first update the source lists), hence the stack of start times.
step_starts=()
step() { step_starts+=("$(date +%s)"); echo "install-windows-deps: $*" >&2; }
step_done() {
  local start=${step_starts[-1]}
  unset 'step_starts[-1]'
  echo "install-windows-deps:   done in $(( $(date +%s) - start )) s" >&2
}

# --- Debian packages --------------------------------------------------------------------
packages=(
  mingw-w64 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  libz-mingw-w64-dev wine wine64 debootstrap
  dpkg-dev autoconf automake libtool tcl cmake ninja-build googletest osslsigncode
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  step "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  step_done
fi

# The folder is named after the cross compiler, so it is chosen once that is installed.
deps=${1:-$(nb_windeps_dir)}
mkdir -p "$deps"
deps=$(cd "$deps" && pwd)
prefix=$deps/prefix
src=$deps/src
mkdir -p "$prefix" "$src"
touch "$deps"
# Keyed folders of earlier versions: keep the three used last, so that switching between a
# few branches rebuilds nothing, and the disk does not fill up over time.
if [[ $(dirname "$deps") == "$nb_windeps_root" ]]; then
  ls -1dt "$nb_windeps_root"/*/ 2>/dev/null | tail -n +4 | xargs -r rm -rf
fi

# --- a private apt configuration with deb-src entries -----------------------------------
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:?}")
aptdir=$deps/apt
apt_opts=(
  -o "Dir::Etc::sourcelist=$aptdir/sources.list"
  -o "Dir::Etc::sourceparts=$aptdir/sources.list.d"
  -o "Dir::State::Lists=$aptdir/lists"
  -o "Dir::Cache=$aptdir/cache"
)

# Prints the machine's Debian entries (those whose suite is this release or one of its
# -updates/-security suites) as deb-src entries in deb822 form; other vendors' repositories
# are left out. Reads deb822 .sources files and one-line sources.list files.
derive_deb_src() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f $f ]] || continue
    awk -v codename="$codename" '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && uris != "" && suites != "") {
          n = split(suites, s, " "); keep = ""
          for (i = 1; i <= n; i++) if (s[i] == codename || index(s[i], codename "-") == 1) keep = keep " " s[i]
          if (keep != "") {
            printf "Types: deb-src\nURIs: %s\nSuites:%s\nComponents: %s\n", uris, keep, comps
            if (signed != "") printf "Signed-By: %s\n", signed
            printf "\n"
          }
        }
        types = uris = suites = comps = signed = ""
      }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      { key = $1; sub(/:$/, "", key); $1 = ""; sub(/^ /, ""); val = $0
        if (key == "Types") types = val; else if (key == "URIs") uris = val
        else if (key == "Suites") suites = val; else if (key == "Components") comps = val
        else if (key == "Signed-By") signed = val }
      END { flush() }' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $f ]] || continue
    awk -v codename="$codename" '
      $1 == "deb" {
        opts = ""; i = 2
        if ($2 ~ /^\[/) { while ($i !~ /\]$/) { opts = opts " " $i; i++ } opts = opts " " $i; i++ }
        uri = $i; suite = $(i + 1); comps = ""
        for (j = i + 2; j <= NF; j++) comps = comps " " $j
        if (suite == codename || index(suite, codename "-") == 1) {
          signed = ""
          if (match(opts, /signed-by=[^] ]+/)) signed = substr(opts, RSTART + 10, RLENGTH - 10)
          printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents:%s\n", uri, suite, comps
          if (signed != "") printf "Signed-By: %s\n", signed
          printf "\n"
        }
      }' "$f"
  done
}

setup_private_apt() {
  mkdir -p "$aptdir/sources.list.d" "$aptdir/lists/partial" "$aptdir/cache/archives/partial"
  : >"$aptdir/sources.list"
  local entries
  entries=$(derive_deb_src)
  if [[ -z $entries ]]; then
    echo "install-windows-deps: no Debian $codename entry in the machine's apt sources to derive deb-src from" >&2
    exit 1
  fi
  if [[ ! -f $aptdir/sources.list.d/deb-src.sources ]] || [[ $entries != "$(cat "$aptdir/sources.list.d/deb-src.sources")" ]] ||
     ! compgen -G "$aptdir/lists/*Sources*" >/dev/null; then
    printf '%s\n' "$entries" >"$aptdir/sources.list.d/deb-src.sources"
    step "updating the private source package lists"
    apt-get "${apt_opts[@]}" update -qq
    step_done
  fi
}

# Unpacks a Debian source package into $src/<package> and prints the unpacked folder.
fetch_source() {
  local pkg=$1 dir
  dir=$(find "$src/$pkg" -mindepth 1 -maxdepth 1 -type d 2>/dev/null | head -n1 || true)
  if [[ -z $dir ]]; then
    setup_private_apt
    rm -rf "$src/$pkg"
    mkdir -p "$src/$pkg"
    (cd "$src/$pkg" && apt-get "${apt_opts[@]}" source -qq "$pkg" >/dev/null 2>&1) || {
      echo "install-windows-deps: apt-get source $pkg failed" >&2
      exit 1
    }
    dir=$(find "$src/$pkg" -mindepth 1 -maxdepth 1 -type d | head -n1)
  fi
  echo "$dir"
}

cross_env=(CC="$host-gcc-posix" CXX="$host-g++-posix" AR="$host-ar" RANLIB="$host-ranlib")

# --- libsodium --------------------------------------------------------------------------
if [[ ! -f $prefix/lib/libsodium.a ]]; then
  step "building libsodium for $host"
  dir=$(fetch_source libsodium)
  rm -rf "$deps/work/libsodium" && mkdir -p "$deps/work" && cp -a "$dir" "$deps/work/libsodium"
  (
    cd "$deps/work/libsodium"
    ./autogen.sh -s >/dev/null 2>&1 || ./autogen.sh >/dev/null
    env "${cross_env[@]}" ./configure -q --host=$host --prefix="$prefix" --disable-shared --enable-static \
      --with-pic >/dev/null
    make -s -j"$jobs" >/dev/null 2>&1
    make -s install >/dev/null
  )
  step_done
fi

# --- SQLite amalgamation ----------------------------------------------------------------
if [[ ! -f $prefix/lib/libsqlite3.a ]]; then
  step "building the SQLite amalgamation for $host"
  dir=$(fetch_source sqlite3)
  work=$deps/work/sqlite3
  rm -rf "$work" && mkdir -p "$work"
  if [[ -f $dir/sqlite3.c ]]; then
    cp "$dir/sqlite3.c" "$dir/sqlite3.h" "$work/"
  else
    # The source package carries the full source tree: generate the amalgamation with the
    # host's compiler and tclsh, as upstream's own build does.
    mkdir -p "$work/gen"
    (cd "$work/gen" && "$dir/configure" -q >/dev/null && make -s sqlite3.c >/dev/null 2>&1)
    cp "$work/gen/sqlite3.c" "$work/gen/sqlite3.h" "$work/"
  fi
  (
    cd "$work"
    "$host-gcc-posix" -O2 -c sqlite3.c -o sqlite3.o \
      -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION -DSQLITE_DQS=0 -DSQLITE_DEFAULT_FOREIGN_KEYS=1
    "$host-ar" rcs libsqlite3.a sqlite3.o
    mkdir -p "$prefix/lib" "$prefix/include"
    cp libsqlite3.a "$prefix/lib/" && cp sqlite3.h "$prefix/include/"
  )
  step_done
fi

# --- libzip (zlib comes from libz-mingw-w64-dev) -----------------------------------------
if [[ ! -f $prefix/lib/libzip.a ]]; then
  step "building libzip for $host"
  dir=$(fetch_source libzip)
  cmake -S "$dir" -B "$deps/work/libzip" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF \
    -DENABLE_WINDOWS_CRYPTO=ON -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF \
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF -Wno-dev >/dev/null
  cmake --build "$deps/work/libzip" --parallel "$jobs" >/dev/null
  cmake --install "$deps/work/libzip" >/dev/null
  step_done
fi

# --- zstd (the setup program's payload) ---------------------------------------------------
# Only the decoder ends up in the programs: with every function in a section of its own, the
# programs' link drops the encoder. No threads (the programs decode one frame) and no
# decoders of the pre-1.0 formats.
if [[ ! -f $prefix/lib/libzstd.a ]]; then
  step "building zstd for $host"
  # The newest source (a security update) first; a mirror without the security archive's
  # files falls back to the release's own, and says so.
  dir=$(fetch_source libzstd 2>/dev/null) || {
    echo "install-windows-deps: warning: the newest libzstd source is not available, building $codename's release of it" >&2
    rm -rf "$src/libzstd" && mkdir -p "$src/libzstd"
    (cd "$src/libzstd" && apt-get "${apt_opts[@]}" source -qq "libzstd/$codename" >/dev/null 2>&1) || {
      echo "install-windows-deps: apt-get source libzstd/$codename failed" >&2
      exit 1
    }
    dir=$(find "$src/libzstd" -mindepth 1 -maxdepth 1 -type d | head -n1)
  }
  cmake -S "$dir/build/cmake" -B "$deps/work/zstd" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_C_FLAGS="-ffunction-sections -fdata-sections" \
    -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF \
    -DZSTD_BUILD_CONTRIB=OFF -DZSTD_MULTITHREAD_SUPPORT=OFF -DZSTD_LEGACY_SUPPORT=OFF -Wno-dev >/dev/null
  cmake --build "$deps/work/zstd" --parallel "$jobs" >/dev/null
  cmake --install "$deps/work/zstd" >/dev/null
  step_done
fi

# --- GoogleTest -------------------------------------------------------------------------
if [[ ! -f $prefix/lib/libgtest.a ]]; then
  step "building GoogleTest for $host"
  cmake -S /usr/src/googletest -B "$deps/work/googletest" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -Dgtest_disable_pthreads=OFF >/dev/null
  cmake --build "$deps/work/googletest" --parallel "$jobs" >/dev/null
  cmake --install "$deps/work/googletest" >/dev/null
  step_done
fi

# --- wine 10 in a Debian 13 chroot ------------------------------------------------------
# The chroot's /usr/bin/wine is an absolute link into its own /etc/alternatives, which a look
# from outside would resolve on the host: a marker written last says the chroot is complete.
wine10_ready=$wine10_root/.norbantis-wine10-ready
if [[ ! -f $wine10_ready ]]; then
  step "making a Debian 13 chroot with wine 10 in $wine10_root"
  # The same archive the machine's own Debian entries name.
  mirror=$(derive_deb_src | awk '/^URIs:/ { print $2; exit }')
  [[ -n $mirror ]] || { echo "install-windows-deps: no Debian archive in the machine's apt sources" >&2; exit 1; }
  if [[ ! -x $wine10_root/usr/bin/apt-get ]]; then
    rm -rf "$wine10_root"
    debootstrap --variant=minbase trixie "$wine10_root" "$mirror" >"$deps/debootstrap.log" 2>&1 || {
      echo "install-windows-deps: debootstrap failed, see $deps/debootstrap.log" >&2
      exit 1
    }
  fi
  mount -t proc proc "$wine10_root/proc"
  trap 'umount "$wine10_root/proc" 2>/dev/null || true' EXIT
  chroot "$wine10_root" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    wine wine64 >"$deps/wine10-install.log" 2>&1 || {
    echo "install-windows-deps: installing wine in the chroot failed, see $deps/wine10-install.log" >&2
    exit 1
  }
  umount "$wine10_root/proc"
  trap - EXIT
  touch "$wine10_ready"
  step_done
fi

# debootstrap writes no hosts file, and the chroot's resolver then knows no "localhost": the
# programs of the end-to-end run under wine reach the development fleet server by that name.
# Only the IPv4 address, where the server listens.
if ! grep -qs '^127\.0\.0\.1[[:space:]]' "$wine10_root/etc/hosts"; then
  printf '127.0.0.1\tlocalhost\n' >>"$wine10_root/etc/hosts"
fi

echo "install-windows-deps: ready ($(wine --version); wine 10 chroot in $wine10_root); the libraries:" >&2
echo "$deps"
