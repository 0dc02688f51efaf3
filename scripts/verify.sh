#!/usr/bin/env bash
# The verification step of CI (verify/README.md describes each part):
#  1. the reclamation protocol's model (verify/hazard.pml) and the records'
#     model (verify/records.pml) with Spin: every configuration, in both
#     memory modes, must verify exhaustively with no error;
#  2. the C++ sources under the C++ memory model (scripts/relacy.sh);
#  3. the mutant table (scripts/mutants.sh): every seeded fault rejected.
# Prints a table per part (states and seconds per model run); exits non-zero
# on any unexpected outcome. VERIFY_JOBS sets how many runs go in parallel
# (2 by default). VERIFY_DEEP=1 adds the larger searches (bitstate, each
# bounded by VERIFY_DEEP_SECONDS, 1200 by default), which CI does not run.
# VERIFY_PARTS picks parts ("models relacy mutants" by default). A failing
# run's output and trail stay in verify/out/. The mutant table runs every
# check of every row (MUTANTS_ALL=1) unless VERIFY_MUTANTS_ALL=0.
# The figures of the run (states, seconds, every verdict) are written to
# verify/results.md, which verify/README.md refers to: no figure is typed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/ensure-deps.sh
verify_start=$(date +%s)
results=verify/results.md
results_tmp=$(mktemp)
trap 'rm -f "$results_tmp"' EXIT
{
  echo "# Figures of the last verification run"
  echo
  echo "Written by \`scripts/verify.sh\` (do not edit): $(date -u '+%Y-%m-%d %H:%M UTC'),"
  echo "$(nproc) CPUs ($(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')), VERIFY_JOBS=${VERIFY_JOBS:-2},"
  echo "parts: ${VERIFY_PARTS:-models relacy mutants}."
} > "$results_tmp"

out=verify/out
rm -rf "$out"
mkdir -p "$out"
jobs=${VERIFY_JOBS:-2}
parts=${VERIFY_PARTS:-models relacy mutants}
deep_seconds=${VERIFY_DEEP_SECONDS:-1200}

# name | expected | check | model | defines
#   expected: pass (errors: 0, search complete)
#   check: safety (assertions and end states), safety-noend (assertions only:
#     a thread of the parent stays stopped in a fork child), cycles
#     (non-progress cycles), bitstate (a safety search with -DBITSTATE:
#     partial, time-bounded; only with VERIFY_DEEP=1)
runs=(
  # the protocol, all-atomic mode
  "sc-2r1w|pass|safety|hazard|-DNR=2 -DNW=1 -DM=1 -DK=1 -DDEPTH=1 -DSTOP"
  "sc-1r1w-reuse|pass|safety|hazard|-DNR=1 -DNW=1 -DM=3 -DK=1 -DDEPTH=1 -DSTOP"
  "sc-1r2w|pass|safety|hazard|-DNR=1 -DNW=2 -DM=1 -DK=1 -DDEPTH=1 -DSTOP"
  "sc-nest3|pass|safety|hazard|-DNR=1 -DNW=1 -DM=2 -DK=1 -DDEPTH=3 -DSTOP"
  "sc-nest2-2r|pass|safety|hazard|-DNR=2 -DNW=1 -DM=1 -DK=1 -DDEPTH=2 -DSTOP"
  "sc-k2-nest2-2r|pass|safety|hazard|-DNR=2 -DNW=1 -DM=1 -DK=2 -DDEPTH=2 -DSTOP"
  "sc-last-null|pass|safety|hazard|-DNR=1 -DNW=1 -DM=2 -DK=1 -DDEPTH=2 -DLAST_NULL -DSTOP"
  "sc-last-null-2w|pass|safety|hazard|-DNR=1 -DNW=2 -DM=1 -DK=1 -DDEPTH=1 -DLAST_NULL -DSTOP"
  "sc-twice|pass|safety|hazard|-DNR=2 -DNW=1 -DM=1 -DK=1 -DDEPTH=1 -DTWICE -DSTOP"
  "sc-reenter|pass|safety|hazard|-DNR=2 -DNW=1 -DM=1 -DK=1 -DDEPTH=1 -DREENTER"
  "sc-reenter-m2|pass|safety|hazard|-DNR=1 -DNW=1 -DM=2 -DK=1 -DDEPTH=2 -DREENTER"
  "sc-park-1r2w|pass|safety|hazard|-DNR=1 -DNW=2 -DM=1 -DK=1 -DDEPTH=1 -DPARK -DSTOP"
  "sc-park-1r1w-m2|pass|safety|hazard|-DNR=1 -DNW=1 -DM=2 -DK=1 -DDEPTH=1 -DPARK -DSTOP"
  "sc-2r1w-cycles|pass|cycles|hazard|-DNR=2 -DNW=1 -DM=1 -DK=1 -DDEPTH=1 -DSTOP"
  # the protocol, x86-TSO with membarrier
  "tso-2r1w|pass|safety|hazard|-DTSO -DNR=2 -DNW=1 -DM=1 -DK=1 -DDEPTH=1 -DSTOP"
  "tso-1r1w-reuse|pass|safety|hazard|-DTSO -DNR=1 -DNW=1 -DM=3 -DK=1 -DDEPTH=1 -DSTOP"
  "tso-1r2w|pass|safety|hazard|-DTSO -DNR=1 -DNW=2 -DM=1 -DK=1 -DDEPTH=1 -DSTOP"
  "tso-nest3|pass|safety|hazard|-DTSO -DNR=1 -DNW=1 -DM=2 -DK=1 -DDEPTH=3 -DSTOP"
  "tso-nest2-2r|pass|safety|hazard|-DTSO -DNR=2 -DNW=1 -DM=1 -DK=1 -DDEPTH=2 -DSTOP"
  "tso-k2-nest2-2r|pass|safety|hazard|-DTSO -DNR=2 -DNW=1 -DM=1 -DK=2 -DDEPTH=2 -DSTOP"
  "tso-last-null|pass|safety|hazard|-DTSO -DNR=1 -DNW=1 -DM=2 -DK=1 -DDEPTH=2 -DLAST_NULL -DSTOP"
  "tso-last-null-2w|pass|safety|hazard|-DTSO -DNR=1 -DNW=2 -DM=1 -DK=1 -DDEPTH=1 -DLAST_NULL -DSTOP"
  "tso-twice|pass|safety|hazard|-DTSO -DNR=2 -DNW=1 -DM=1 -DK=1 -DDEPTH=1 -DTWICE -DSTOP"
  "tso-reenter|pass|safety|hazard|-DTSO -DNR=2 -DNW=1 -DM=1 -DK=1 -DDEPTH=1 -DREENTER"
  "tso-reenter-m2|pass|safety|hazard|-DTSO -DNR=1 -DNW=1 -DM=2 -DK=1 -DDEPTH=2 -DREENTER"
  "tso-park-1r2w|pass|safety|hazard|-DTSO -DNR=1 -DNW=2 -DM=1 -DK=1 -DDEPTH=1 -DPARK -DSTOP"
  "tso-park-1r1w-m2|pass|safety|hazard|-DTSO -DNR=1 -DNW=1 -DM=2 -DK=1 -DDEPTH=1 -DPARK -DSTOP"
  "tso-2r1w-cycles|pass|cycles|hazard|-DTSO -DNR=2 -DNW=1 -DM=1 -DK=1 -DDEPTH=1 -DSTOP"
  # the records
  "sc-freelist|pass|safety|records|-DFREELIST"
  "sc-scan|pass|safety|records|-DSCAN"
  "sc-blocks|pass|safety|records|-DBLOCKS"
  "sc-fork|pass|safety-noend|records|-DFORK"
  "sc-takeback|pass|safety|records|-DTAKEBACK"
  "tso-freelist|pass|safety|records|-DTSO -DFREELIST"
  "tso-scan|pass|safety|records|-DTSO -DSCAN"
  "tso-blocks|pass|safety|records|-DTSO -DBLOCKS"
  "tso-fork|pass|safety-noend|records|-DTSO -DFORK"
  "tso-takeback|pass|safety|records|-DTSO -DTAKEBACK"
)
if [ "${VERIFY_DEEP:-0}" = 1 ]; then
  runs+=(
    "deep-sc-2r2w|pass|bitstate|hazard|-DNR=2 -DNW=2 -DM=1 -DK=1 -DDEPTH=1 -DSTOP"
    "deep-tso-2r2w|pass|bitstate|hazard|-DTSO -DNR=2 -DNW=2 -DM=1 -DK=1 -DDEPTH=1 -DSTOP"
    "deep-sc-3r1w|pass|bitstate|hazard|-DNR=3 -DNW=1 -DM=1 -DK=1 -DDEPTH=1 -DSTOP"
    "deep-tso-3r1w|pass|bitstate|hazard|-DTSO -DNR=3 -DNW=1 -DM=1 -DK=1 -DDEPTH=1 -DSTOP"
    "deep-sc-last-null-m2|pass|bitstate|hazard|-DNR=2 -DNW=1 -DM=2 -DK=1 -DDEPTH=1 -DLAST_NULL -DSTOP"
    "deep-tso-last-null-m2|pass|bitstate|hazard|-DTSO -DNR=2 -DNW=1 -DM=2 -DK=1 -DDEPTH=1 -DLAST_NULL -DSTOP"
    "deep-sc-k2-nest3-2r|pass|bitstate|hazard|-DNR=2 -DNW=1 -DM=1 -DK=2 -DDEPTH=3 -DSTOP"
    "deep-tso-k2-nest3-2r|pass|bitstate|hazard|-DTSO -DNR=2 -DNW=1 -DM=1 -DK=2 -DDEPTH=3 -DSTOP"
    "deep-sc-reenter-2r-m2|pass|bitstate|hazard|-DNR=2 -DNW=1 -DM=2 -DK=1 -DDEPTH=1 -DREENTER"
    "deep-tso-reenter-2r-m2|pass|bitstate|hazard|-DTSO -DNR=2 -DNW=1 -DM=2 -DK=1 -DDEPTH=1 -DREENTER"
  )
fi

# Names the property that a counterexample breaks, from pan's message.
what_failed() {
  local msg
  msg=$(grep -m1 -E 'assertion violated|invalid end state|non-progress cycle|acceptance cycle' "$1")
  case $msg in
    *invalid\ end\ state*) echo "a writer waits for ever (invalid end state)" ;;
    *non-progress\ cycle*) echo "a thread loops for ever (non-progress cycle)" ;;
    *"gen[old]!=og"*) echo "retire returned, replaced node not destroyed" ;;
    *"ab["*) echo "retried guard's request returned, node it left not destroyed" ;;
    *"rx["*) echo "last holder returned, node not destroyed" ;;
    *"owner[h]=="*) echo "a record handed out twice" ;;
    *"owner[r]==me"*) echo "a record given back by a thread that lost it" ;;
    *"n=="*|*"seen&"*) echo "all given back, the free list lost or repeats a record" ;;
    *"blk1_init"*) echo "a block read before it is initialised" ;;
    *"destroyed[p]"*) echo "a walk on a destroyed node" ;;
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
  local check=${rest%%|*}; rest=${rest#*|}
  local model=verify/${rest%%|*}.pml defines=${rest#*|}
  local dir="$out/$name" file
  file=$(basename "$model")
  mkdir -p "$dir"
  cp "$model" "$dir/"
  (
    cd "$dir"
    # shellcheck disable=SC2086
    spin -a $defines "$file" > spin.log 2>&1
    local cflags=(-O2 -w) panflags=(-m2000000) bound=()
    case $check in
      cycles) cflags+=(-DCOLLAPSE -DNP); panflags+=(-l) ;;
      safety) cflags+=(-DCOLLAPSE -DSAFETY) ;;
      safety-noend) cflags+=(-DCOLLAPSE -DSAFETY); panflags+=(-E) ;;
      bitstate) cflags+=(-DBITSTATE -DSAFETY); panflags=(-m20000000 -w32); bound=(timeout -s INT "$deep_seconds") ;;
    esac
    gcc "${cflags[@]}" -o pan pan.c
    local start end
    start=$(date +%s.%N)
    "${bound[@]}" ./pan "${panflags[@]}" > pan.log 2>&1 || true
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
    elif [ "$check" = bitstate ]; then
      # partial by nature: hash collisions, and the time bound
      local how="complete"
      grep -q 'Interrupted' pan.log && how="stopped at the time bound"
      outcome="no error, bitstate ($how, hash factor $(sed -n 's/.*hash factor: *\([0-9.e+]*\).*/\1/p' pan.log | head -1)): partial"
      ok=yes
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
export out deep_seconds

status=0
if [[ " $parts " == *" models "* ]]; then
models_start=$(date +%s)
printf '%s\n' "${runs[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$1"' _ {}

printf '\n%-24s %14s %9s  %s\n' "configuration" "states stored" "time (s)" "result"
{
  echo
  echo "## Models (Spin)"
  echo
  echo "| run | defines | states stored | s | result |"
  echo "|---|---|---|---|---|"
} >> "$results_tmp"
for entry in "${runs[@]}"; do
  name=${entry%%|*}
  if [ ! -f "$out/$name.result" ]; then
    printf '%-24s %14s %9s  %s\n' "$name" "?" "?" "did not run"
    echo "| $name | | ? | ? | did not run |" >> "$results_tmp"
    status=1
    continue
  fi
  IFS='|' read -r _ states seconds outcome ok < "$out/$name.result"
  mark=""
  if [ "$ok" != yes ]; then mark="  <-- UNEXPECTED"; status=1; fi
  printf '%-24s %14s %9s  %s%s\n' "$name" "$states" "$seconds" "$outcome" "$mark"
  IFS='|' read -r _ _ check_kind model_name model_defines <<< "$entry"
  echo "| $name | $model_name.pml, $check_kind: \`$model_defines\` | $states | $seconds | $outcome${mark:+ (unexpected)} |" >> "$results_tmp"
done
echo "models: $(( $(date +%s) - models_start )) s"
echo >> "$results_tmp"
echo "Models: $(( $(date +%s) - models_start )) s." >> "$results_tmp"
if [ "$status" -eq 0 ]; then
  rm -rf "$out"
  echo "every configuration verified"
else
  echo "unexpected outcome; see $out/<name>/pan.log (and its trail: spin -t -p <defines> <model>.pml)" >&2
fi
fi

if [[ " $parts " == *" relacy "* ]]; then
  echo
  relacy_start=$(date +%s)
  relacy_log=$(mktemp)
  bash scripts/relacy.sh | tee "$relacy_log" || status=1
  echo "relacy: $(( $(date +%s) - relacy_start )) s"
  {
    echo
    echo "## The C++ under Relacy"
    echo
    echo "| scenario | executions | s | result |"
    echo "|---|---|---|---|"
    tail -n +2 "$relacy_log" | sed -E 's/^([^ ]+) +([0-9]+) +([0-9.]+)  (.*)$/| \1 | \2 | \3 | \4 |/'
    echo
    echo "Relacy: $(( $(date +%s) - relacy_start )) s."
  } >> "$results_tmp"
  rm -f "$relacy_log"
fi

if [[ " $parts " == *" mutants "* ]]; then
  echo
  mutants_start=$(date +%s)
  VERIFY_JOBS=$jobs MUTANTS_ALL=${VERIFY_MUTANTS_ALL:-1} bash scripts/mutants.sh || status=1
  {
    echo
    echo "## The mutant table"
    echo
    echo "Every check of each row (MUTANTS_ALL=${VERIFY_MUTANTS_ALL:-1}), ${RELACY_ITERATIONS:-20000} Relacy executions per scenario."
    echo "\"rejected\" is the check's own counterexample; \"error\" an error of the run."
    echo
    cat build/mutants/table.md
    echo
    echo "Mutants: $(( $(date +%s) - mutants_start )) s."
  } >> "$results_tmp"
fi
echo >> "$results_tmp"
echo "Total: $(( $(date +%s) - verify_start )) s; exit status $status." >> "$results_tmp"
cp "$results_tmp" "$results"
echo "figures written to $results"
exit "$status"
