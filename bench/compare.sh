#!/usr/bin/env bash
# Side-by-side load test of qkserv, nginx (one worker) and lighttpd on loopback, with
# a minimal responder (bench/floor.c) as the floor of the 1 KiB and segment HTTP/1.1
# tables.
#
#   bench/compare.sh [--runs N] [--duration SECONDS] [--qkserv PATH] [--only qkserv]
#                    [--workloads a,b,...] [--markdown FILE] [--smoke] [--cores N]
#
# Every server is pinned to CPU 0 and the load tools to CPU 1. For each workload the
# servers take turns, run after run, each run starting with the next server, so that
# machine noise and position fall on all of them alike; each table shows medians of
# the runs, with [min-max] for requests/s and CPU per request, then qkserv's CPU per
# request against each other server's: the ratio of the medians, and the median of
# the ratios run by run (the steadier of the two on a noisy machine). Server CPU
# comes from utime+stime in /proc/<pid>/stat before and after a run; peak RSS is
# VmHWM after resetting it (clear_refs) before the run.
#
# --smoke: about a second per workload, qkserv only, one run; the exit status is 1
# when any request failed or a workload received no byte (CI runs this).
# --cores N: also the table of 1 and N cores for qkserv and nginx (bench/cores.sh).
#
# Everything runs on 127.0.0.1 on free ports; every load run is bounded in time or
# count; only the processes this script started are stopped. QK_KEEP=1 keeps the
# temporary directory (configurations, logs, raw results) for a look afterwards.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=bench/nginx_conf.sh
. "$here/nginx_conf.sh"
root="$(cd "$here/.." && pwd)"

runs=3
duration=4
smoke=0
only=""
workloads=""
markdown=""
cores=""
qkserv=""
while [ $# -gt 0 ]; do
  a="$1"
  shift
  case "$a" in
    --*=*) set -- "${a#*=}" "$@"; a="${a%%=*}" ;;
  esac
  case "$a" in
    --runs) runs="${1:?--runs needs a value}"; shift ;;
    --duration) duration="${1:?--duration needs a value}"; shift ;;
    --qkserv) qkserv="${1:?--qkserv needs a value}"; shift ;;
    --only) only="${1:?--only needs a value}"; shift ;;
    --workloads) workloads="${1:?--workloads needs a value}"; shift ;;
    --markdown) markdown="${1:?--markdown needs a value}"; shift ;;
    --cores) cores="${1:?--cores needs a value}"; shift ;;
    --smoke) smoke=1 ;;
    -h | --help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "compare.sh: unknown argument $a" >&2; exit 2 ;;
  esac
done
if [ "$smoke" = 1 ]; then
  runs=1
  duration=1
  only=qkserv
fi
if [ -z "$qkserv" ]; then
  # The more recently built of the two, so that a stale benchmark build is not
  # measured by mistake.
  for c in "$root/build-bench/qkserv" "$root/build/qkserv"; do
    if [ -x "$c" ] && { [ -z "$qkserv" ] || [ "$c" -nt "$qkserv" ]; }; then qkserv="$c"; fi
  done
fi
[ -x "${qkserv:-}" ] || { echo "compare.sh: no qkserv binary (build it, or pass --qkserv PATH)" >&2; exit 2; }
qkserv="$(cd "$(dirname "$qkserv")" && pwd)/$(basename "$qkserv")"

# --- tools -------------------------------------------------------------------------
need_pkgs=()
command -v wrk >/dev/null || need_pkgs+=(wrk)
command -v h2load >/dev/null || need_pkgs+=(nghttp2-client)
command -v openssl >/dev/null || need_pkgs+=(openssl)
command -v curl >/dev/null || need_pkgs+=(curl)
command -v cc >/dev/null || need_pkgs+=(gcc libc6-dev)
if [ -z "$only" ]; then
  [ -x /usr/sbin/nginx ] || need_pkgs+=(nginx-light)
  [ -x /usr/sbin/lighttpd ] || need_pkgs+=(lighttpd)
  [ -e /usr/lib/lighttpd/mod_openssl.so ] || need_pkgs+=(lighttpd-mod-openssl)
fi
if [ ${#need_pkgs[@]} -gt 0 ]; then
  echo "installing ${need_pkgs[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  # The packages' own services are not wanted: keep them from starting.
  policy=/usr/sbin/policy-rc.d
  made_policy=0
  if [ ! -e "$policy" ]; then printf '#!/bin/sh\nexit 101\n' >"$policy"; chmod +x "$policy"; made_policy=1; fi
  apt-get install -y --no-install-recommends "${need_pkgs[@]}" >/dev/null ||
    { apt-get update >/dev/null && apt-get install -y --no-install-recommends "${need_pkgs[@]}" >/dev/null; }
  [ "$made_policy" = 1 ] && rm -f "$policy"
fi
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

# --- clean-up of what we started ------------------------------------------------------
work="$(mktemp -d "${TMPDIR:-/tmp}/qk-compare-XXXXXX")"
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [ -n "${QK_KEEP:-}" ] && { echo "kept $work" >&2; return; }
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- corpus --------------------------------------------------------------------------
docs="$work/www"
mkdir -p "$docs/hls" "$docs/dir1000"
head -c 1024 /dev/urandom >"$docs/1k.bin"
head -c 65536 /dev/urandom >"$docs/64k.bin"
head -c $((4 << 20)) /dev/urandom >"$docs/4m.bin"
dd if=/dev/zero of="$docs/256m.bin" bs=1M count=256 status=none
head -c $((188 << 10)) /dev/urandom >"$work/seg"
{
  echo "#EXTM3U"
  echo "#EXT-X-VERSION:3"
  echo "#EXT-X-TARGETDURATION:2"
  for n in $(seq -w 0 199); do
    cp "$work/seg" "$docs/hls/seg$n.ts"
    echo "#EXTINF:2.000,"
    echo "seg$n.ts"
    echo "/hls/seg$n.ts" >>"$work/segpaths"
  done
  echo "#EXT-X-ENDLIST"
} >"$docs/hls/index.m3u8"
(cd "$docs/dir1000" && seq -f 'entry-%04g.txt' 1 1000 | xargs touch)
chmod -R a+rX "$docs"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1,DNS:localhost \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
cat "$work/cert.pem" "$work/key.pem" >"$work/pair.pem"

# --- ports -----------------------------------------------------------------------------
port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# Below the range the kernel hands out as the local ports of outgoing connections:
# a port that a client socket holds looks free here (nothing listens) but cannot
# be bound, and the load tools and tests open many such sockets.
read -r ephemeral_low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || ephemeral_low=32768
[ "$ephemeral_low" -gt 11000 ] || ephemeral_low=32768
next_port=$((10000 + RANDOM % (ephemeral_low - 10500)))
# take_ports SERVER: a free plain and TLS port (not in a subshell: next_port moves on).
take_ports() {
  while ! port_free "$next_port"; do next_port=$((next_port + 1)); done
  port[$1]=$next_port
  next_port=$((next_port + 1))
  while ! port_free "$next_port"; do next_port=$((next_port + 1)); done
  tport[$1]=$next_port
  next_port=$((next_port + 1))
}
# wait_port PORT LOG: waits for a listener, else shows what the server said.
wait_port() {
  for _ in $(seq 1 100); do
    port_free "$1" || return 0
    sleep 0.05
  done
  echo "compare.sh: nothing listens on 127.0.0.1:$1" >&2
  [ -s "$2" ] && tail -n 5 "$2" >&2
  return 1
}

# --- servers -----------------------------------------------------------------------------
# Each server gets one plain and one TLS port (HTTP/2 by ALPN on the latter). pid_<s>
# is the process that serves the plain port, tpid_<s> the TLS one (the same process
# for the peers; qkserv takes -https per process, so it runs twice).
declare -A pid tpid port tport
start_qkserv() {
  take_ports qkserv
  taskset -c 0 "$qkserv" -port "${port[qkserv]}" -dir "$docs" >"$work/qk.log" 2>&1 &
  pid[qkserv]=$!
  pids+=($!)
  taskset -c 0 "$qkserv" -https -cert "$work/pair.pem" -key "$work/pair.pem" \
    -port "${tport[qkserv]}" -dir "$docs" >"$work/qk-tls.log" 2>&1 &
  tpid[qkserv]=$!
  pids+=($!)
  wait_port "${port[qkserv]}" "$work/qk.log"
  wait_port "${tport[qkserv]}" "$work/qk-tls.log"
}

start_nginx() {
  take_ports nginx
  mkdir -p "$work/nginx"
  nginx_conf "$work/nginx" "$docs" "${port[nginx]}" "${tport[nginx]}" "$work/cert.pem" \
    "$work/key.pem" 1 >"$work/nginx/nginx.conf"
  taskset -c 0 /usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" >"$work/nginx/out.log" 2>&1 &
  pid[nginx]=$!
  tpid[nginx]=$!
  pids+=($!)
  wait_port "${port[nginx]}" "$work/nginx/error.log"
  wait_port "${tport[nginx]}" "$work/nginx/error.log"
}

start_lighttpd() {
  take_ports lighttpd
  mkdir -p "$work/lighttpd"
  local mime='mimetype.assign = ( ".bin" => "application/octet-stream", ".ts" => "video/mp2t", ".m3u8" => "application/vnd.apple.mpegurl", ".txt" => "text/plain; charset=utf-8" )'
  if [ -x /usr/share/lighttpd/create-mime.conf.pl ]; then
    mime='include_shell "/usr/share/lighttpd/create-mime.conf.pl"'
  fi
  cat >"$work/lighttpd/lighttpd.conf" <<EOF
server.modules = ( "mod_setenv", "mod_openssl", "mod_dirlisting" )
server.document-root = "$docs"
server.bind = "127.0.0.1"
server.port = ${port[lighttpd]}
server.errorlog = "$work/lighttpd/error.log"
server.max-fds = 16384
server.max-connections = 8192
server.max-keep-alive-requests = 10000000
server.max-keep-alive-idle = 120
$mime
dir-listing.activate = "enable"
setenv.add-response-header = (
  "Access-Control-Allow-Origin" => "*",
  "Access-Control-Allow-Methods" => "GET, HEAD, OPTIONS, POST, PUT, DELETE",
  "Access-Control-Allow-Headers" => "*",
  "Access-Control-Expose-Headers" => "Content-Length, Content-Range, Accept-Ranges",
  "Cache-Control" => "no-store, no-cache, must-revalidate, max-age=0",
  "Pragma" => "no-cache",
  "Expires" => "0"
)
\$SERVER["socket"] == "127.0.0.1:${tport[lighttpd]}" {
  ssl.engine = "enable"
  ssl.pemfile = "$work/cert.pem"
  ssl.privkey = "$work/key.pem"
}
EOF
  taskset -c 0 /usr/sbin/lighttpd -D -f "$work/lighttpd/lighttpd.conf" >"$work/lighttpd/out.log" 2>&1 &
  pid[lighttpd]=$!
  tpid[lighttpd]=$!
  pids+=($!)
  wait_port "${port[lighttpd]}" "$work/lighttpd/error.log"
  wait_port "${tport[lighttpd]}" "$work/lighttpd/error.log"
}

# The floor (bench/floor.c): one prepared reply per request head, the least a
# server can do per request on this kernel; a reference row of the 1 KiB HTTP/1.1
# table, sending byte for byte the reply of the first server started, and of the
# HTTP/1.1 segment table, sending that server's head and then each segment in turn
# by sendfile (a second process, on a port of its own).
start_floor() {
  take_ports floor
  cc -O2 -o "$work/floor" "$here/floor.c"
  curl -s -i "http://127.0.0.1:${port[${servers[0]}]}/1k.bin" >"$work/reply.bin"
  taskset -c 0 "$work/floor" "${port[floor]}" "$work/reply.bin" >"$work/floor.log" 2>&1 &
  pid[floor]=$!
  tpid[floor]=$!
  pids+=($!)
  wait_port "${port[floor]}" "$work/floor.log"
  take_ports floor-files
  curl -s -o /dev/null -D "$work/seghead.bin" "http://127.0.0.1:${port[${servers[0]}]}/hls/seg000.ts"
  taskset -c 0 "$work/floor" "${port[floor-files]}" "$work/seghead.bin" "$docs"/hls/seg*.ts \
    >"$work/floor-files.log" 2>&1 &
  pid[floor-files]=$!
  pids+=($!)
  wait_port "${port[floor-files]}" "$work/floor-files.log"
}
floor_workloads=",1k-http1,seg188k-http1,"

servers=(qkserv nginx lighttpd)
[ -n "$only" ] && servers=("$only")
wants_floor=0
for w in ${floor_workloads//,/ }; do
  if [ -z "$workloads" ] || [[ ",$workloads," == *",$w,"* ]]; then wants_floor=1; fi
done
[ "$smoke" = 0 ] && [ "$wants_floor" = 1 ] && servers+=(floor)
for s in "${servers[@]}"; do "start_$s"; done

# --- measuring -----------------------------------------------------------------------------
cpu_ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }
hz=$(getconf CLK_TCK)
peak_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }

# Workloads: name | tool | scheme | path | extra. Tool "wrk" takes connections in
# extra; "h2" is h2load -c16 -m10.
all_workloads=(
  "1k-http1|wrk|http|/1k.bin|16"
  "1k-https1|wrk|https|/1k.bin|16"
  "1k-h2|h2|https|/1k.bin|16"
  "256m-http1|wrk|http|/256m.bin|16"
  "4m-http1|wrk|http|/4m.bin|16"
  "range64k-http1|wrk|http|/4m.bin|16|Range: bytes=0-65535"
  "seg188k-http1|wrk|http|segments|16"
  "seg188k-h2|h2|https|segments|16"
  "listing1000-http1|wrk|http|/dir1000/|16"
  "1k-1000conns-http1|wrk|http|/1k.bin|1000"
)
declare -A title=(
  [1k-http1]="1 KiB file, HTTP/1.1, 16 connections (wrk)"
  [1k-https1]="1 KiB file, HTTPS/1.1, 16 connections (wrk)"
  [1k-h2]="1 KiB file, HTTP/2 over TLS, 16 connections x 10 streams (h2load)"
  [256m-http1]="256 MiB file, HTTP/1.1, 16 connections"
  [4m-http1]="4 MiB file, HTTP/1.1, 16 connections"
  [range64k-http1]="Range bytes=0-65535 of the 4 MiB file, HTTP/1.1, 16 connections"
  [seg188k-http1]="200 HLS segments of 188 KiB in turn, HTTP/1.1, 16 connections"
  [seg188k-h2]="200 HLS segments of 188 KiB in turn, HTTP/2 over TLS, 16 connections x 10 streams"
  [listing1000-http1]="Listing of a directory of 1,000 entries, HTTP/1.1, 16 connections"
  [1k-1000conns-http1]="1 KiB file, 1,000 keep-alive connections (peak RSS)"
)
selected=()
for w in "${all_workloads[@]}"; do
  name="${w%%|*}"
  if [ -z "$workloads" ] || [[ ",$workloads," == *",$name,"* ]]; then selected+=("$w"); fi
done

results="$work/results.tsv"
: >"$results"

# Runs one workload against one server; appends a line to results.tsv:
# workload server run requests bytes seconds errors p99_us cpu_us peak_kib
run_one() {
  local w="$1" s="$2" r="$3"
  local name tool scheme path conns hdr
  IFS='|' read -r name tool scheme path conns hdr <<<"$w"
  local p="${port[$s]}" sp="${pid[$s]}"
  if [ "$scheme" = https ]; then p="${tport[$s]}"; sp="${tpid[$s]}"; fi
  if [ "$s" = floor ] && [ "$path" = segments ]; then p="${port[floor-files]}"; sp="${pid[floor-files]}"; fi
  local url="$scheme://127.0.0.1:$p"
  local out="$work/run.out"
  echo 5 >"/proc/$sp/clear_refs"
  local c0
  c0=$(cpu_ticks "$sp")
  local requests bytes secs errors p99
  if [ "$tool" = h2 ]; then
    # A request count sized to take about the run's duration at full speed.
    local n=$((40000 * duration))
    [ "$smoke" = 1 ] && n=5000
    local targets=("$url$path")
    if [ "$path" = segments ]; then
      # Fewer requests of a much larger body; h2load takes the URIs in turn.
      n=$((2000 * duration))
      [ "$smoke" = 1 ] && n=500
      sed "s|^|$url|" "$work/segpaths" >"$work/segurls"
      targets=(-i "$work/segurls")
    fi
    timeout $((duration * 10 + 10)) taskset -c 1 h2load -c16 -m10 -t1 -n "$n" -T 10 "${targets[@]}" >"$out" 2>&1 || true
    requests=$(awk '/^status codes:/ { print $3 + 0 }' "$out")
    errors=$(awk -v ok="${requests:-0}" '/^requests:/ { print $2 - ok }' "$out")
    bytes=$(awk '/^traffic:/ { gsub(/[()]/, "", $3); print $3 }' "$out")
    secs=$(awk '/^finished in/ { t = $3; sub(/,$/, "", t); if (t ~ /ms$/) { sub(/ms$/, "", t); t /= 1000 } else sub(/s$/, "", t); print t }' "$out")
    p99=""
  else
    local paths=""
    [ "$path" = segments ] && { paths="$work/segpaths"; path=/hls/seg000.ts; }
    local args=(-t1 -c"$conns" -d"${duration}s" --timeout 10s -s "$here/wrk_report.lua")
    [ -n "${hdr:-}" ] && args+=(-H "$hdr")
    QK_PATHS="$paths" taskset -c 1 wrk "${args[@]}" "$url$path" >"$out" 2>&1 || true
    local line
    line=$(grep '^QKRESULT' "$out" || true)
    requests=$(sed -n 's/.*requests=\([0-9]*\).*/\1/p' <<<"$line")
    bytes=$(sed -n 's/.*bytes=\([0-9]*\).*/\1/p' <<<"$line")
    secs=$(sed -n 's/.*duration_us=\([0-9]*\).*/\1/p' <<<"$line" | awk '{ print $1 / 1e6 }')
    errors=$(sed -n 's/.*errors=\([0-9]*\).*/\1/p' <<<"$line")
    p99=$(sed -n 's/.*p99_us=\([0-9]*\).*/\1/p' <<<"$line")
  fi
  local c1
  c1=$(cpu_ticks "$sp")
  if [ -z "$requests" ] || [ -z "$secs" ]; then
    echo "compare.sh: $name on $s gave no result:" >&2
    tail -5 "$out" >&2
    requests=0 bytes=0 secs=1 errors=1
  fi
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$s" "$r" "$requests" "${bytes:-0}" \
    "$secs" "${errors:-0}" "${p99:--}" "$(((c1 - c0) * 1000000 / hz))" "$(peak_kib "$sp")" >>"$results"
}

echo "qkserv: $qkserv" >&2
load_before="$(uptime)"
echo "load before: $load_before" >&2
for w in "${selected[@]}"; do
  name="${w%%|*}"
  for r in $(seq 1 "$runs"); do
    # Each run starts with the next server, so that no server always runs right
    # after the same one (or first) and position effects average out.
    for i in "${!servers[@]}"; do
      s="${servers[$(((i + r - 1) % ${#servers[@]}))]}"
      [ "$s" = floor ] && [[ "$floor_workloads" != *",$name,"* ]] && continue
      run_one "$w" "$s" "$r"
      echo "  $name run $r $s: $(tail -1 "$results" | cut -f4,7 | tr '\t' ' ') (requests errors)" >&2
    done
  done
done
load_after="$(uptime)"

# --- tables -----------------------------------------------------------------------------
report="$work/report.md"
{
  echo "Load average before ${load_before#*load average: }, after ${load_after#*load average: };" \
    "$runs run(s) of ${duration}s per server and workload."
  echo "Server on CPU 0, load tool on CPU 1; medians, [min-max] over the runs."
  for w in "${selected[@]}"; do
    name="${w%%|*}"
    echo
    echo "### ${title[$name]}"
    echo
    echo "| server | requests/s | MB/s | p99 ms | errors | CPU µs/request | CPU µs/MB | peak RSS MiB |"
    echo "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"
    for s in "${servers[@]}"; do
      awk -F'\t' -v w="$name" -v s="$s" '
        function median(a, n,   i, j, t) {
          for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
          return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
        }
        function range(a, n,   lo, hi, i) { lo = a[1]; hi = a[1]
          for (i = 2; i <= n; i++) { if (a[i] < lo) lo = a[i]; if (a[i] > hi) hi = a[i] }
          return n > 1 ? sprintf(fmt, lo) "-" sprintf(fmt, hi) : "" }
        $1 == w && $2 == s {
          n++; done += $4
          rps[n] = $4 / $6; mbs[n] = $5 / $6 / 1e6; err += $7
          p99[n] = ($8 == "-") ? -1 : $8 / 1000
          cpr[n] = $4 > 0 ? $9 / $4 : 0; cpm[n] = $5 > 0 ? $9 / ($5 / 1e6) : 0; rss[n] = $10 / 1024
        }
        END {
          if (n == 0) exit
          fmt = "%.0f"; r1 = range(rps, n); mr = median(rps, n)
          fmt = "%.1f"; r2 = range(cpr, n); mc = median(cpr, n)
          mp = median(p99, n)
          # A run too short for a whole response (the 256 MiB file) has only bytes.
          rtext = sprintf("%.0f", mr) (r1 == "" ? "" : " [" r1 "]")
          ctext = sprintf("%.1f", mc) (r2 == "" ? "" : " [" r2 "]")
          if (done == 0 || mr < 1) { rtext = "-"; ctext = "-"; mp = -1 }
          printf "| %s | %s | %.1f | %s | %d | %s | %.0f | %.1f |\n", s, rtext,
            median(mbs, n), mp <= 0 ? "-" : sprintf("%.2f", mp), err, ctext, median(cpm, n), median(rss, n)
          if (done > 0 && mr >= 1) printf "%s\t%s\t%f\n", w, s, mc >> medians
        }' medians="$work/medians.tsv" "$results"
    done
    # qkserv's CPU per request against each other row's.
    awk -F'\t' -v w="$name" '
      $1 == w { cpu[$2] = $3; order[++n] = $2 }
      END {
        if (!("qkserv" in cpu) || cpu["qkserv"] <= 0) exit
        line = ""
        for (i = 1; i <= n; i++) if (order[i] != "qkserv" && cpu[order[i]] > 0)
          line = line (line == "" ? "" : ", ") sprintf("%.2fx %s", cpu["qkserv"] / cpu[order[i]], order[i])
        if (line != "") print "\nqkserv CPU per request: " line "."
      }' "$work/medians.tsv" 2>/dev/null || true
    # The same ratios paired run by run: a run measures every server one after
    # the other, so a slow phase of the machine weighs on both sides of a run's
    # ratio, and the median of those ratios moves less than the ratio of medians.
    awk -F'\t' -v w="$name" '
      function median(a, n,   i, j, t) {
        for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
        return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
      }
      $1 == w && $4 > 0 && $9 > 0 {
        cpr[$2, $3] = $9 / $4; runs[$3] = 1
        if (!($2 in seen)) { seen[$2] = 1; order[++n] = $2 }
      }
      END {
        if (!("qkserv" in seen)) exit
        line = ""
        for (i = 1; i <= n; i++) {
          s = order[i]; if (s == "qkserv") continue
          k = 0; delete r
          for (run in runs) if (("qkserv", run) in cpr && (s, run) in cpr) r[++k] = cpr["qkserv", run] / cpr[s, run]
          if (k > 1) line = line (line == "" ? "" : ", ") sprintf("%.2fx %s", median(r, k), s)
        }
        if (line != "") print "Paired run by run (the median of the runs'"'"' ratios): " line "."
      }' "$results"
  done
} >"$report"

# The watcher's idle cost, from the playlist benchmark when it is built.
fp_bench="$(dirname "$qkserv")/bench/playlist_fingerprint_bench"
if [ "$smoke" = 0 ] && [ -x "$fp_bench" ]; then
  {
    echo
    echo "### Watcher tick on a 100,000-file tree (playlist_fingerprint_bench)"
    echo
    echo '```'
    taskset -c 0 "$fp_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true 2>/dev/null |
      grep -E '^(BM_|Benchmark|-)' || true
    echo '```'
  } >>"$report"
fi

# How qkserv and nginx scale from 1 core to N (bench/cores.sh).
if [ -n "$cores" ] && [ "$smoke" = 0 ]; then
  {
    echo
    echo "### 1 and $cores cores"
    echo
    bash "$here/cores.sh" --cores "$cores" --runs "$runs" --duration "$duration" --qkserv "$qkserv"
  } >>"$report"
fi

cat "$report"
[ -n "$markdown" ] && cp "$report" "$markdown"

if [ "$smoke" = 1 ]; then
  bad=$(awk -F'\t' '$7 > 0 || $5 == 0 { print $1 }' "$results")
  if [ -n "$bad" ]; then
    echo "compare.sh: failed requests in: $(echo $bad)" >&2
    exit 1
  fi
fi
