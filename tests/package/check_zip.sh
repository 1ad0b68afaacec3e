#!/usr/bin/env bash
# check_zip.sh ZIP: the Windows zip holds, in one folder named as the zip, exactly
# qkserv.exe, README.txt, LICENSE.txt and THIRD-PARTY-NOTICES.txt; the program is
# an x86-64 Windows program that imports only DLLs shipped with Windows
# (cmake/check-imports.cmake); LICENSE.txt is LICENSE, the notices hold every one
# that the Windows program needs, whole; the text files have Windows line ends.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
zip="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
name="$(basename "$zip" .zip)"
version="${name#qkserv-}"
version="${version%-windows-x86_64}"
fail() { echo "check_zip: $*" >&2; exit 1; }
command -v unzip >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
  --no-install-recommends unzip >/dev/null

unzip -l "$zip"
want="$(printf '%s\n' "$name/" "$name/LICENSE.txt" "$name/README.txt" \
  "$name/THIRD-PARTY-NOTICES.txt" "$name/qkserv.exe")"
got="$(unzip -Z1 "$zip" | LC_ALL=C sort)"
[ "$got" = "$want" ] || fail "the zip holds:"$'\n'"$got"$'\n'"expected:"$'\n'"$want"

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
unzip -q "$zip" -d "$tmp"
dir="$tmp/$name"
objdump=x86_64-w64-mingw32-objdump
"$objdump" -f "$dir/qkserv.exe" | grep -q "file format pei-x86-64" || fail "qkserv.exe is no x86-64 Windows program"
cmake -DOBJDUMP="$objdump" -DPROGRAM="$dir/qkserv.exe" -P "$root/cmake/check-imports.cmake"

for f in README.txt LICENSE.txt THIRD-PARTY-NOTICES.txt; do
  lines="$(wc -l <"$dir/$f")"
  crlf="$(grep -c $'\r$' "$dir/$f" || true)"
  [ "$lines" -gt 0 ] && [ "$crlf" = "$lines" ] || fail "$f: $crlf of $lines lines end in CR LF"
  tr -d '\r' <"$dir/$f" >"$tmp/$f"
done
cmp -s "$tmp/LICENSE.txt" "$root/LICENSE" || fail "LICENSE.txt is not LICENSE"
grep -q "version $version\$" "$tmp/README.txt" || fail "README.txt does not name version $version"
python3 - "$tmp/THIRD-PARTY-NOTICES.txt" "$root/notices" <<'PY' || fail "notices missing"
import sys, pathlib
text = pathlib.Path(sys.argv[1]).read_text()
need = ["boost", "openssl", "nghttp2", "utf8proc", "gcc-runtime", "winpthreads", "mingw-w64-runtime"]
missing = [n for n in need if (pathlib.Path(sys.argv[2]) / (n + ".txt")).read_text() not in text]
if missing:
    print("THIRD-PARTY-NOTICES.txt lacks:", " ".join(missing))
    sys.exit(1)
print("THIRD-PARTY-NOTICES.txt holds:", " ".join(need))
PY
echo "check_zip: $name.zip as expected"
