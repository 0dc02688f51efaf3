#!/usr/bin/env bash
# Usage: shown_commands.sh   (from any directory; needs build/default built)
# Runs, as the README and the guide show them, the commands a user types to
# install the library from the source tree and build a host against it:
# `cmake --install` into a scratch DESTDIR (not into /usr/local itself), then
# the example host built with pkg-config and with find_package against that
# root. scripts/check-docs.sh requires every shown command to be run here or
# by another step of CI.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export DESTDIR=$work/root

cmake --install build/default --prefix /usr/local > /dev/null

libdir=$(dirname "$(find "$DESTDIR/usr/local" -name libqvfs_globals.so | head -n 1)")
export PKG_CONFIG_PATH=$libdir/pkgconfig
export CMAKE_PREFIX_PATH=$DESTDIR/usr/local
export LD_LIBRARY_PATH=$libdir
cp examples/minimal_host/host.cpp examples/minimal_host/CMakeLists.txt "$work/"
cd "$work"

echo "-- pkg-config"
# shellcheck disable=SC2046
g++ -std=c++17 host.cpp $(pkg-config --cflags --libs qvfs_globals)
./a.out > /dev/null

echo "-- find_package"
cmake -S . -B build > /dev/null && cmake --build build > /dev/null
./build/minimal_host > /dev/null
echo "the shown install and build commands ran"
