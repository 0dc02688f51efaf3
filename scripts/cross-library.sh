#!/usr/bin/env bash
# Usage: cross-library.sh TRIPLET OUTPUT_DIR
# Builds libqvfs_globals alone with TRIPLET-g++, for an architecture whose
# Boost libraries the archive does not carry: the library needs Boost's
# headers only (the host's are the same on every architecture) and links
# nothing of Boost. Same warnings as errors, visibility and version script
# as the CMake build; libatomic linked as the project's CMake check decides.
# Checks that the settings' setter and the rest of the interface are
# exported, and the trace points present where the build machine has
# <sys/sdt.h>. Its last line names what was linked.
set -euo pipefail
triplet=$1 out=$2
top=$(cd "$(dirname "$0")/.." && pwd)
rm -rf "$out"
mkdir -p "$out/obj"

cmake -S "$top/tests/cross/atomics_probe" -B "$out/probe" -DCMAKE_CXX_COMPILER="$triplet-g++" \
  -DCMAKE_SYSTEM_NAME=Linux > "$out/probe.log"
read -r atomics < "$out/probe/atomics_libraries.txt" || atomics=""

flags=(-std=c++20 -O2 -g -fPIC -fvisibility=hidden -fvisibility-inlines-hidden
       -Wall -Wextra -Wpedantic -Werror -I"$top/include" -DNDEBUG)
# The trace points, with the build machine's <sys/sdt.h>: the header is the
# same text in every architecture's systemtap-sdt-dev (i386's and amd64's
# compared), and bookworm has none for riscv64.
sdt=$(ls /usr/include/*/sys/sdt.h 2> /dev/null | head -n 1)
if [ -n "$sdt" ]; then
  mkdir -p "$out/sdt/sys"
  cp "$sdt" "$(dirname "$sdt")/sdt-config.h" "$out/sdt/sys/"
  flags+=(-isystem "$out/sdt" -DQVFS_GLOBALS_HAVE_SDT=1)
fi
for src in "$top"/src/*.cpp; do
  "$triplet-g++" "${flags[@]}" -c "$src" -o "$out/obj/$(basename "$src" .cpp).o"
done
major=$(sed -n -E '/^project\(qvfs_globals/,/\)/s/^ *VERSION +([0-9]+)\..*/\1/p' "$top/CMakeLists.txt")
"$triplet-g++" -shared -o "$out/libqvfs_globals.so" "$out"/obj/*.o \
  -Wl,-soname,"libqvfs_globals.so.$major" -Wl,--version-script="$top/src/qvfs_globals.map" \
  -Wl,--no-undefined -Wl,--as-needed ${atomics:+-l$atomics}
# (Before the exports: cross-test.sh reads the last two lines.)
[ -z "$sdt" ] ||
  bash "$top/tests/probes/probes_listed.sh" "$out/libqvfs_globals.so" "$top/docs/tracing.md" 1
bash "$top/tests/check_exports.sh" "$out/libqvfs_globals.so" "$top/tests/exported_symbols.txt" \
  "libqvfs_globals.so.$major" "$triplet-nm"
echo "library built and its exports checked; libatomic: ${atomics:-not needed}"
