#!/usr/bin/env bash
# A package build that cannot ask dpkg-architecture for the architecture
# must fail and say so, not label its package with the build machine's.
# Usage: deb-no-arch.sh BUILD_DIR OUT_DIR
set -euo pipefail
build=$1 out=$2
rm -rf "$out" && mkdir -p "$out/bin"
# Every command of the system's PATH but dpkg-architecture (the earlier
# folder wins, as on PATH).
for dir in /usr/bin /usr/sbin /usr/local/bin /usr/local/sbin; do
  [ -d "$dir" ] && find "$dir" -maxdepth 1 ! -type d -exec ln -sf -t "$out/bin" {} +
done
rm "$out/bin/dpkg-architecture"
if (cd "$build" && PATH=$out/bin cpack -G DEB -B "$out/deb") >"$out/cpack.log" 2>&1; then
  echo "FAIL: cpack succeeded without dpkg-architecture"; cat "$out/cpack.log"; exit 1
fi
grep -q 'cannot tell the Debian architecture' "$out/cpack.log" \
  || { echo "FAIL: cpack failed without saying why:"; cat "$out/cpack.log"; exit 1; }
debs=$(find "$out/deb" -name '*.deb' 2>/dev/null || true)
[ -z "$debs" ] || { echo "FAIL: a package was left behind: $debs"; exit 1; }
echo "ok: $(grep -m1 'cannot tell' "$out/cpack.log")"
