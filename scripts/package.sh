#!/usr/bin/env bash
# Builds the Debian package of the program, dist/qkserv_<version>-1_<arch>.deb, on
# Debian 12 or 13, as root (or with sudo available): installs what is missing
# (scripts/setup.sh's packages, dpkg-dev, lintian), builds into build-package/,
# installs that build into a staging folder with cmake --install (the program,
# stripped; the manual page; LICENSE and THIRD-PARTY-NOTICES), adds what a Debian
# package holds besides (copyright, changelog, md5sums, the control file with
# Depends worked out by dpkg-shlibdeps from the program's shared libraries, so
# that the package installs on the release it was built on), builds it with
# dpkg-deb and checks it with lintian, which must report no error.
#
#   --windows       also makes dist/qkserv-<version>-windows-x86_64.zip from the
#                   Windows program that scripts/build-windows.sh builds
#                   (build-windows/qkserv.exe): the program, README.txt for Windows
#                   users, LICENSE.txt and THIRD-PARTY-NOTICES.txt; then checks it
#                   (tests/package/check_zip.sh).
#   --windows-only  makes and checks the zip alone.
#
# The version is the one in CMakeLists.txt's project().
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
deb=1
zip=0
for arg in "$@"; do
  case "$arg" in
    --windows) zip=1 ;;
    --windows-only) zip=1 deb=0 ;;
    -h | --help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "package.sh: unknown argument $arg" >&2; exit 2 ;;
  esac
done
say() { echo "package: $*"; }
umask 022
version="$(sed -n 's/^project(qkserv VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)"
[ -n "$version" ] || { echo "package.sh: no version in CMakeLists.txt's project()" >&2; exit 1; }
mkdir -p dist
# The date of the tree's last change (git archive gives every file the commit's
# time): the changelog's, and that of every file in the package and the zip.
stamp="$(date -u -R -r CMakeLists.txt)"
export SOURCE_DATE_EPOCH="$(date -u +%s -r CMakeLists.txt)"

if [ "$deb" = 1 ]; then
  QK_SETUP_EXTRA="dpkg-dev lintian" "$root/scripts/setup.sh"

  arch="$(dpkg --print-architecture)"
  say "building qkserv $version for $arch into build-package/"
  # Debian's hardening flags (stack protector, fortified calls, read-only
  # relocations bound at start); Release's -O3 comes after them and stands.
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  CXXFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
    LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
    cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release -DQK_TESTS=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
  cmake --build build-package

  # dpkg-shlibdeps wants the staged files where a package's build puts them.
  work="$(mktemp -d /var/tmp/qk-package-XXXXXX)"
  trap 'rm -rf "$work"' EXIT
  stage="$work/debian/qkserv"
  DESTDIR="$stage" cmake --install build-package >/dev/null
  # As Debian's own packages are stripped (dh_strip).
  strip --remove-section=.comment --remove-section=.note --strip-unneeded "$stage/usr/bin/qkserv"
  doc="$stage/usr/share/doc/qkserv"
  gzip -9n "$stage/usr/share/man/man1/qkserv.1"
  # Debian's form of the licence: the copyright file (LICENSE's text in it).
  {
    echo "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
    echo "Upstream-Name: DORavod"
    echo "Comment: The notices of the libraries whose code the program contains are in"
    echo " /usr/share/doc/qkserv/THIRD-PARTY-NOTICES.gz."
    echo
    echo "Files: *"
    echo "Copyright: $(sed -n 's/^Copyright (c) //p' LICENSE)"
    echo "License: Expat"
    sed -n '/^Permission is hereby granted/,$p' LICENSE | sed -e 's/^$/./' -e 's/^/ /'
  } >"$doc/copyright"
  rm "$doc/LICENSE"
  printf 'qkserv (%s-1) unstable; urgency=medium\n\n  * Version %s.\n\n -- %s  %s\n' \
    "$version" "$version" "DORavod developers <dev@doravod.example.org>" "$stamp" |
    gzip -9n >"$doc/changelog.Debian.gz"
  gzip -9n "$doc/THIRD-PARTY-NOTICES"

  mkdir -p "$stage/DEBIAN" "$work/debian"
  printf 'Source: qkserv\n\nPackage: qkserv\nArchitecture: any\n' >"$work/debian/control"
  depends="$(cd "$work" && dpkg-shlibdeps -O -edebian/qkserv/usr/bin/qkserv |
    sed -n 's/^shlibs:Depends=//p')"
  [ -n "$depends" ] || { echo "package.sh: dpkg-shlibdeps found no dependencies" >&2; exit 1; }
  (cd "$stage" && find usr -type f -print0 | sort -z | xargs -0 md5sum >DEBIAN/md5sums)
  cat >"$stage/DEBIAN/control" <<EOF
Package: qkserv
Version: $version-1
Architecture: $arch
Maintainer: DORavod developers <dev@doravod.example.org>
Installed-Size: $(du -sk --exclude=DEBIAN "$stage" | cut -f1)
Depends: $depends
Section: httpd
Priority: optional
Homepage: https://doravod.example.org
Description: CORS web server for local media work
 DORavod (qkserv) serves one local directory over HTTP, or HTTPS with HTTP/2,
 to web browsers and browser-based media players on the same machine or the
 local network. Every response carries permissive CORS headers and, unless
 caching is allowed, forbids caching, so that a web player loaded from any
 origin can fetch local HLS and DASH streams, MP4 and audio files, subtitles
 and pictures, and every refresh gets the latest files.
 .
 It can export its built-in localhost certificate for trust stores, and keep
 a playlist.json of the served media library up to date.
EOF
  find "$stage" -exec touch -h -d "$stamp" {} +
  out="dist/qkserv_${version}-1_${arch}.deb"
  dpkg-deb --root-owner-group -Zxz --build "$stage" "$out" >/dev/null
  say "built $out"
  dpkg-deb -I "$out"
  dpkg-deb -c "$out"
  say "lintian $out"
  lint="$(lintian --display-info --pedantic "$out" 2>&1)" || true
  [ -z "$lint" ] || echo "$lint"
  if echo "$lint" | grep -q '^E: '; then
    echo "package.sh: lintian reports errors" >&2
    exit 1
  fi
  say "lintian: no error"
fi

if [ "$zip" = 1 ]; then
  bash "$root/scripts/build-windows.sh"
  QK_SETUP_EXTRA="zip" "$root/scripts/setup.sh"
  name="qkserv-$version-windows-x86_64"
  wwork="$(mktemp -d /var/tmp/qk-zip-XXXXXX)"
  trap 'rm -rf "${work:-}" "$wwork"' EXIT
  cmake --install build-windows --prefix "$wwork/install" --strip >/dev/null
  dir="$wwork/$name"
  mkdir -p "$dir"
  cp "$wwork/install/bin/qkserv.exe" "$dir/"
  # Text files with Windows line ends, named .txt so that a double-click opens them.
  crlf() { sed 's/$/\r/' "$1" >"$2"; }
  sed "s/@VERSION@/$version/" packaging/windows/README.txt >"$wwork/README.txt"
  crlf "$wwork/README.txt" "$dir/README.txt"
  crlf "$wwork/install/share/doc/qkserv/LICENSE" "$dir/LICENSE.txt"
  crlf "$wwork/install/share/doc/qkserv/THIRD-PARTY-NOTICES" "$dir/THIRD-PARTY-NOTICES.txt"
  touch -d "$stamp" "$dir" "$dir"/*
  out="$root/dist/$name.zip"
  rm -f "$out"
  (cd "$wwork" && zip -X -q -r "$out" "$name")
  say "built dist/$name.zip"
  bash "$root/tests/package/check_zip.sh" "$out"
fi
