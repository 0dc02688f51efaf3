#!/usr/bin/env bash
# Checks src/hazard_domain.cpp and src/reader_records.cpp, as they are, under
# the C++ memory model with Relacy (verify/relacy/, described in
# verify/README.md): builds the harness against the sources of a tree and
# runs each scenario with a randomised search of a fixed number of
# executions. Prints a table; exits non-zero if any scenario finds a
# counterexample (its history stays in <out>/<scenario>.log).
#
#   scripts/relacy.sh [tree] [scenario...]
#     tree: the source tree to build (default: this checkout; the mutant
#           script passes a patched copy)
#   RELACY_ITERATIONS: executions per scenario (default 100000; the
#           new-block scenario runs a fifth of them, each is ~40x longer)
#   RELACY_OUT: where the build and the logs go (default build/relacy)
#   RELACY_NO_BUILD=1: use the harness already built there
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
tree=$(cd "${1:-$here}" && pwd)
shift || true
scenarios=("$@")
[ ${#scenarios[@]} -gt 0 ] || scenarios=(two-readers parking nesting pinning reentry new-block unclaimed)
iterations=${RELACY_ITERATIONS:-100000}
out=${RELACY_OUT:-$here/build/relacy}
mkdir -p "$out"

if [ ! -f /usr/include/relacy/relacy.hpp ]; then
  echo "relacy.sh: Relacy is missing (Debian package relacy-dev)" >&2
  exit 2
fi

# The harness's own header stands in for src/sync.h; the two sources are
# compiled unchanged. -fno-sized-deallocation: Relacy replaces the unsized
# operator delete only. Relacy's headers are not warning-clean (-w).
[ "${RELACY_NO_BUILD:-0}" = 1 ] && [ -x "$out/harness" ] ||
g++ -std=c++20 -O1 -w -fno-sized-deallocation \
  -DQVFS_SYNC_HEADER='"rl_sync.h"' -I"$here/verify/relacy" -I"$tree/src" -I"$tree/include" \
  "$here/verify/relacy/harness.cpp" "$tree/src/hazard_domain.cpp" "$tree/src/reader_records.cpp" \
  -o "$out/harness"

status=0
printf '%-14s %11s %9s  %s\n' "scenario" "executions" "time (s)" "result"
for s in "${scenarios[@]}"; do
  n=$iterations
  [ "$s" = new-block ] && n=$((iterations / 5))
  start=$(date +%s.%N)
  if "$out/harness" "$s" "$n" > "$out/$s.log" 2>&1; then
    result="no counterexample"
  else
    result="COUNTEREXAMPLE: $(grep -m1 -E '^[A-Z][A-Z ]+\(' "$out/$s.log" || echo "harness failed")"
    result="$result at execution $(sed -n 's/^iteration: //p' "$out/$s.log" | head -1)"
    status=1
  fi
  end=$(date +%s.%N)
  printf '%-14s %11s %9s  %s\n' "$s" "$n" "$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')" "$result"
done
exit "$status"
