#!/usr/bin/env bash
# Cross-builds the Windows x86-64 program into build-windows/ with mingw-w64, on
# Debian, as root (or with sudo available). Installs what is missing (the cross
# compiler, Wine, the tools the dependencies' builds need, and a deb-src twin of the
# machine's Debian sources), then builds OpenSSL, nghttp2 and utf8proc from Debian's
# own source packages (Debian's patches applied), and GoogleTest from the source
# libgtest-dev ships, each once into a cache outside the checkout:
#   ${QK_WINDOWS_DEPS:-/var/cache/qkserv-windows-deps}/<package>-<version>
# Later runs reuse what is there. Extra arguments go to the CMake configure step.
#
#   --test   also runs the unit tests under Wine (ctest, CMake's cross-compiling
#            emulator), in a Wine prefix of the build's own.
#
# The program is build-windows/qkserv.exe; -DQK_TESTS=OFF leaves the unit tests out.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
deps="${QK_WINDOWS_DEPS:-/var/cache/qkserv-windows-deps}"
jobs="${QK_WINDOWS_JOBS:-2}"
run_tests=0
if [ "${1:-}" = "--test" ]; then
  run_tests=1
  shift
fi
triple=x86_64-w64-mingw32
toolchain="$root/cmake/mingw-w64-x86_64.cmake"

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
say() { echo "build-windows: $*"; }
elapsed() { echo "$(( $(date +%s) - $1 ))s"; }

# --- packages -----------------------------------------------------------------------
packages=(
  g++-mingw-w64-x86-64-posix wine wine64
  dpkg-dev patch xz-utils make perl cmake ninja-build pkg-config
  libboost-dev libgtest-dev openssl
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  say "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi

# --- deb-src: a twin of every enabled Debian "deb" entry -------------------------------
srclist_822=/etc/apt/sources.list.d/qkserv-deb-src.sources
srclist_one=/etc/apt/sources.list.d/qkserv-deb-src.list
tmp822="$(mktemp)"
tmpone="$(mktemp)"
trap 'rm -f "$tmp822" "$tmpone"' EXIT
for f in /etc/apt/sources.list.d/*.sources; do
  [ -e "$f" ] && [ "$f" != "$srclist_822" ] || continue
  # deb822 stanzas: keep those of type deb on a Debian archive, drop comments.
  awk 'BEGIN { RS = ""; ORS = "\n\n" }
       {
         n = split($0, lines, "\n"); out = ""; deb = 0; debian = 0; off = 0
         for (i = 1; i <= n; i++) {
           l = lines[i]
           if (l ~ /^#/) continue
           if (l ~ /^Types:/) { if (l ~ /[ \t]deb([ \t]|$)/) deb = 1; l = "Types: deb-src" }
           if (l ~ /^URIs:/ && l ~ /debian/) debian = 1
           if (l ~ /^Enabled:[ \t]*no/) off = 1
           out = out l "\n"
         }
         if (deb && debian && !off) printf "%s\n", out
       }' "$f" >>"$tmp822"
done
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -e "$f" ] && [ "$f" != "$srclist_one" ] || continue
  sed -n -E 's/^[[:space:]]*deb([[:space:]]+\[[^]]*\])?[[:space:]]+([^[:space:]]*debian[^[:space:]]*.*)$/deb-src\1 \2/p' \
    "$f" >>"$tmpone"
done
changed=0
for pair in "$tmp822:$srclist_822" "$tmpone:$srclist_one"; do
  new="${pair%%:*}" dest="${pair#*:}"
  if [ -s "$new" ]; then
    if ! cmp -s "$new" "$dest"; then
      $sudo install -m 0644 "$new" "$dest"
      changed=1
    fi
  elif [ -e "$dest" ]; then
    $sudo rm -f "$dest"
    changed=1
  fi
done
if [ "$changed" = 1 ] || [ -z "$(apt-cache showsrc nghttp2 2>/dev/null | awk '/^Version:/')" ]; then
  say "apt-get update (deb-src entries)"
  $sudo apt-get update -qq
fi

# --- versions -------------------------------------------------------------------------
# The version of the Linux build's package: installed, else the one apt would install.
binary_version() {
  local v
  v="$(dpkg-query -W -f='${Status} ${Version}' "$1" 2>/dev/null |
       awk '/install ok installed/ { print $4 }')"
  [ -n "$v" ] || v="$(apt-cache policy "$1" | awk '/Candidate:/ { print $2 }')"
  echo "$v"
}
# How far version $2 is from $1, as "<index> <difference>": the index of the first
# number of the upstream versions (epoch and Debian revision left out) where they
# differ, and by how much. A later index is nearer; at the same index, a smaller
# difference. Equal upstream versions give a large index and 0.
version_distance() {
  awk -v a="$1" -v b="$2" 'BEGIN {
    sub(/^[0-9]+:/, "", a); sub(/-[^-]*$/, "", a)
    sub(/^[0-9]+:/, "", b); sub(/-[^-]*$/, "", b)
    na = split(a, x, /[^0-9]+/); nb = split(b, y, /[^0-9]+/)
    n = na > nb ? na : nb
    for (i = 1; i <= n; i++) {
      d = (x[i] + 0) - (y[i] + 0)
      if (d != 0) { print i, (d < 0 ? -d : d); exit }
    }
    print 1000, 0
  }'
}
# The source version the archive offers nearest to $2 among those matching the
# extended regular expression $3: $2 itself, else the one nearest by upstream
# version (3.0.20 rather than 3.0.17 for 3.0.19); between two equally near, the
# one below, and on one side the nearest by Debian's ordering.
source_version() {
  local src="$1" want="$2" pattern="$3" best="" best_i=0 best_d=0 v i d better
  while read -r v; do
    [ -n "$v" ] || continue
    echo "$v" | grep -Eq "$pattern" || continue
    if [ "$v" = "$want" ]; then echo "$v"; return; fi
    read -r i d < <(version_distance "$v" "$want")
    better=0
    if [ -z "$best" ] || [ "$i" -gt "$best_i" ] || { [ "$i" -eq "$best_i" ] && [ "$d" -lt "$best_d" ]; }; then
      better=1
    elif [ "$i" -eq "$best_i" ] && [ "$d" -eq "$best_d" ]; then
      if dpkg --compare-versions "$v" lt "$want"; then
        # Below: better than one above, or nearer than another below.
        if dpkg --compare-versions "$best" gt "$want" || dpkg --compare-versions "$v" gt "$best"; then better=1; fi
      elif dpkg --compare-versions "$best" gt "$want" && dpkg --compare-versions "$v" lt "$best"; then
        better=1
      fi
    fi
    if [ "$better" = 1 ]; then best="$v" best_i="$i" best_d="$d"; fi
  done < <(apt-cache showsrc "$src" | awk '/^Version:/ { print $2 }')
  echo "$best"
}

compiler_id="$($triple-gcc-posix --version | head -1)"
# A finished dependency has a stamp holding the compiler that built it.
is_built() { [ -f "$1/.qk-built" ] && [ "$(cat "$1/.qk-built")" = "$compiler_id" ]; }
mark_built() { echo "$compiler_id" >"$1/.qk-built"; }

# Unpacks Debian's source package (patches applied) into a fresh folder; prints it.
fetch_source() {
  local src="$1" ver="$2" work="$deps/src/$1-$2"
  rm -rf "$work"
  mkdir -p "$work"
  (cd "$work" && apt-get source -qq "$src=$ver" >/dev/null 2>&1) ||
    { echo "apt-get source $src=$ver failed" >&2; exit 1; }
  find "$work" -mindepth 1 -maxdepth 1 -type d | head -1
}

mkdir -p "$deps"

# --- OpenSSL --------------------------------------------------------------------------
ssl_want="$(binary_version libssl-dev)"
[ -n "$ssl_want" ] || ssl_want="$(binary_version libssl3)"
ssl_ver="$(source_version openssl "$ssl_want" '^3\.0\.')"
[ -n "$ssl_ver" ] || { echo "no OpenSSL 3.0.x source package offered" >&2; exit 1; }
ssl_prefix="$deps/openssl-$ssl_ver"
if ! is_built "$ssl_prefix"; then
  t=$(date +%s)
  [ "$ssl_ver" = "$ssl_want" ] || say "OpenSSL $ssl_want is not offered as source; using $ssl_ver"
  say "building OpenSSL $ssl_ver"
  dir="$(fetch_source openssl "$ssl_ver")"
  rm -rf "$ssl_prefix"
  # The folders OpenSSL bakes in (configuration and trust store, engines, provider
  # modules) would otherwise name this machine's build folder, which Windows reads
  # as a folder on the current drive that anyone may create. They name one that
  # only administrators can write; the program loads no configuration file anyway.
  # (Configure takes a --openssldir that is not a Unix absolute path as relative to
  # --prefix, so the Makefile's variables are set instead.)
  win_ssl_dir="C:/Program Files/qkserv/ssl"
  (cd "$dir" &&
    ./Configure mingw64 --cross-compile-prefix=$triple- CC=gcc-posix CXX=g++-posix \
      no-shared no-tests --prefix="$ssl_prefix" --libdir=lib >"$dir/qk-configure.log" 2>&1 &&
    nice -n 10 make -j"$jobs" build_libs "OPENSSLDIR=$win_ssl_dir" \
      "ENGINESDIR=$win_ssl_dir/engines-3" "MODULESDIR=$win_ssl_dir/ossl-modules" \
      >"$dir/qk-build.log" 2>&1 &&
    make install_dev >>"$dir/qk-build.log" 2>&1) ||
    { echo "OpenSSL build failed; see $dir/qk-*.log" >&2; exit 1; }
  mark_built "$ssl_prefix"
  say "OpenSSL $ssl_ver built in $(elapsed "$t")"
fi

# --- CMake-built dependencies -----------------------------------------------------------
cmake_dep() {  # prefix source-dir cmake-args...
  local prefix="$1" dir="$2"
  shift 2
  rm -rf "$prefix" "$dir/qk-build"
  nice -n 10 cmake -S "$dir" -B "$dir/qk-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    "$@" >"$dir/qk-build.log" 2>&1 &&
    nice -n 10 cmake --build "$dir/qk-build" -j "$jobs" >>"$dir/qk-build.log" 2>&1 &&
    cmake --install "$dir/qk-build" >>"$dir/qk-build.log" 2>&1 ||
    { echo "build of $prefix failed; see $dir/qk-build.log" >&2; exit 1; }
  mark_built "$prefix"
}

h2_want="$(binary_version libnghttp2-dev)"
h2_ver="$(source_version nghttp2 "$h2_want" '^1\.')"
h2_prefix="$deps/nghttp2-$h2_ver"
if ! is_built "$h2_prefix"; then
  t=$(date +%s)
  say "building nghttp2 $h2_ver"
  dir="$(fetch_source nghttp2 "$h2_ver")"
  # Without clock_gettime the library falls back to its portable clock (mingw has
  # the function, but the rapid-reset patch's helper then fails to link).
  cmake_dep "$h2_prefix" "$dir" -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON \
    -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF -DHAVE_CLOCK_GETTIME=0
  say "nghttp2 $h2_ver built in $(elapsed "$t")"
fi

u8_want="$(binary_version libutf8proc-dev)"
u8_ver="$(source_version utf8proc "$u8_want" '^2\.')"
u8_prefix="$deps/utf8proc-$u8_ver"
if ! is_built "$u8_prefix"; then
  t=$(date +%s)
  say "building utf8proc $u8_ver"
  dir="$(fetch_source utf8proc "$u8_ver")"
  cmake_dep "$u8_prefix" "$dir" -DUTF8PROC_INSTALL=ON -DUTF8PROC_ENABLE_TESTING=OFF
  say "utf8proc $u8_ver built in $(elapsed "$t")"
fi

gt_ver="$(binary_version libgtest-dev)"
gt_prefix="$deps/googletest-$gt_ver"
if ! is_built "$gt_prefix"; then
  t=$(date +%s)
  say "building GoogleTest $gt_ver"
  work="$deps/src/googletest-$gt_ver"
  rm -rf "$work"
  mkdir -p "$work"
  cp -a /usr/src/googletest/. "$work/"
  cmake_dep "$gt_prefix" "$work" -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON
  say "GoogleTest $gt_ver built in $(elapsed "$t")"
fi

# Boost's Asio and Beast are header-only: Debian's headers, in a folder that holds
# nothing else, so that no other host header can be found for the target.
boost_ver="$(binary_version libboost-dev)"
boost_prefix="$deps/boost-headers-$boost_ver"
if [ ! -L "$boost_prefix/include/boost" ]; then
  mkdir -p "$boost_prefix/include"
  ln -sfn /usr/include/boost "$boost_prefix/include/boost"
fi

# --- the project ----------------------------------------------------------------------
prefixes="$ssl_prefix;$h2_prefix;$u8_prefix;$gt_prefix;$boost_prefix"
say "dependencies: ${prefixes//;/ }"
cd "$root"
cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DQK_WINDOWS_DEPS_PREFIXES="$prefixes" "$@" >/dev/null
cmake --build build-windows -j "$jobs"
say "built build-windows/qkserv.exe"

if [ "$run_tests" = 1 ]; then
  # A Wine prefix of the build's own. The session is started before ctest with every
  # descriptor redirected: Wine's helper processes would otherwise inherit ctest's
  # output pipe and keep it open, and ctest would wait for them.
  export WINEPREFIX="$root/build-windows/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  mkdir -p "$WINEPREFIX"
  # (Fails when a session of this prefix is already running, which is as good.)
  wineserver -p </dev/null >/dev/null 2>&1 || true
  t=$(date +%s)
  wine wineboot -i </dev/null >/dev/null 2>&1
  say "Wine prefix ready in $(elapsed "$t")"
  status=0
  (cd build-windows && ctest --output-on-failure -j "$jobs" --timeout 300) || status=$?
  wineserver -k </dev/null >/dev/null 2>&1 || true
  exit "$status"
fi
