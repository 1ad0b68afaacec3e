#!/bin/sh
# wine-run.sh PREFIX PROGRAM [ARGS...]: runs a Windows program under Wine in the Wine
# prefix PREFIX (made on first use), headless, passing its exit status through.
#
# The Wine session (wineserver and the helper processes wineboot starts) is started
# here with every descriptor redirected: helpers started by the program itself
# would inherit the caller's output pipe and keep it open, and a caller that reads
# to the end (ctest, ninja) would wait for them. A running session is reused, which
# also makes each start quick. "wineserver -k" with the same WINEPREFIX ends it.
set -eu
WINEPREFIX="$1"
shift
export WINEPREFIX
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko installer prompts in the new prefix.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
mkdir -p "$WINEPREFIX"
(
  flock 9
  # Succeeds only when no session was running: this one then starts it.
  # The session must not inherit the lock (9): the next call would wait for it
  # until the session ends.
  if wineserver -p </dev/null >/dev/null 2>&1 9>&-; then
    wine wineboot </dev/null >/dev/null 2>&1 9>&-
  fi
) 9>"$WINEPREFIX.lock"
exec wine "$@"
