#!/usr/bin/env bash
# Prints the Depends value that dpkg-shlibdeps works out for PROGRAM...,
# built for the Debian architecture ARCH. For another architecture than the
# build machine's, that architecture's packages of the libraries the programs
# use (the C library, libmnl) are fetched from the configured archive into
# CACHE (once) and searched first: the cross toolchain's C library has no
# symbols file, which would give only a flat version, and libmnl is found
# nowhere else.
# Nothing on the machine changes: apt runs with a private state under CACHE.
# Usage: shlibdeps.sh ARCH CACHE PROGRAM...
set -euo pipefail
arch=${1:?usage: shlibdeps.sh ARCH CACHE PROGRAM...}
cache=${2:?usage: shlibdeps.sh ARCH CACHE PROGRAM...}
shift 2
programs=()
for p in "$@"; do programs+=("$(realpath "$p")"); done

# fetch PACKAGE DIR: unpacks PACKAGE:ARCH, control files included, into DIR.
fetch() {
  local pkg=$1 dir=$2 apt=$cache/apt
  mkdir -p "$apt/state/lists/partial" "$apt/cache/archives/partial" "$apt/preferences.d" "$cache/debs"
  : >"$apt/status"
  local opts=(
    -o "Dir::State=$apt/state" -o "Dir::State::status=$apt/status"
    -o "Dir::Cache=$apt/cache" -o "Dir::Etc::Preferences=/dev/null"
    -o "Dir::Etc::PreferencesParts=$apt/preferences.d"
    -o "APT::Architecture=$arch" -o "APT::Architectures::=$arch"
    -o "Acquire::Languages=none" -o "APT::Sandbox::User=root"
    -o "Debug::NoLocking=1" -o "Acquire::Retries=3"
  )
  echo "shlibdeps: fetching $pkg:$arch" >&2
  apt-get -qq "${opts[@]}" update >&2
  rm -f "$cache/debs"/"$pkg"_*.deb
  (cd "$cache/debs" && apt-get -qq "${opts[@]}" download "$pkg:$arch" >&2)
  rm -rf "$dir.new"
  dpkg-deb -R "$cache/debs"/"$pkg"_*_"$arch".deb "$dir.new"
  rm -rf "$dir" && mv "$dir.new" "$dir"
  rm -rf "$apt"
}

opts=()
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
  mkdir -p "$cache"
  cache=$(cd "$cache" && pwd)
  # Two package builds may fill the same cache at once.
  exec 9>"$cache/.lock"
  flock 9
  for pkg in libc6 libmnl0; do
    [ -f "$cache/$pkg-$arch/DEBIAN/symbols" ] || fetch "$pkg" "$cache/$pkg-$arch"
    opts+=(-S"$cache/$pkg-$arch")
  done
  exec 9>&-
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
