#!/usr/bin/env bash
# fresh_install.sh [SUITE...]: for each Debian release (default: bookworm and
# trixie), builds the Debian package with scripts/package.sh on a fresh root of
# that release, then installs and tries it on another fresh root of the same
# release (tests/package/install_test.sh), where nothing but minbase is installed,
# so that apt-get must pull in every dependency. Each root is made by
# scripts/fresh-debian.sh from the committed tree. As root; a few minutes a release.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
suites=("$@")
[ ${#suites[@]} -gt 0 ] || suites=(bookworm trixie)
[ "$(id -u)" -eq 0 ] || { echo "fresh_install.sh: run as root" >&2; exit 2; }
share="$(mktemp -d /var/tmp/qk-package-test-XXXXXX)"
trap 'rm -rf "$share"' EXIT
for suite in "${suites[@]}"; do
  t0=$(date +%s)
  mkdir -p "$share/$suite"
  echo "== $suite: the package built on a fresh root"
  bash "$root/scripts/fresh-debian.sh" --suite "$suite" --share "$share/$suite" -- \
    bash -c 'scripts/package.sh && cp dist/qkserv_*.deb /share/'
  deb="$(cd "$share/$suite" && ls qkserv_*.deb)"
  echo "== $suite: $deb installed and tried on another fresh root"
  bash "$root/scripts/fresh-debian.sh" --suite "$suite" --share "$share/$suite" -- \
    bash tests/package/install_test.sh "/share/$deb"
  echo "== $suite: passed in $(( $(date +%s) - t0 ))s"
done
