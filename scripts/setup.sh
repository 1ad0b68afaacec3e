#!/usr/bin/env bash
# Installs the Debian 12 or 13 packages that building, serving and testing need,
# when any is missing. Run as root (or with sudo available).
#
# With --test it also sets up the player tests (tests/players): Chromium, ffmpeg,
# NSS's certutil, Node.js and npm when no node is installed, and the player
# libraries from tests/players/package-lock.json (npm ci, again only when the lock
# file changed), and groff for the manual page's test. The serve command does
# without all of these.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
for_tests=0
[ "${1:-}" = "--test" ] && for_tests=1

packages=(
  g++ cmake ninja-build pkg-config
  libboost-dev libnghttp2-dev libutf8proc-dev libssl-dev openssl
  libgtest-dev libbenchmark-dev
  curl python3 python3-h2 nghttp2-client
)
if [ "$for_tests" = 1 ]; then
  packages+=(chromium ffmpeg libnss3-tools groff-base)
  # A Node.js from elsewhere (another repository's nodejs, or one in /usr/local)
  # stays; Debian's nodejs and npm come in only where there is none.
  command -v node >/dev/null || packages+=(nodejs)
  command -v npm >/dev/null || packages+=(npm)
fi
if [ "${QK_SETUP_EXTRA:-}" != "" ]; then
  # shellcheck disable=SC2206
  packages+=(${QK_SETUP_EXTRA})
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ "$for_tests" = 1 ]; then
  players="$root/tests/players"
  stamp="$players/node_modules/.qk-package-lock.json"
  if ! cmp -s "$players/package-lock.json" "$stamp"; then
    echo "installing the player libraries (npm ci in tests/players)"
    (cd "$players" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    cp "$players/package-lock.json" "$stamp"
  fi
fi
