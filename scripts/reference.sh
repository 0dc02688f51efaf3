#!/usr/bin/env bash
# Usage: reference.sh OUTPUT_DIR [GENERATED_INCLUDE_DIR]
# Generates the API reference (HTML, one page per public header) from the
# headers' `///` comments into OUTPUT_DIR/html, with Doxyfile's settings.
# GENERATED_INCLUDE_DIR is a build tree's include/ (it holds the generated
# qvfs_globals/version.h); without it the reference covers the headers of
# include/ only. Fails, naming each, on any Doxygen warning: an
# undocumented public name, a broken reference, a parameter that is not one.
set -euo pipefail
out=$1 generated=${2:-}
cd "$(dirname "$0")/.."
command -v doxygen > /dev/null || { echo "reference.sh: doxygen is not installed (apt-get install doxygen)" >&2; exit 1; }
mkdir -p "$out"
log=$out/warnings.txt
extra_input=""
[ -n "$generated" ] && extra_input="INPUT += $generated/qvfs_globals/version.h"
{
  cat Doxyfile
  echo "OUTPUT_DIRECTORY = $out"
  echo "PROJECT_NUMBER = $(sed -n 's/^  VERSION \([0-9.]*\)$/\1/p' CMakeLists.txt)"
  echo "STRIP_FROM_PATH += $generated"
  echo "STRIP_FROM_INC_PATH += $generated"
  echo "$extra_input"
  echo "WARN_LOGFILE = $log"
} | doxygen - > /dev/null || { cat "$log" >&2; echo "reference.sh: Doxygen failed (warnings above)" >&2; exit 1; }
if [ -s "$log" ]; then
  cat "$log" >&2
  echo "reference.sh: $(grep -c 'warning:' "$log") Doxygen warnings" >&2
  exit 1
fi
echo "reference.sh: $out/html/index.html, no warning"
