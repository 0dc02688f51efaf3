#!/usr/bin/env bash
# Usage: reference.sh OUTPUT_DIR [GENERATED_INCLUDE_DIR]
# Generates the API reference (HTML, one page per public header) from the
# headers' `///` comments into OUTPUT_DIR/html, with Doxyfile's settings.
# GENERATED_INCLUDE_DIR is a build tree's include/ (it holds the generated
# qvfs_globals/version.h); without it the reference covers the headers of
# include/ only. The headers are copied into OUTPUT_DIR/input first, so that
# the pages do not depend on where the build tree is (a package built for
# another architecture gives the same files). Fails, naming each, on any
# Doxygen warning: an undocumented public name, a broken reference, a
# parameter that is not one.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd) generated=${2:-}
command -v doxygen > /dev/null || { echo "reference.sh: doxygen is not installed (apt-get install doxygen)" >&2; exit 1; }
input=$out/input
rm -rf "$input"
mkdir -p "$input/include/qvfs_globals" "$input/docs/reference"
cp "$top"/include/qvfs_globals/*.h "$input/include/qvfs_globals/"
[ -n "$generated" ] && cp "$generated/qvfs_globals/version.h" "$input/include/qvfs_globals/"
cp "$top/docs/reference/mainpage.md" "$input/docs/reference/"
log=$out/warnings.txt
cd "$input"
{
  cat "$top/Doxyfile"
  echo "OUTPUT_DIRECTORY = $out"
  echo "PROJECT_NUMBER = $(sed -n 's/^  VERSION \([0-9.]*\)$/\1/p' "$top/CMakeLists.txt")"
  echo "WARN_LOGFILE = $log"
} | doxygen - > /dev/null || { cat "$log" >&2; echo "reference.sh: Doxygen failed (warnings above)" >&2; exit 1; }
if [ -s "$log" ]; then
  cat "$log" >&2
  echo "reference.sh: $(grep -c 'warning:' "$log") Doxygen warnings" >&2
  exit 1
fi
echo "reference.sh: $out/html/index.html, no warning"
