#!/usr/bin/env bash
# Usage: check_install.sh BUILD_DIR SOURCE_DIR
# Installs the built library into a temporary prefix and builds and runs
# consumers against it: with find_package, with pkg-config, from the build
# tree, and vendored with add_subdirectory.
set -euo pipefail
build=$1 source=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

step() { echo "-- $*"; }

step "install into $prefix"
cmake --install "$build" --prefix "$prefix" > /dev/null
libdir=$(dirname "$(find "$prefix" -name 'libqvfs_globals.so' | head -n 1)")
[ -n "$libdir" ] || { echo "no libqvfs_globals.so installed"; exit 1; }
link=$(readlink "$libdir/libqvfs_globals.so")
soname=$(readlink "$libdir/$link")
case "$link:$soname" in
  libqvfs_globals.so.[0-9]*:libqvfs_globals.so.[0-9]*.[0-9]*.[0-9]*) ;;
  *) echo "unexpected link chain: libqvfs_globals.so -> $link -> $soname"; exit 1 ;;
esac
[ -f "$libdir/$soname" ] || { echo "$soname is missing"; exit 1; }
for f in qvfs_globals/settings.h qvfs_globals/progress_callback.h qvfs_globals/export.h \
         qvfs_globals/progress_registration.h qvfs_globals/scoped_progress_handler.h \
         qvfs_globals/version.h; do
  [ -f "$prefix/include/$f" ] || { echo "header $f not installed"; exit 1; }
done

step "find_package consumer"
cmake -S "$here" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" > /dev/null
cmake --build "$work/cmake" > /dev/null
"$work/cmake/consumer_host"

step "pkg-config consumer"
export PKG_CONFIG_PATH=$libdir/pkgconfig
pkg-config --validate qvfs_globals
[ "$(pkg-config --modversion qvfs_globals)" = "${soname#libqvfs_globals.so.}" ] ||
  { echo "pkg-config version differs from the library's"; exit 1; }
grep -q "QVFS_GLOBALS_VERSION_STRING \"${soname#libqvfs_globals.so.}\"" \
  "$prefix/include/qvfs_globals/version.h" ||
  { echo "qvfs_globals/version.h differs from the library's version"; exit 1; }
# shellcheck disable=SC2046
g++ -std=c++17 -o "$work/pc_host" "$here/host.cpp" $(pkg-config --cflags --libs qvfs_globals) \
  -Wl,-rpath,"$libdir"
"$work/pc_host"

step "build-tree package"
cmake -S "$here" -B "$work/buildtree" -Dqvfs_globals_DIR="$build" > /dev/null
cmake --build "$work/buildtree" > /dev/null
"$work/buildtree/consumer_host"

step "vendored with add_subdirectory"
cmake -S "$here" -B "$work/vendored" -DQVFS_VENDORED_SOURCE="$source" > /dev/null
cmake --build "$work/vendored" > /dev/null
"$work/vendored/consumer_host"
echo "all consumers built and ran"
