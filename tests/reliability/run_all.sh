#!/usr/bin/env bash
# The long reliability runs, one after another, against a built qkserv: load,
# faults, hostile HTTP/2 clients, the traversal corpus, playlist rewrites and
# freshness across a mount and mapped writes (about 12 minutes in all). Loopback only; each part is bounded and cleans up.
#   tests/reliability/run_all.sh [path/to/qkserv]
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bin="$(realpath "${1:-$here/../../build/qkserv}")"
bb="$here/../blackbox"
status=0
run() {
  echo "== $*"
  "$@" || status=1
}
run "$here/load.sh" "$bin"
run /usr/bin/python3 "$bb/reliability_faults.py" "$bin"
run /usr/bin/python3 "$bb/reliability_h2_hostile.py" "$bin"
run /usr/bin/python3 "$bb/reliability_traversal.py" "$bin"
run /usr/bin/python3 "$bb/reliability_playlist.py" "$bin"
run /usr/bin/python3 "$bb/reliability_freshness.py" "$bin"
[ "$status" = 0 ] && echo "reliability: all passed" || echo "reliability: FAILED"
exit "$status"
