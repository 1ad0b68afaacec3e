#!/usr/bin/env bash
# How qkserv and nginx scale with cores: the 1 KiB file over HTTP/1.1 (wrk) and
# over HTTP/2 on TLS (h2load, 10 streams a connection), each server pinned to
# CPUs 0..N-1 (nginx with one worker per core), the load tool on every CPU above
# them, 16 connections per server core. Prints requests per second
# and server CPU µs per request (utime+stime of every process of the server),
# medians of the runs, for 1 core and for N.
#
#   bench/cores.sh [--cores N] [--runs R] [--duration SECONDS] [--qkserv PATH]
#
# N defaults to as many as leave three CPUs for the load, at most 8. Only
# 127.0.0.1, on free ports; every run is bounded in time.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=bench/nginx_conf.sh
. "$here/nginx_conf.sh"
root="$(cd "$here/.." && pwd)"

cpus=$(nproc)
cores=$((cpus - 3 < 8 ? cpus - 3 : 8))
runs=3
duration=4
qkserv="$root/build-bench/qkserv"
while [ $# -gt 0 ]; do
  case "$1" in
    --cores) cores="${2:?--cores needs a value}"; shift 2 ;;
    --runs) runs="${2:?--runs needs a value}"; shift 2 ;;
    --duration) duration="${2:?--duration needs a value}"; shift 2 ;;
    --qkserv) qkserv="${2:?--qkserv needs a value}"; shift 2 ;;
    -h | --help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "cores.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ "$cores" -ge 1 ] && [ $((cores + 1)) -le "$cpus" ] ||
  { echo "cores.sh: $cpus CPUs leave no room for $cores server cores and the load" >&2; exit 2; }
[ -x "$qkserv" ] || { echo "cores.sh: no qkserv binary at $qkserv" >&2; exit 2; }
for tool in wrk h2load openssl; do
  command -v "$tool" >/dev/null || { echo "cores.sh: $tool is needed (bench/compare.sh installs it)" >&2; exit 2; }
done
[ -x /usr/sbin/nginx ] || { echo "cores.sh: nginx is needed (bench/compare.sh installs it)" >&2; exit 2; }
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

work="$(mktemp -d "${TMPDIR:-/tmp}/qk-cores-XXXXXX")"
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$work/www"
head -c 1024 /dev/urandom >"$work/www/1k.bin"
chmod -R a+rX "$work/www"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1,DNS:localhost \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
cat "$work/cert.pem" "$work/key.pem" >"$work/pair.pem"

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
next_port=$((10000 + RANDOM % 20000))
# take_port VAR: a free port into VAR (not in a subshell: next_port moves on).
take_port() {
  while ! port_free "$next_port"; do next_port=$((next_port + 1)); done
  printf -v "$1" '%s' "$next_port"
  next_port=$((next_port + 1))
}
wait_port() {
  for _ in $(seq 1 100); do
    port_free "$1" || return 0
    sleep 0.05
  done
  echo "cores.sh: nothing listens on 127.0.0.1:$1" >&2
  return 1
}

# The CPU time of a process and its children (nginx's workers), in ticks.
ticks() {
  local total=0 p
  for p in "$1" $(pgrep -P "$1" || true); do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}

start() {  # SERVER N PORT TLSPORT: starts it pinned to CPUs 0..N-1; sets server_pid
  local s="$1" n="$2" port="$3" tport="$4"
  case "$s" in
    qkserv-h1) taskset -c "0-$((n - 1))" "$qkserv" -port "$port" -dir "$work/www" >/dev/null 2>&1 & ;;
    qkserv-h2) taskset -c "0-$((n - 1))" "$qkserv" -https -cert "$work/pair.pem" -key "$work/pair.pem" \
                 -port "$tport" -dir "$work/www" >/dev/null 2>&1 & ;;
    nginx)
      mkdir -p "$work/nginx$n"
      nginx_conf "$work/nginx$n" "$work/www" "$port" "$tport" "$work/cert.pem" "$work/key.pem" \
        "$n" >"$work/nginx$n/nginx.conf"
      taskset -c "0-$((n - 1))" /usr/sbin/nginx -c "$work/nginx$n/nginx.conf" >/dev/null 2>&1 & ;;
  esac
  server_pid=$!
  pids+=("$server_pid")
}

# One run: prints "requests/s cpu-µs-per-request".
measure() {  # SERVER N PROTOCOL
  local s="$1" n="$2" proto="$3" port tport first last conns c0 c1 reqs out
  take_port port
  take_port tport
  start "$s" "$n" "$port" "$tport"
  if [ "$proto" = h1 ]; then wait_port "$port"; else wait_port "$tport"; fi
  first=$n
  last=$((cpus - 1))
  conns=$((16 * n))
  local threads=$((last - first + 1))
  [ "$threads" -gt "$conns" ] && threads=$conns
  if [ "$proto" = h1 ]; then
    taskset -c "$first-$last" wrk -t "$threads" -c "$conns" -d 1 "http://127.0.0.1:$port/1k.bin" >/dev/null
    c0=$(ticks "$server_pid")
    out="$(taskset -c "$first-$last" wrk -t "$threads" -c "$conns" -d "$duration" "http://127.0.0.1:$port/1k.bin")"
    c1=$(ticks "$server_pid")
    reqs=$(echo "$out" | awk '/requests in/ {print $1}')
  else
    taskset -c "$first-$last" h2load -t "$threads" -c "$conns" -m 10 -D 1 "https://127.0.0.1:$tport/1k.bin" >/dev/null
    c0=$(ticks "$server_pid")
    out="$(taskset -c "$first-$last" h2load -t "$threads" -c "$conns" -m 10 -D "$duration" "https://127.0.0.1:$tport/1k.bin")"
    c1=$(ticks "$server_pid")
    reqs=$(echo "$out" | awk '/^requests:/ {print $8}')
  fi
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  local hz
  hz=$(getconf CLK_TCK)
  awk -v r="$reqs" -v d="$duration" -v t=$((c1 - c0)) -v hz="$hz" \
    'BEGIN { if (r > 0) printf "%d %.2f\n", r / d, t * 1e6 / hz / r; else print "0 0" }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "Servers on CPUs 0..N-1, the load on the CPUs above; the 1 KiB file, 16 connections per server core; medians of $runs runs of ${duration}s."
echo
echo "| | qkserv, 1 core | qkserv, $cores cores | nginx, 1 core | nginx, $cores cores |"
echo "| --- | ---: | ---: | ---: | ---: |"
for proto in h1 h2; do
  declare -A rps=() cpu=()
  for n in 1 "$cores"; do
    for s in qkserv nginx; do
      name="$s"
      [ "$s" = qkserv ] && name="qkserv-$proto"
      : >"$work/r" && : >"$work/c"
      for _ in $(seq 1 "$runs"); do
        measure "$name" "$n" "$proto" >"$work/m"
        read -r r c <"$work/m"
        echo "$r" >>"$work/r"
        echo "$c" >>"$work/c"
      done
      rps[$s$n]=$(median <"$work/r")
      cpu[$s$n]=$(median <"$work/c")
    done
  done
  label="HTTP/1.1"
  [ "$proto" = h2 ] && label="HTTP/2"
  echo "| $label requests/s | ${rps[qkserv1]} | ${rps[qkserv$cores]} | ${rps[nginx1]} | ${rps[nginx$cores]} |"
  echo "| $label CPU µs/request | ${cpu[qkserv1]} | ${cpu[qkserv$cores]} | ${cpu[nginx1]} | ${cpu[nginx$cores]} |"
  unset rps cpu
done
