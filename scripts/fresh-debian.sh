#!/usr/bin/env bash
# Runs a command in a fresh minimal Debian root, as on a newly installed machine:
# the project's committed tree (git archive HEAD) in /src, nothing installed but
# Debian's minbase and ca-certificates, no package lists, commands run as root.
#
#   scripts/fresh-debian.sh [--suite trixie] [--keep DIR] [--share DIR] -- COMMAND [ARG...]
#
# The root is made with debootstrap from this machine's own Debian mirror, with
# the suite's main, -updates and -security sources and the apt settings this
# machine needs to reach the mirror; it shares the machine's kernel, network,
# /proc, /sys and /dev (it is not a sandbox). It is removed afterwards unless
# --keep names a folder to make it in and keep it. --share mounts a folder of this
# machine at /share in the root, for files to go in or come out. Run as root. The
# command's exit status is the script's; setting up the root fails with 3.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

suite=trixie
keep=""
share=""
while [ $# -gt 0 ]; do
  case "$1" in
    --suite) suite="${2:?--suite needs a value}"; shift 2 ;;
    --keep) keep="${2:?--keep needs a folder}"; shift 2 ;;
    --share) share="$(cd "${2:?--share needs a folder}" && pwd)"; shift 2 ;;
    --) shift; break ;;
    -h | --help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "fresh-debian.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ $# -gt 0 ] || { echo "fresh-debian.sh: no command given" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "fresh-debian.sh: run as root" >&2; exit 2; }
fail() { echo "fresh-debian.sh: $*" >&2; exit 3; }

if ! command -v debootstrap >/dev/null; then
  echo "installing debootstrap" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null ||
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
      --no-install-recommends debootstrap >/dev/null; } || fail "cannot install debootstrap"
fi

# The machine's own mirror: the first binary source it lists.
mirror="$(
  {
    sed -n 's/^[[:space:]]*URIs:[[:space:]]*\([^[:space:]]*\).*/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null
    sed -E -n 's/^[[:space:]]*deb[[:space:]]+(\[[^]]*\][[:space:]]+)?([^[:space:]]+).*/\2/p' \
      /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null
  } | grep -v -- '-security' | head -n 1
)" || true
mirror="${mirror:-http://deb.debian.org/debian}"
mirror="${mirror%/}"

if [ -n "$keep" ]; then
  mkdir -p "$keep"
  dir="$(cd "$keep" && pwd)"
  [ -z "$(ls -A "$dir")" ] || fail "$dir is not empty"
else
  dir="$(mktemp -d /var/tmp/qk-fresh-XXXXXX)"
fi
chmod 755 "$dir"  # a root directory as any system's (apt's own user reads below it)

mounted=()
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" 2>/dev/null || true; done
  # Only a folder this script made and nothing is mounted in any more.
  if [ -z "$keep" ] && ! grep -q " $dir/" /proc/mounts; then rm -rf --one-file-system "$dir"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start=$(date +%s)
echo "fresh-debian.sh: debootstrap $suite (minbase) from $mirror into $dir" >&2
debootstrap --variant=minbase --include=ca-certificates --components=main "$suite" "$dir" \
  "$mirror" >"$dir.debootstrap.log" 2>&1 || { tail -n 20 "$dir.debootstrap.log" >&2; fail "debootstrap failed"; }
rm -f "$dir.debootstrap.log"

security="${mirror%/debian}/debian-security"
printf 'deb %s %s main\ndeb %s %s-updates main\ndeb %s %s-security main\n' \
  "$mirror" "$suite" "$mirror" "$suite" "$security" "$suite" >"$dir/etc/apt/sources.list"
rm -f "$dir"/etc/apt/sources.list.d/*
# What this machine's apt needs to reach its mirror (date checks, proxies).
apt-config dump 2>/dev/null | grep -E '^Acquire::(Check-Valid-Until|Check-Date|(https?|ftp)::Proxy)( |::)' \
  >"$dir/etc/apt/apt.conf.d/00host-mirror" || true
# As a minimal image has it: no package lists until apt-get update.
find "$dir/var/lib/apt/lists" -maxdepth 1 -type f ! -name lock -delete
cp -L /etc/resolv.conf "$dir/etc/resolv.conf"
# This machine's own extra certificate authorities, where its network intercepts
# TLS to the registries: told to Node.js alone (npm), as a real machine needs none.
extra_ca=""
if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
  cat /usr/local/share/ca-certificates/*.crt >"$dir/etc/host-extra-ca.pem"
  extra_ca=/etc/host-extra-ca.pem
fi

for m in proc sys dev dev/pts; do
  mount --bind "/$m" "$dir/$m"
  mounted+=("$dir/$m")
  mount --make-private "$dir/$m"
done
# A /dev/shm of its own (Chromium uses it).
mount -t tmpfs -o nosuid,nodev,mode=1777 fresh-shm "$dir/dev/shm"
mounted+=("$dir/dev/shm")
if [ -n "$share" ]; then
  mkdir -p "$dir/share"
  mount --bind "$share" "$dir/share"
  mounted+=("$dir/share")
fi
mkdir -p "$dir/src"
git -C "$root" archive --format=tar HEAD | tar -x -C "$dir/src"
echo "fresh-debian.sh: root ready in $(($(date +%s) - start)) s; running: $*" >&2

status=0
env -i HOME=/root LANG=C.UTF-8 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  ${extra_ca:+NODE_EXTRA_CA_CERTS=$extra_ca} \
  chroot "$dir" /bin/bash -c 'cd /src && exec "$@"' fresh "$@" </dev/null || status=$?
echo "fresh-debian.sh: the command ended with status $status after $(($(date +%s) - start)) s" >&2
exit "$status"
