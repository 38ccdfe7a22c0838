#!/usr/bin/env bash
# The manual pages pass `mandoc -T lint` without a message. mandoc checks
# cross references against the manual tree at /usr/share/man, so the check
# runs in a private mount namespace over a small tree that holds our pages
# and the system pages they refer to, with its own index.
set -euo pipefail
src=$(realpath "$1")

. "$(dirname "$0")/../../testkit/kit.sh"

tree=$KIT/man
mkdir -p "$tree/man8"
cp "$src"/*.8 "$tree/man8/"
# The system pages named by .Xr and not ours: copied when the machine has
# them, so that a reference to a missing page is still reported.
sed -n 's/^\.Xr \([^ ]*\) \([0-9]\).*/\1.\2/p' "$src"/*.8 | sort -u | while read -r ref; do
  section=${ref##*.}
  for page in /usr/share/man/man"$section"/"$ref" /usr/share/man/man"$section"/"$ref".gz; do
    if [ -e "$page" ] && [ ! -e "$tree/man$section/$(basename "$page" .gz)" ]; then
      mkdir -p "$tree/man$section"
      cp "$page" "$tree/man$section/"
    fi
  done
done
mount --bind "$tree" /usr/share/man
makewhatis /usr/share/man

status=0
for page in "$src"/*.8; do
  out=$(mandoc -T lint "$page" 2>&1) || true
  if [ -n "$out" ]; then
    echo "FAIL: $(basename "$page")"; echo "$out"; status=1
  else
    echo "ok: $(basename "$page")"
  fi
done
exit $status
