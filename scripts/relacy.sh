#!/usr/bin/env bash
# Checks src/hazard_domain.cpp and src/reader_records.cpp, as they are, under
# the C++ memory model with Relacy (verify/relacy/, described in
# verify/README.md): builds the harness against the sources of a tree and
# runs each scenario with a randomised search of a fixed number of
# executions. Prints a line per scenario, one of:
#   no counterexample          exit 0 and the harness's own verdict line
#   COUNTEREXAMPLE: <report>   exit 1, the harness's verdict line, and
#                              Relacy's report (its kind and execution)
#   ERROR: <why>               anything else: a build failure, a crash (also
#                              one after a clean verdict), a time-out, an
#                              unknown scenario, a verdict missing
# Exit status: 0 every scenario clean, 1 a counterexample and no error,
# 3 an error of the run. A scenario's output stays in <out>/<scenario>.log.
#
#   scripts/relacy.sh [tree] [scenario...]
#     tree: the source tree to build (default: this checkout; the mutant
#           script passes a patched copy)
#   RELACY_ITERATIONS: executions per scenario (default 100000; the
#           new-block scenario runs a fifth of them, each is ~40x longer)
#   RELACY_OUT: where the build and the logs go (default build/relacy)
#   RELACY_NO_BUILD=1: use the harness already built there
#   RELACY_TIMEOUT: seconds a scenario may run (default 600)
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
tree=$(cd "${1:-$here}" && pwd) || exit 3
shift || true
scenarios=("$@")
all_scenarios=(two-readers parking nesting pinning pin-replaced reentry new-block unclaimed
               fenced-switch parked-switch parked-alone parked-taken)
[ ${#scenarios[@]} -gt 0 ] || scenarios=("${all_scenarios[@]}")
iterations=${RELACY_ITERATIONS:-100000}
limit=${RELACY_TIMEOUT:-600}
out=${RELACY_OUT:-$here/build/relacy}
mkdir -p "$out"

if [ ! -f /usr/include/relacy/relacy.hpp ]; then
  echo "ERROR: Relacy is missing (Debian package relacy-dev)"
  exit 3
fi

# The harness's own header stands in for src/sync.h; the two sources are
# compiled unchanged. -fno-sized-deallocation: Relacy replaces the unsized
# operator delete only. Relacy's headers are not warning-clean (-w).
if [ "${RELACY_NO_BUILD:-0}" != 1 ] || [ ! -x "$out/harness" ]; then
  rm -f "$out/harness"
  if ! g++ -std=c++20 -O1 -w -fno-sized-deallocation \
      -DQVFS_SYNC_HEADER='"rl_sync.h"' -I"$here/verify/relacy" -I"$tree/src" -I"$tree/include" \
      "$here/verify/relacy/harness.cpp" "$tree/src/hazard_domain.cpp" "$tree/src/reader_records.cpp" \
      -o "$out/harness" > "$out/build.log" 2>&1; then
    echo "ERROR: the harness does not build (see $out/build.log)"
    exit 3
  fi
fi

# Relacy's report starts with the kind of failure in capitals, e.g.
# "DATA RACE (data race detected)" or "USER ASSERT FAILED (assertion: ...)".
report_kinds='USER ASSERT FAILED|USER INVARIANT FAILED|DATA RACE|ACCESS TO FREED MEMORY|DOUBLE FREE|MEMORY LEAK|RESOURCE LEAK|ACCESS TO UNINITIALIZED VARIABLE|DEADLOCK|LIVELOCK'

status=0
printf '%-14s %11s %9s  %s\n' "scenario" "executions" "time (s)" "result"
for s in "${scenarios[@]}"; do
  n=$iterations
  [ "$s" = new-block ] && n=$((iterations / 5))
  [ "$n" -gt 0 ] || n=1
  start=$(date +%s.%N)
  timeout -k 10 "$limit" "$out/harness" "$s" "$n" > "$out/$s.log" 2>&1
  rc=$?
  end=$(date +%s.%N)
  verdict=$(grep -E "^$s: (no counterexample|COUNTEREXAMPLE)," "$out/$s.log" | tail -1)
  kind=$(grep -m1 -E "^($report_kinds)" "$out/$s.log")
  at=$(sed -n 's/^iteration: //p' "$out/$s.log" | head -1)
  if [ "$rc" = 0 ] && [[ $verdict == *"no counterexample"* ]] && [ -z "$kind" ]; then
    result="no counterexample"
  elif [ "$rc" = 1 ] && [[ $verdict == *COUNTEREXAMPLE* ]] && [ -n "$kind" ] && [ -n "$at" ]; then
    result="COUNTEREXAMPLE: $kind at execution $at"
    [ "$status" = 0 ] && status=1
  else
    case $rc in
      124|137) why="timed out after $limit s" ;;
      2) why="$(grep -m1 'unknown scenario' "$out/$s.log" || echo "exit status 2")" ;;
      0|1) why="exit status $rc without a matching verdict and report" ;;
      *) if [ "$rc" -gt 128 ]; then why="crashed (signal $((rc - 128)))"; else why="exit status $rc"; fi ;;
    esac
    [ -n "$verdict" ] && why="$why; last verdict: ${verdict#"$s: "}"
    result="ERROR: $why"
    status=3
  fi
  printf '%-14s %11s %9s  %s\n' "$s" "$n" "$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')" "$result"
done
exit "$status"
