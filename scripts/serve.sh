#!/usr/bin/env bash
# Sets up, builds, and serves the current directory (arguments go to qkserv).
set -euo pipefail
here="$(pwd)"
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" -DQK_TESTS=OFF
cd "$here"
exec "$root/build/qkserv" "$@"
