#!/usr/bin/env bash
# Builds Lumbrel's network runtime, discovery, transport, the command-line tools
# (lumbrel-tone.exe, lumbrel-record.exe) and their tests for 64-bit Windows with MinGW-w64:
#
#   scripts/cross-build-windows.sh BUILD_DIR [TARGET...]
#
# Installs what is missing (the MinGW-w64 tool chain and Wine, with apt-get), builds libsoxr
# for MinGW-w64 from Debian's source package once (kept in BUILD_DIR/soxr), prepares a Wine
# prefix (BUILD_DIR/wine) and builds the runtime-only configuration into BUILD_DIR (only the
# TARGETs, when given). The tests then run under Wine through ctest, which must happen
# inside a private network namespace as scripts/run-tests.sh sets it up:
#
#   ctest --test-dir BUILD_DIR
#
# The Qt and JUCE parts of Lumbrel are not built here (see the README, Windows).
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD

if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [TARGET...]" >&2
  exit 2
fi
mkdir -p "$1"
build_dir=$(cd "$1" && pwd)
shift

# --- Tools ------------------------------------------------------------------------------
packages=(g++-mingw-w64-x86-64-posix mingw-w64 wine64 cmake ninja-build googletest dpkg-dev
  xz-utils)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends \
    "${missing[@]}"
fi
wine_dir=/usr/lib/wine # Debian's wine64 keeps its programs off the PATH

# --- libsoxr for MinGW-w64 --------------------------------------------------------------
# Debian has no MinGW build of libsoxr, so it is built here from Debian's source package:
# fetched with apt-get through a sources list of this build's own (the machine's apt
# configuration is left as it is), unpacked with Debian's patches, built as a static
# library with the same options as Debian's build except OpenMP.
soxr_dir=$build_dir/soxr
soxr_prefix=$soxr_dir/install
if [ ! -f "$soxr_prefix/lib/libsoxr.a" ]; then
  rm -rf "$soxr_dir"
  mkdir -p "$soxr_dir/apt/lists/partial" "$soxr_dir/apt/cache/archives/partial" \
    "$soxr_dir/apt/sources.list.d" "$soxr_dir/download"
  . /etc/os-release
  # The machine's own mirror of its release, as its apt configuration names it.
  mirror=$(apt-get indextargets --format '$(REPO_URI)' "Codename: $VERSION_CODENAME" \
    "Component: main" "Identifier: Packages" | head -n 1)
  if [ -z "$mirror" ]; then
    echo "no apt source of $VERSION_CODENAME main is configured on this machine" >&2
    exit 1
  fi
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror" \
    "$VERSION_CODENAME main" >"$soxr_dir/apt/sources.list"
  apt_options=(-o "Dir::Etc::SourceList=$soxr_dir/apt/sources.list"
    -o "Dir::Etc::SourceParts=$soxr_dir/apt/sources.list.d"
    -o "Dir::State::Lists=$soxr_dir/apt/lists"
    -o "Dir::Cache=$soxr_dir/apt/cache")
  if [ "$(id -u)" -eq 0 ]; then
    apt_options+=(-o APT::Sandbox::User=root) # the download folder is root's
  fi
  apt-get "${apt_options[@]}" update
  (cd "$soxr_dir/download" && apt-get "${apt_options[@]}" source --download-only libsoxr)
  dpkg-source -x "$soxr_dir"/download/libsoxr_*.dsc "$soxr_dir/source"
  cmake -S "$soxr_dir/source" -B "$soxr_dir/build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$soxr_prefix" \
    -DBUILD_SHARED_LIBS=OFF -DWITH_OPENMP=OFF -DWITH_LSR_BINDINGS=OFF \
    -DBUILD_TESTS=OFF -DBUILD_EXAMPLES=OFF
  cmake --build "$soxr_dir/build"
  cmake --install "$soxr_dir/build"
fi

# --- A Wine prefix of this build's own --------------------------------------------------
# Made here, outside the tests' network namespace (making one opens no socket); its Wine
# server is stopped again, so that the tests start theirs inside the namespace, where Wine
# creates its sockets.
export WINEPREFIX=$build_dir/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$wine_dir/wine64" wineboot --init >/dev/null 2>&1 || true
  "$wine_dir/wineserver" -w
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "could not make the Wine prefix $WINEPREFIX" >&2
    exit 1
  fi
fi

# --- Lumbrel's runtime ------------------------------------------------------------------
cmake -S "$source_dir" -B "$build_dir" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMBREL_WARNINGS_AS_ERRORS=ON -DLUMBREL_RUNTIME_ONLY=ON \
  -DLUMBREL_WINDOWS_PREFIX="$soxr_prefix"
if [ $# -gt 0 ]; then
  cmake --build "$build_dir" --target "$@"
else
  cmake --build "$build_dir"
fi
