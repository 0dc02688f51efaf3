#!/usr/bin/env bash
# Model-checks the reclamation protocol of the hazard domain with Spin
# (verify/hazard.pml, described in verify/README.md): every configuration
# must verify exhaustively with no error, and every seeded mutant must be
# rejected with a counterexample. Prints a table of the runs; exits non-zero
# on any unexpected outcome. VERIFY_JOBS sets how many runs go in parallel
# (2 by default). A failing run's output and trail stay in verify/out/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/ensure-deps.sh

model=verify/hazard.pml
out=verify/out
rm -rf "$out"
mkdir -p "$out"
jobs=${VERIFY_JOBS:-2}

# name | expected | check | defines
#   expected: pass (errors: 0, search complete) or fail (a counterexample)
#   check: safety (assertions and end states) or cycles (non-progress cycles)
runs=(
  # the protocol, all-atomic mode
  "sc-2r1w|pass|safety|-DNR=2 -DNW=1 -DM=1 -DK=1 -DDEPTH=1 -DSTOP"
  "sc-1r1w-reuse|pass|safety|-DNR=1 -DNW=1 -DM=3 -DK=1 -DDEPTH=1 -DSTOP"
  "sc-1r2w|pass|safety|-DNR=1 -DNW=2 -DM=1 -DK=1 -DDEPTH=1 -DSTOP"
  "sc-nest3|pass|safety|-DNR=1 -DNW=1 -DM=2 -DK=1 -DDEPTH=3 -DSTOP"
  "sc-nest2-2r|pass|safety|-DNR=2 -DNW=1 -DM=1 -DK=1 -DDEPTH=2 -DSTOP"
  "sc-reenter|pass|safety|-DNR=2 -DNW=1 -DM=1 -DK=1 -DDEPTH=1 -DREENTER"
  "sc-2r1w-cycles|pass|cycles|-DNR=2 -DNW=1 -DM=1 -DK=1 -DDEPTH=1 -DSTOP"
  # the protocol, x86-TSO with membarrier
  "tso-2r1w|pass|safety|-DTSO -DNR=2 -DNW=1 -DM=1 -DK=1 -DDEPTH=1 -DSTOP"
  "tso-1r1w-reuse|pass|safety|-DTSO -DNR=1 -DNW=1 -DM=3 -DK=1 -DDEPTH=1 -DSTOP"
  "tso-1r2w|pass|safety|-DTSO -DNR=1 -DNW=2 -DM=1 -DK=1 -DDEPTH=1 -DSTOP"
  "tso-nest3|pass|safety|-DTSO -DNR=1 -DNW=1 -DM=2 -DK=1 -DDEPTH=3 -DSTOP"
  "tso-nest2-2r|pass|safety|-DTSO -DNR=2 -DNW=1 -DM=1 -DK=1 -DDEPTH=2 -DSTOP"
  "tso-reenter|pass|safety|-DTSO -DNR=2 -DNW=1 -DM=1 -DK=1 -DDEPTH=1 -DREENTER"
  "tso-2r1w-cycles|pass|cycles|-DTSO -DNR=2 -DNW=1 -DM=1 -DK=1 -DDEPTH=1 -DSTOP"
  # seeded mutants: each must be rejected
  "mut-no-reread|fail|safety|-DMUT_NO_REREAD -DTSO -DNR=1 -DNW=1 -DM=2 -DK=1 -DDEPTH=1"
  "mut-no-exit-request|fail|safety|-DMUT_NO_EXIT_REQUEST -DNR=1 -DNW=1 -DM=1 -DK=1 -DDEPTH=1"
  "mut-no-fence|fail|safety|-DMUT_NO_FENCE -DTSO -DNR=1 -DNW=1 -DM=1 -DK=1 -DDEPTH=1"
  "mut-no-repeat|fail|safety|-DMUT_NO_REPEAT -DNR=1 -DNW=1 -DM=1 -DK=1 -DDEPTH=1"
  "mut-pins-first|fail|safety|-DMUT_PINS_FIRST -DNR=1 -DNW=1 -DM=2 -DK=1 -DDEPTH=2"
  "mut-no-retry-request|fail|safety|-DMUT_NO_RETRY_REQUEST -DNR=1 -DNW=1 -DM=1 -DK=1 -DDEPTH=1"
  "mut-no-retry-request-end|fail|safety|-DMUT_NO_RETRY_REQUEST -DNO_PROMISE -DNR=1 -DNW=1 -DM=1 -DK=1 -DDEPTH=1"
  "mut-old-runner|fail|safety|-DMUT_OLD_RUNNER -DREENTER -DNR=1 -DNW=1 -DM=2 -DK=1 -DDEPTH=1"
  "mut-old-runner-exit|fail|safety|-DMUT_OLD_RUNNER -DNO_SETTLE -DREENTER -DNR=1 -DNW=1 -DM=2 -DK=1 -DDEPTH=1"
  "mut-depth-late|fail|safety|-DMUT_DEPTH_LATE -DREENTER -DNR=1 -DNW=1 -DM=2 -DK=2 -DDEPTH=1"
  "mut-writer-blocks|fail|safety|-DMUT_WRITER_BLOCKS -DSTOP -DNR=1 -DNW=1 -DM=1 -DK=1 -DDEPTH=1"
  "mut-writer-spins|fail|cycles|-DMUT_WRITER_SPINS -DSTOP -DNR=1 -DNW=1 -DM=1 -DK=1 -DDEPTH=1"
)

# Names the property that a counterexample breaks, from pan's message.
what_failed() {
  local msg
  msg=$(grep -m1 -E 'assertion violated|invalid end state|non-progress cycle|acceptance cycle' "$1")
  case $msg in
    *invalid\ end\ state*) echo "a writer waits for ever (invalid end state)" ;;
    *non-progress\ cycle*) echo "a thread loops for ever (non-progress cycle)" ;;
    *"gen[old]!=og"*) echo "retire returned, replaced node not destroyed" ;;
    *"ab["*) echo "retried guard's request returned, node it left not destroyed" ;;
    *"retiring[gp"*) echo "last holder returned, node not destroyed" ;;
    *"(gp["*"==0)||((state[gp"*) echo "node read after its destruction" ;;
    *"pins[pn"*|*"pins[old]==0"*) echo "node destroyed while pinned" ;;
    *"state[old]==2"*|*"state[pn"*|*"state[retired]==2"*) echo "node destroyed or taken twice" ;;
    *"retired==0"*) echo "all finished, retired list not empty" ;;
    *"state[n]!=2"*) echo "all finished, replaced node never destroyed" ;;
    *) echo "${msg//|/}" | cut -c1-60 ;;
  esac
}

# Runs one entry; writes "name|states|seconds|outcome|ok" to $out/<name>.result.
run_one() {
  local name=${1%%|*} rest=${1#*|}
  local expected=${rest%%|*}; rest=${rest#*|}
  local check=${rest%%|*} defines=${rest#*|}
  local dir="$out/$name"
  mkdir -p "$dir"
  cp "$model" "$dir/"
  (
    cd "$dir"
    # shellcheck disable=SC2086
    spin -a $defines hazard.pml > spin.log 2>&1
    # a mutant's counterexample comes within a few thousand states: compile
    # it fast; an exhaustive run is worth the optimiser
    local opt=-O2
    [ "$expected" = fail ] && opt=-O0
    local cflags=("$opt" -w -DCOLLAPSE) panflags=(-m2000000)
    if [ "$check" = cycles ]; then cflags+=(-DNP); panflags+=(-l); else cflags+=(-DSAFETY); fi
    gcc "${cflags[@]}" -o pan pan.c
    local start end
    start=$(date +%s.%N)
    ./pan "${panflags[@]}" > pan.log 2>&1 || true
    end=$(date +%s.%N)
    local errors states seconds outcome ok=no
    errors=$(sed -n 's/.*errors: \([0-9]*\).*/\1/p' pan.log | head -1)
    states=$(sed -n 's/^ *\([0-9.e+]*\) states, stored.*/\1/p' pan.log | head -1)
    seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')
    if [ -z "$errors" ]; then
      outcome="pan failed"
    elif [ "$errors" -gt 0 ]; then
      outcome="counterexample: $(what_failed pan.log)"
      [ "$expected" = fail ] && ok=yes
    elif grep -qE 'Search not completed|max search depth too small' pan.log; then
      outcome="incomplete search"
    else
      outcome="verified"
      [ "$expected" = pass ] && ok=yes
    fi
    echo "$name|${states:-?}|$seconds|$outcome|$ok" > "../$name.result"
    # keep what explains a surprise, drop the rest
    if [ "$ok" = yes ]; then rm -f pan pan.* ./*.trail; fi
  )
}
export -f run_one what_failed
export model out

printf '%s\n' "${runs[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$1"' _ {}

status=0
printf '\n%-22s %14s %9s  %s\n' "configuration" "states stored" "time (s)" "result"
for entry in "${runs[@]}"; do
  name=${entry%%|*}
  if [ ! -f "$out/$name.result" ]; then
    printf '%-22s %14s %9s  %s\n' "$name" "?" "?" "did not run"
    status=1
    continue
  fi
  IFS='|' read -r _ states seconds outcome ok < "$out/$name.result"
  mark=""
  if [ "$ok" != yes ]; then mark="  <-- UNEXPECTED"; status=1; fi
  printf '%-22s %14s %9s  %s%s\n' "$name" "$states" "$seconds" "$outcome" "$mark"
done
if [ "$status" -eq 0 ]; then
  rm -rf "$out"
  echo "every configuration verified, every mutant rejected"
else
  echo "unexpected outcome; see $out/<name>/pan.log (and its trail: spin -t -p <defines> hazard.pml)" >&2
fi
exit "$status"
