#!/usr/bin/env bash
# Fails when the executable would need the dynamic loader or any shared library.
set -euo pipefail
bin=$1
[ -f "$bin" ] || { echo "no such file: $bin" >&2; exit 1; }
file "$bin" || true
if readelf -lW "$bin" | grep -q 'INTERP'; then
  echo "FAIL: $bin asks for a program interpreter" >&2
  readelf -lW "$bin" | grep -A1 INTERP >&2
  exit 1
fi
if readelf -dW "$bin" | grep -q 'NEEDED'; then
  echo "FAIL: $bin needs shared libraries:" >&2
  readelf -dW "$bin" | grep NEEDED >&2
  exit 1
fi
echo "static: no interpreter, no shared library"
