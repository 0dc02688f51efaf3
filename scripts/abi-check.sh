#!/usr/bin/env bash
# Usage: abi-check.sh LIBRARY
# Compares the built library's ABI with the committed baseline
# (abi/qvfs_globals.abi). Fails on any incompatible change, and on an
# additive one that the baseline does not record yet. When the last commit
# regenerated the baseline, also checks that the previous baseline's ABI is
# still provided, unless the SONAME changed with it.
set -euo pipefail
lib=$1
top=$(cd "$(dirname "$0")/.." && pwd)
baseline=$top/abi/qvfs_globals.abi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# abidw on a library without debug information silently describes no
# functions at all, and abidiff would then see nothing to compare.
if ! readelf -S "$lib" | grep -q '\.debug_info'; then
  echo "ABI check: $lib has no debug information; build it with -g (the default preset does)" >&2
  exit 1
fi
abidw --no-corpus-path --out-file "$work/current.abi" "$lib"
if ! grep -q '<function-decl' "$work/current.abi"; then
  echo "ABI check: abidw described no functions in $lib" >&2
  exit 1
fi

# abidiff's exit status is a bit set: 1 error, 2 usage, 4 change, 8 incompatible change.
compare() {
  local old=$1 label=$2 rc=0
  abidiff "$old" "$work/current.abi" > "$work/diff.txt" 2>&1 || rc=$?
  if (( rc & 3 )); then
    echo "ABI check: abidiff failed against $label:"; cat "$work/diff.txt"; return 3
  fi
  if (( rc & 12 )); then cat "$work/diff.txt"; fi
  return $(( rc & 12 ))
}
soname_of() { sed -n -E "1,3s/.*soname='([^']*)'.*/\1/p" "$1" | head -n 1; }

status=0
compare "$baseline" "the baseline" || status=$?
if (( status & 8 )); then
  echo "ABI check: incompatible change against the baseline. Keep the old interface, or bump the"
  echo "major version (and so the SONAME) and regenerate the baseline with scripts/abi-update.sh."
  exit 1
elif (( status & 4 )); then
  echo "ABI check: the ABI grew but the baseline does not say so. If the addition is meant,"
  echo "run scripts/abi-update.sh, bump the minor version, and commit both with the change."
  exit 1
elif (( status != 0 )); then
  exit 1
fi

# A baseline regenerated in the last commit may only have grown, unless the
# SONAME changed too.
if git -C "$top" rev-parse -q --verify HEAD~1 > /dev/null 2>&1 &&
   ! git -C "$top" diff --quiet HEAD~1 HEAD -- abi/qvfs_globals.abi 2>/dev/null &&
   git -C "$top" show HEAD~1:abi/qvfs_globals.abi > "$work/previous.abi" 2>/dev/null; then
  previous_status=0
  compare "$work/previous.abi" "the previous baseline" || previous_status=$?
  if (( previous_status & 8 )) && [ "$(soname_of "$work/previous.abi")" = "$(soname_of "$work/current.abi")" ]; then
    echo "ABI check: the baseline was regenerated over an incompatible change without a new SONAME."
    exit 1
  fi
  (( previous_status & 3 )) && exit 1
fi
echo "ABI check: $(basename "$lib") matches the baseline ($(soname_of "$work/current.abi"))"
