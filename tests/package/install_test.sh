#!/usr/bin/env bash
# install_test.sh DEB: installs the Debian package as a user would, on a fresh root
# of the release it was built on (run by tests/package/fresh_install.sh inside
# scripts/fresh-debian.sh), and tries it: apt-get pulls its dependencies, qkserv -h
# prints the help, a file is served over plain HTTP and, with -https, over HTTP/2
# to a client that trusts the exported certificate, man -w finds the manual page,
# and apt-get remove leaves none of the package's files behind. As root, on loopback
# ports the test finds free.
set -euo pipefail
deb="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
fail() { echo "install_test: FAIL: $*" >&2; exit 1; }
step() { echo "install_test: $*"; }
export DEBIAN_FRONTEND=noninteractive
apt_install() { apt-get install -y -qq --no-install-recommends "$@" >/dev/null; }

apt-get update -qq
before="$(dpkg-query -W -f='${Package}\n' | sort)"
step "apt-get install $(basename "$deb")"
apt-get install -y --no-install-recommends "$deb" | grep -E '^(Setting up|Unpacking) '
pulled="$(comm -13 <(echo "$before") <(dpkg-query -W -f='${Package}\n' | sort) | grep -vx qkserv || true)"
# Every package the Depends names is installed now; a minimal root has neither
# nghttp2's nor utf8proc's library, so apt-get must have pulled some in.
for dep in $(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *\([^ (]*\).*/\1/'); do
  dpkg-query -W -f='${Status}' "$dep" 2>/dev/null | grep -q "install ok installed" ||
    fail "the dependency $dep is not installed"
done
[ -n "$pulled" ] || fail "apt-get pulled in nothing"
step "pulled in: $(echo $pulled)"
files="$(dpkg -L qkserv)"
[ "$(command -v qkserv)" = /usr/bin/qkserv ] || fail "qkserv is not /usr/bin/qkserv"

help="$(qkserv -h)" || fail "qkserv -h exited with $?"
echo "$help" | grep -qx 'Usage:' || fail "qkserv -h printed no help"
echo "$help" | grep -q '^  -writecert ' || fail "the help lists no -writecert"
step "qkserv -h: $(echo "$help" | wc -l) lines, status 0"

# The clients (installed after the package, so that they pull in nothing for it),
# and man, which a minimal root lacks.
apt_install curl man-db

mkdir -p /tmp/x /tmp/cert
printf 'hello from qkserv\n' >/tmp/x/hello.txt
qkserv -writecert -dir /tmp/cert >/dev/null || fail "qkserv -writecert failed"

pid=""
stop() { [ -z "$pid" ] || { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }; pid=""; }
trap stop EXIT
# Starts qkserv on a free port below the kernel's range for outgoing connections;
# a port that another program holds ends it with "server stopped", and the next
# is tried. Sets pid and port.
start() {
  local tries
  for tries in 1 2 3 4 5 6 7 8; do
    port=$((20000 + RANDOM % 12000))
    qkserv -dir /tmp/x -port "$port" "$@" >/tmp/qkserv.out 2>/tmp/qkserv.err &
    pid=$!
    for _ in $(seq 50); do
      grep -q 'Press Ctrl+C to stop.' /tmp/qkserv.out 2>/dev/null && break
      sleep 0.1
    done
    sleep 0.3
    if kill -0 "$pid" 2>/dev/null; then return 0; fi
    wait "$pid" 2>/dev/null || true
    pid=""
  done
  cat /tmp/qkserv.err >&2
  fail "qkserv did not start"
}
fetch() {  # URL [curl options]: the body, and the HTTP version on the last line
  local url="$1"
  shift
  for _ in $(seq 30); do
    if curl -sS --max-time 5 -w '%{http_version}\n' "$@" "$url" 2>/dev/null; then return 0; fi
    sleep 0.2
  done
  fail "no answer from $url"
}

start
got="$(fetch "http://127.0.0.1:$port/hello.txt")"
[ "$got" = $'hello from qkserv\n1.1' ] || fail "over HTTP got: $got"
step "HTTP/1.1 on 127.0.0.1:$port: hello.txt served"
stop

start -https
got="$(fetch "https://localhost:$port/hello.txt" --http2 --cacert /tmp/cert/qkserver.crt)"
[ "$got" = $'hello from qkserv\n2' ] || fail "over HTTPS got: $got"
step "HTTP/2 over TLS on localhost:$port, exported certificate trusted: hello.txt served"
stop

page="$(man -w qkserv)" || fail "man -w qkserv found nothing"
[ "$page" = /usr/share/man/man1/qkserv.1.gz ] || fail "man -w qkserv: $page"
# Rendered from the file (-l): a page man finds by name may be kept formatted in
# man-db's own cache, which is no file of the package's.
warnings="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)" || true
[ -z "$warnings" ] || fail "man warns: $warnings"
step "man -w qkserv: $page, rendered without warnings"

step "apt-get remove qkserv"
apt-get remove -y qkserv | grep -E '^Removing '
status="$(dpkg-query -W -f='${db:Status-Status}' qkserv 2>/dev/null || echo not-installed)"
[ "$status" = not-installed ] || fail "after remove the package's status is $status"
left=""
while read -r f; do
  # The folders that other packages share stay; the package's own do not.
  case "$f" in /. | /usr | /usr/bin | /usr/share | /usr/share/doc | /usr/share/man | /usr/share/man/man1) continue ;; esac
  [ ! -e "$f" ] || left="$left $f"
done <<<"$files"
[ -z "$left" ] || fail "left behind:$left"
found="$(find / -xdev -path /src -prune -o -path /share -prune -o -path /proc -prune \
  -o -name '*qkserv*' -print 2>/dev/null | grep -v '^/tmp/' || true)"
[ -z "$found" ] || fail "files named after qkserv remain: $found"
step "removed: none of its $(echo "$files" | wc -l) paths left, no file named after it"
echo "install_test: PASS"
