#!/bin/sh
# manpage_test.sh QKSERV PAGE: the manual page formats without a warning (groff -ww),
# and every option that the program's help lists has an entry in it.
set -eu
qkserv="$1" page="$2"
warnings="$(groff -ww -man -z "$page" 2>&1)" || { echo "groff failed: $warnings"; exit 1; }
[ -z "$warnings" ] || { echo "groff warns:"; echo "$warnings"; exit 1; }
status=0
options="$("$qkserv" -h | sed -n 's/^  \(-[a-z]*\) .*/\1/p')"
[ -n "$options" ] || { echo "no options in the help"; exit 1; }
for o in $options; do
  # An entry: .B or .BI (or .BR) at a line's start, then the option, hyphen escaped.
  if ! grep -Eq "^\.(B|BI|BR) \\\\$o( |$)" "$page"; then
    echo "no entry for $o in $page"
    status=1
  fi
done
[ "$status" = 0 ] && echo "$(echo "$options" | wc -l) options, each with an entry; groff is silent"
exit "$status"
