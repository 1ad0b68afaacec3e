#!/bin/sh
# tests/blackbox/wine.sh [BUILD [PROGRAM]]: runs the black-box tests against the
# Windows program under Wine: every case of BUILD/tests/blackbox_tests (a Linux
# test build, default build/) and the quick form of every reliability script,
# with QKSERV=PROGRAM (default build-windows/qkserv.exe) and QKSERV_LAUNCHER
# cmake/wine-run.sh in a Wine prefix of this script's own beside the program
# (wineprefix-blackbox/). Each part is bounded in time (blackbox_tests 15 min,
# each script 7.5; the whole takes about 3 min); the Wine session is ended
# afterwards. Exits 0 when everything passed (skips included), 1 otherwise, 2
# when the tests or the program are missing or Wine does not start.
#
# Extra arguments after PROGRAM go to blackbox_tests (e.g. --gtest_filter=...);
# QK_WINE_PARTS="gtest" or "python" runs only one part.
set -u
SRC=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(realpath "${1:-$SRC/build}")
PROGRAM=$(realpath "${2:-$SRC/build-windows/qkserv.exe}")
[ $# -gt 2 ] && shift 2 || set --
TESTS="$BUILD/tests/blackbox_tests"
PARTS="${QK_WINE_PARTS:-gtest python}"

for f in "$TESTS" "$PROGRAM"; do
  if [ ! -f "$f" ]; then
    echo "wine.sh: $f not found" >&2
    exit 2
  fi
done

WINEPREFIX="$(dirname "$PROGRAM")/wineprefix-blackbox"
WINEDEBUG=-all
WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
export QKSERV="$PROGRAM"
export QKSERV_LAUNCHER="$SRC/cmake/wine-run.sh $WINEPREFIX"

# The session is started here, with no descriptor of ours open in it, and ended
# (with every Windows process left in the prefix) on the way out.
mkdir -p "$WINEPREFIX"
end_session() { wineserver -k 2>/dev/null; wineserver -w 2>/dev/null; }
trap end_session EXIT
trap 'exit 130' INT TERM
end_session
if ! timeout 300 sh -c 'wineserver -p && wine wineboot' </dev/null >/dev/null 2>&1; then
  echo "wine.sh: could not start a Wine session in $WINEPREFIX" >&2
  exit 2
fi

start=$(date +%s)
failed=""
for part in $PARTS; do
  case $part in
  gtest)
    echo "== blackbox_tests against $PROGRAM under Wine"
    timeout -k 10 900 "$TESTS" "$@" || failed="$failed blackbox_tests"
    ;;
  python)
    for name in h2_hostile traversal faults playlist log clients; do
      echo "== reliability_$name --quick against $PROGRAM under Wine"
      timeout -k 10 450 /usr/bin/python3 "$SRC/tests/blackbox/reliability_$name.py" \
        "$PROGRAM" --quick || failed="$failed reliability_$name"
    done
    ;;
  esac
done

# Every server the tests started was ended by its PID: none may be left.
left=""
for d in /proc/[0-9]*; do
  [ "$(cat "$d/comm" 2>/dev/null)" = "qkserv.exe" ] || continue
  tr '\0' '\n' <"$d/environ" 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX" || continue
  left="$left ${d#/proc/}"
done
if [ -n "$left" ]; then
  echo "qkserv.exe left running (PIDs$left)"
  failed="$failed left-running"
fi

echo "== $(($(date +%s) - start)) s under Wine"
if [ -n "$failed" ]; then
  echo "FAILED:$failed"
  exit 1
fi
echo "all passed"
