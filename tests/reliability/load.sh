#!/usr/bin/env bash
# Load: wrk with 1,000 concurrent keep-alive connections on a 1 KiB file, twice,
# requiring at least 100,000 requests in all, no socket errors or non-2xx replies,
# resident memory flat from the first run to the second and descriptors back to
# where they started; then 1,000 idle open connections while new clients are
# timed. Everything stays on loopback and ends on its own.
#   tests/reliability/load.sh [path/to/qkserv] [seconds-per-wrk-run (default 10)]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bin="$(realpath "${1:-$here/../../build/qkserv}")"
secs="${2:-10}"
ulimit -n "$(ulimit -Hn)"
tmp="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
head -c 1024 /dev/urandom >"$tmp/1k.bin"
port="$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
"$bin" -port "$port" -dir "$tmp" >/dev/null 2>"$tmp/err" </dev/null &
pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/1k.bin" && break
  sleep 0.05
done
rss() { awk '/^VmRSS/ {print $2}' "/proc/$pid/status"; }
fds() { ls "/proc/$pid/fd" | wc -l; }
fail=0
fds0=$(fds)
rss0=$(rss)
total=0
declare -a after
for run in 1 2; do
  out="$(wrk -t2 -c1000 -d"${secs}s" --timeout 5s "http://127.0.0.1:$port/1k.bin")"
  reqs=$(sed -n 's/^ *\([0-9]*\) requests in.*/\1/p' <<<"$out")
  errs=$(sed -n 's/^ *Socket errors: *//p' <<<"$out")
  non2xx=$(sed -n 's/^ *Non-2xx or 3xx responses: *//p' <<<"$out")
  rps=$(sed -n 's/^Requests\/sec: *//p' <<<"$out")
  after[$run]=$(rss)
  total=$((total + reqs))
  echo "wrk run $run: $reqs requests (${rps}/s), socket errors: ${errs:-none}, non-2xx: ${non2xx:-0}, RSS ${after[$run]} KiB"
  if [ -n "$errs" ] || [ -n "$non2xx" ]; then fail=1; fi
done
sleep 1
fds1=$(fds)
growth=$(( after[2] - after[1] ))
echo "load: $total requests; RSS $rss0 -> ${after[1]} -> ${after[2]} KiB (second run +$growth KiB); fds $fds0 -> $fds1"
# Flat: the second run of the same load adds less than 10% (and 8 MiB at most).
if [ "$total" -lt 100000 ] || [ "$fds1" -gt "$fds0" ] || [ "$growth" -gt $(( after[1] / 10 + 1024 )) ] \
  || [ "$growth" -gt 8192 ]; then
  fail=1
fi

/usr/bin/python3 - "$port" "$pid" <<'PY' || fail=1
import os, socket, sys, time
port, pid = int(sys.argv[1]), sys.argv[2]
idle = [socket.create_connection(("127.0.0.1", port)) for _ in range(1000)]
time.sleep(0.5)
fds = len(os.listdir(f"/proc/{pid}/fd"))
times = []
for _ in range(300):
    t = time.time()
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(b"GET /1k.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        data = b""
        while True:
            c = s.recv(65536)
            if not c:
                break
            data += c
    ok = data.startswith(b"HTTP/1.1 200") and len(data) > 1024
    times.append(time.time() - t if ok else 99)
for s in idle:
    s.close()
times.sort()
p50, p99 = times[len(times) // 2], times[int(len(times) * 0.99)]
print(f"idle: 1000 idle connections open (server fds {fds}); 300 new clients p50 "
      f"{p50 * 1000:.1f} ms, p99 {p99 * 1000:.1f} ms, max {times[-1] * 1000:.1f} ms")
sys.exit(0 if p99 < 0.2 and fds >= 1000 else 1)
PY
if ! kill -0 "$pid" 2>/dev/null; then echo "server died"; fail=1; fi
[ "$fail" = 0 ] && echo "load: passed" || echo "load: FAILED"
exit "$fail"
