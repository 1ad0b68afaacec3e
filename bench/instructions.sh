#!/usr/bin/env bash
# User-space instructions per request of qkserv, counted by callgrind: steady from
# run to run (well under 1%) where CPU time on a shared machine is not, so it
# decides small changes to the request path.
#
#   bench/instructions.sh [--qkserv PATH] [--requests N] [--workloads a,b,...]
#
# Workloads: 1k-http1 (1 KiB over HTTP/1.1), 1k-https1 (over HTTPS/1.1), 1k-h2 (over
# HTTP/2, 10 streams per connection), seg188k-http1 (200 HLS segments of 188 KiB in
# turn over HTTP/1.1). Each runs the server alone under callgrind on one CPU, warms
# it up with a first load, zeroes the counters, then sends N requests over 16
# connections with h2load and prints the instructions counted divided by N. Only
# 127.0.0.1, on a free port; every load is bounded in count.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
qkserv="$root/build-bench/qkserv"
requests=20000
workloads="1k-http1,1k-https1,1k-h2,seg188k-http1"
while [ $# -gt 0 ]; do
  case "$1" in
    --qkserv) qkserv="${2:?--qkserv needs a value}"; shift 2 ;;
    --requests) requests="${2:?--requests needs a value}"; shift 2 ;;
    --workloads) workloads="${2:?--workloads needs a value}"; shift 2 ;;
    -h | --help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "instructions.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -x "$qkserv" ] || { echo "instructions.sh: no qkserv binary at $qkserv" >&2; exit 2; }
for tool in valgrind callgrind_control h2load openssl; do
  command -v "$tool" >/dev/null || { echo "instructions.sh: $tool is needed" >&2; exit 2; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/qk-instr-XXXXXX")"
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

docs="$work/www"
mkdir -p "$docs/hls"
head -c 1024 /dev/urandom >"$docs/1k.bin"
head -c $((188 << 10)) /dev/urandom >"$work/seg"
for n in $(seq -w 0 199); do
  cp "$work/seg" "$docs/hls/seg$n.ts"
  echo "/hls/seg$n.ts" >>"$work/segpaths"
done
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1,DNS:localhost \
  -keyout "$work/pair.pem" -out "$work/cert.pem" 2>/dev/null
cat "$work/cert.pem" >>"$work/pair.pem"

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port=$((20000 + RANDOM % 10000))

# run WORKLOAD: starts the server under callgrind, loads it, prints the figure.
run() {
  local name="$1" scheme=http tls=() load=()
  while ! port_free "$port"; do port=$((port + 1)); done
  case "$name" in
    1k-http1) load=(--h1 -c 16 "http://127.0.0.1:PORT/1k.bin") ;;
    1k-https1) scheme=https; load=(--h1 -c 16 "https://127.0.0.1:PORT/1k.bin") ;;
    1k-h2) scheme=https; load=(-c 16 -m 10 "https://127.0.0.1:PORT/1k.bin") ;;
    seg188k-http1)
      # h2load takes the address from the first URI of the list.
      sed "s|^|http://127.0.0.1:$port|" "$work/segpaths" >"$work/segurls"
      load=(--h1 -c 16 -i "$work/segurls") ;;
    *) echo "instructions.sh: unknown workload $name" >&2; return 2 ;;
  esac
  [ "$scheme" = https ] && tls=(-https -cert "$work/pair.pem" -key "$work/pair.pem")
  load=("${load[@]/PORT/$port}")
  taskset -c 0 valgrind --tool=callgrind --callgrind-out-file="$work/cg.%p" \
    "$qkserv" -port "$port" -dir "$docs" "${tls[@]}" >"$work/server.log" 2>&1 &
  server=$!
  for _ in $(seq 1 300); do
    port_free "$port" || break
    sleep 0.1
  done
  port_free "$port" && { echo "instructions.sh: the server did not listen" >&2; tail -n 5 "$work/server.log" >&2; return 1; }
  taskset -c 1 h2load -n 2000 "${load[@]}" >/dev/null
  callgrind_control -z "$server" >/dev/null 2>&1
  local out
  out="$(taskset -c 1 h2load -n "$requests" "${load[@]}")"
  callgrind_control -d "$server" >/dev/null 2>&1
  local ok
  ok="$(echo "$out" | sed -n 's/.* \([0-9]*\) succeeded.*/\1/p' | head -n 1)"
  kill "$server"
  wait "$server" 2>/dev/null || true
  server=""
  local ir
  ir="$(cat "$work"/cg.*.1 2>/dev/null | sed -n 's/^summary: \([0-9]*\).*/\1/p' | head -n 1)"
  rm -f "$work"/cg.*
  if [ -z "$ir" ] || [ "${ok:-0}" != "$requests" ]; then
    echo "instructions.sh: $name: no count (succeeded: ${ok:-none})" >&2
    return 1
  fi
  printf '%-14s %8d instructions per request\n' "$name" $((ir / requests))
  port=$((port + 1))
}

IFS=, read -r -a list <<<"$workloads"
for w in "${list[@]}"; do run "$w"; done
