#!/usr/bin/env bash
# Prints the Depends value that dpkg-shlibdeps works out for PROGRAM...,
# built for the Debian architecture ARCH. For another architecture than the
# build machine's, that architecture's packages of the libraries the programs
# use (the C library, libmnl), which scripts/install-deps unpacked into the
# machine's cache (scripts/fetch-target-libs), are searched first: the cross
# toolchain's C library has no symbols file, which would give only a flat
# version, and libmnl is found nowhere else. Nothing is fetched here.
# Usage: shlibdeps.sh ARCH PROGRAM...
set -euo pipefail
arch=${1:?usage: shlibdeps.sh ARCH PROGRAM...}
shift
programs=()
for p in "$@"; do programs+=("$(realpath "$p")"); done

opts=()
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
  libs=$("$(dirname "$0")/../scripts/cache-dir" "target-libs/$arch")
  for pkg in libc6 libmnl0; do
    if [ ! -f "$libs/$pkg-$arch/DEBIAN/symbols" ]; then
      echo "shlibdeps: no $pkg for $arch in $libs: run scripts/install-deps" >&2
      exit 1
    fi
    opts+=(-S"$libs/$pkg-$arch")
  done
  export DEB_HOST_ARCH=$arch
fi

# dpkg-shlibdeps reads a source package's control file; an empty one will do.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/debian"
printf 'Source: shlibdeps\n\nPackage: shlibdeps\nArchitecture: any\n' >"$work/debian/control"
# Its warning that the programs are not yet in a package tree is expected.
out=$(cd "$work" && dpkg-shlibdeps -O "${opts[@]}" "${programs[@]}" 2>"$work/err") \
  || { cat "$work/err" >&2; exit 1; }
depends=$(sed -n 's/^shlibs:Depends=//p' <<<"$out")
[ -n "$depends" ] || { echo "shlibdeps: no dependencies found: $out" >&2; exit 1; }
echo "$depends"
