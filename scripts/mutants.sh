#!/usr/bin/env bash
# Runs the mutant table (verify/mutants/table, described in
# verify/README.md): each seeded fault, a small patch to the C++ applied to a
# scratch copy of the sources or a define of a model, must be rejected by at
# least one of the checks its row names: the Relacy harness on the patched
# sources, a Spin model, or a test built from the patched tree.
#
# A check rejects a mutant only with a counterexample of its own: Spin's
# error trail, Relacy's report of a failed assertion, a race or a leak, a
# test's failure or a sanitizer's report. Anything else a check can end in
# (a patch that no longer applies, sources that do not compile, a crash, a
# time-out, an unknown scenario, a search that did not complete) is an
# error of the run: the row fails, whatever the other checks said.
#
# Rows have a kind (the table's optional fourth column):
#   fault      (the default) some check must reject it
#   no-fault   a patch that changes nothing that matters: every check runs
#              and none may reject it
#   crash      a patch that makes the code crash: a check must report the
#              crash as an error of the run, and none may reject it
# The last two calibrate the verdicts themselves.
#
# A patch that applies in reverse means the sources already contain the
# fault: its checks then run on the sources as they are, and must reject them.
#
#   VERIFY_JOBS       mutants in parallel (default 2)
#   MUTANTS_ALL=1     run every check of every row, not just up to the first
#                     that rejects
#   MUTANTS_ONLY      a space-separated list of names to run
#   RELACY_ITERATIONS executions per Relacy scenario (default 20000)
#   MUTANTS_TIMEOUT   seconds a single check may run (default 600)
# Writes the table of verdicts to $MUTANTS_OUT/table.md (build/mutants).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
work=${MUTANTS_OUT:-$root/build/mutants}
rm -rf "$work"
mkdir -p "$work"
export root work
export RELACY_ITERATIONS=${RELACY_ITERATIONS:-20000}
export MUTANTS_ALL=${MUTANTS_ALL:-0}
export limit=${MUTANTS_TIMEOUT:-600}
jobs=${VERIFY_JOBS:-2}

trim() { local s=$1; s=${s#"${s%%[![:space:]]*}"}; echo "${s%"${s##*[![:space:]]}"}"; }

# Each check prints one line: "rejected: <counterexample>", "not rejected",
# or "error: <why>" (an error that is a crash says "error: crashed ...").

spin_check() {  # dir model defines cycles(0/1)
  local dir=$1 model=$2 defines=$3 cycles=$4
  mkdir -p "$dir" && cp "$root/verify/$model" "$dir/" && cd "$dir"
  # shellcheck disable=SC2086
  spin -a $defines "$model" > spin.log 2>&1 || { echo "error: spin cannot read the model with $defines"; return; }
  local cflags=(-O2 -w -DCOLLAPSE) panflags=(-m2000000)
  if [ "$cycles" = 1 ]; then cflags+=(-DNP); panflags+=(-l); else cflags+=(-DSAFETY); fi
  # the fork's other thread stays stopped in the child: not an end state to check
  case " $defines " in *" -DFORK "*) panflags+=(-E) ;; esac
  gcc "${cflags[@]}" -o pan pan.c > gcc.log 2>&1 || { echo "error: pan does not compile"; return; }
  local rc=0
  timeout -k 10 "$limit" ./pan "${panflags[@]}" > pan.log 2>&1 || rc=$?
  local errors msg
  errors=$(sed -n 's/.*errors: \([0-9]*\).*/\1/p' pan.log | head -1)
  msg=$(grep -m1 -E 'assertion violated|invalid end state|non-progress cycle|acceptance cycle' pan.log || true)
  if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then
    echo "error: pan timed out after $limit s"
  elif [ -z "$errors" ]; then
    echo "error: pan ended without a verdict (exit status $rc)"
  elif [ "$errors" -gt 0 ]; then
    if [ -n "$msg" ] && ls ./*.trail > /dev/null 2>&1; then
      # the result files are "|"-separated: the assertion's text loses its "||"
      echo "rejected: $(echo "$msg" | tr -d '|' | cut -c1-70)"
    else
      echo "error: pan counted an error but wrote no trail"
    fi
  elif grep -qE 'Search not completed|max search depth too small' pan.log; then
    echo "error: the search did not complete"
  else
    echo "not rejected"
  fi
}

relacy_check() {  # dir tree scenario
  local dir=$1 tree=$2 scenario=$3 line
  local no_build=0
  [ -x "$dir/relacy/harness" ] && no_build=1
  RELACY_OUT=$dir/relacy RELACY_NO_BUILD=$no_build RELACY_TIMEOUT=$limit \
    bash "$root/scripts/relacy.sh" "$tree" "$scenario" >> "$dir/relacy.log" 2>&1 || true
  line=$(grep -E "^$scenario " "$dir/relacy.log" | tail -1 || true)
  if [ -z "$line" ]; then
    echo "error: $(grep -m1 '^ERROR' "$dir/relacy.log" | sed 's/^ERROR: //' || echo "no verdict from relacy.sh")"
  elif [[ $line == *"COUNTEREXAMPLE: "* ]]; then
    echo "rejected: ${line#*COUNTEREXAMPLE: }"
  elif [[ $line == *"ERROR: "* ]]; then
    echo "error: ${line#*ERROR: }"
  elif [[ $line == *"no counterexample"* ]]; then
    echo "not rejected"
  else
    echo "error: unreadable verdict: $line"
  fi
}

# A test of the patched tree: the preset's build of one target, then the
# test binary (a gtest) with an optional filter.
test_check() {  # dir tree preset:target[:filter]
  local dir=$1 tree=$2 check=$3
  local preset=${check%%:*} rest=${check#*:}
  local target=${rest%%:*} filter=""
  [[ $rest == *:* ]] && filter=${rest#*:}
  local build=$tree/build/$preset
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake --preset "$preset" -S "$tree" > "$dir/cmake-$preset.log" 2>&1 ||
      { echo "error: the $preset configuration fails (see cmake-$preset.log)"; return; }
  fi
  cmake --build "$build" -j 2 --target "$target" >> "$dir/cmake-$preset.log" 2>&1 ||
    { echo "error: $target does not build ($preset)"; return; }
  local bin
  bin=$(find "$build" -type f -name "$target" -perm -u+x | head -1)
  [ -n "$bin" ] || { echo "error: $target not found after its build"; return; }
  local log=$dir/test-$preset-$target.log rc=0 args=()
  [ -n "$filter" ] && args=(--gtest_filter="$filter")
  timeout -k 10 "$limit" setarch "$(uname -m)" -R "$bin" "${args[@]}" > "$log" 2>&1 || rc=$?
  if [ "$rc" = 0 ]; then
    if grep -q 'ThreadSanitizer\|AddressSanitizer\|runtime error:' "$log"; then
      echo "rejected: $(grep -m1 -E 'WARNING: ThreadSanitizer|ERROR: AddressSanitizer|runtime error:' "$log" | cut -c1-70)"
    else
      echo "not rejected"
    fi
  elif [ "$rc" = 124 ] || [ "$rc" = 137 ]; then
    echo "error: $target timed out after $limit s"
  elif grep -qE 'WARNING: ThreadSanitizer|ERROR: AddressSanitizer|runtime error:' "$log"; then
    echo "rejected: $(grep -m1 -E 'WARNING: ThreadSanitizer|ERROR: AddressSanitizer|runtime error:' "$log" | sed 's/ (pid=[0-9]*)//' | cut -c1-70)"
  elif [ "$rc" = 1 ] && grep -q '^\[  FAILED  \] [A-Za-z]' "$log"; then
    echo "rejected: $(grep -m1 '^\[  FAILED  \] [A-Za-z]' "$log" | sed 's/^\[  FAILED  \] //; s/ (.*//' | cut -c1-60) fails"
  elif [ "$rc" -gt 128 ]; then
    echo "error: crashed (signal $((rc - 128))) in $target"
  else
    echo "error: $target exit status $rc without a failed test"
  fi
}

run_mutant() {
  local line=$1
  local name change checks kind
  IFS='|' read -r name change checks kind <<< "$line"
  name=$(trim "$name"); change=$(trim "$change"); checks=$(trim "$checks"); kind=$(trim "${kind:-}")
  [ -n "$kind" ] || kind=fault
  local dir=$work/$name state
  mkdir -p "$dir"
  local tree=$dir/tree
  finish() {  # state verdict-who verdict-how ok
    echo "$name|$kind|$1|$2|$3|$4" > "$dir.result"
  }
  case $kind in fault|no-fault|crash) ;; *) finish "-" "unknown kind $kind" "-" no; return ;; esac
  if [[ $change == *.patch ]]; then
    # the whole checkout, for the checks that build tests; src/ and
    # include/ are what the patch changes
    mkdir -p "$tree"
    (cd "$root" && git ls-files -z --cached --others --exclude-standard |
      grep -zv '^build/' | xargs -0 tar cf - 2>/dev/null) | tar xf - -C "$tree"
    if patch -d "$tree" -p1 --dry-run -s < "$root/verify/mutants/$change" > /dev/null 2>&1; then
      patch -d "$tree" -p1 -s < "$root/verify/mutants/$change"
      state="patched"
    elif patch -d "$tree" -p1 -R --dry-run -s < "$root/verify/mutants/$change" > /dev/null 2>&1; then
      state="already in the sources"
    else
      finish "does not apply" "ERROR" "the patch no longer applies to the sources" no
      return
    fi
    # every patch row is compiled, whatever its checks: the files it
    # touches and the reclamation machinery
    local files=(src/hazard_domain.cpp src/reader_records.cpp) f
    while read -r f; do
      [[ $f == *.cpp ]] && [[ " ${files[*]} " != *" $f "* ]] && files+=("$f")
    done < <(sed -n 's|^+++ b/\([^[:space:]]*\).*|\1|p' "$root/verify/mutants/$change")
    if ! (cd "$tree" && for f in "${files[@]}"; do
            g++ -std=c++20 -fsyntax-only -Wall -Wextra -Isrc -Iinclude "$f" || exit 1; done) \
        > "$dir/compile.log" 2>&1; then
      finish "$state" "ERROR" "the patched sources do not compile (compile.log)" no
      return
    fi
  else
    state="model only"
  fi
  local who="" how="" err="" crashed="" all="" i=0 check ck arg out
  IFS=';' read -ra list <<< "$checks"
  for check in "${list[@]}"; do
    check=$(trim "$check"); ck=${check%%:*}; arg=${check#*:}; i=$((i + 1))
    case $ck in
      relacy) out=$(relacy_check "$dir" "$tree" "$arg") ;;
      test) out=$(test_check "$dir" "$tree" "$arg") ;;
      hazard) out=$(spin_check "$dir/check$i" hazard.pml "$arg" 0) ;;
      hazard-cycles) out=$(spin_check "$dir/check$i" hazard.pml "$arg" 1) ;;
      records) out=$(spin_check "$dir/check$i" records.pml "$arg" 0) ;;
      *) out="error: unknown check $ck" ;;
    esac
    all="$all$check	$out"$'\n'
    case $out in
      rejected:*) [ -n "$who" ] || { who="$ck:$arg"; how=${out#rejected: }; } ;;
      error:\ crashed*) [ -n "$crashed" ] || crashed="$ck:$arg: ${out#error: }" ;;
      error:*) [ -n "$err" ] || err="$ck:$arg: ${out#error: }" ;;
    esac
    # a fault's checks stop at the first rejection; calibrations run them all
    [ "$kind" = fault ] && [ -n "$who" ] && [ "$MUTANTS_ALL" != 1 ] && break
    [ "$kind" = crash ] && [ -n "$crashed" ] && [ "$MUTANTS_ALL" != 1 ] && break
  done
  printf '%s' "$all" > "$dir/verdicts.tsv"
  case $kind in
    fault)
      if [ -n "$crashed" ] || [ -n "$err" ]; then
        finish "$state" "ERROR" "${crashed:-$err}" no
      elif [ -n "$who" ]; then
        finish "$state" "$who" "$how" yes
      else
        finish "$state" "no check rejects it" "-" no
      fi ;;
    no-fault)
      if [ -n "$crashed" ] || [ -n "$err" ]; then finish "$state" "ERROR" "${crashed:-$err}" no
      elif [ -n "$who" ]; then finish "$state" "REJECTED, no fault: $who" "$how" no
      else finish "$state" "kept by every check" "(calibration: no fault)" yes
      fi ;;
    crash)
      if [ -n "$who" ]; then finish "$state" "REJECTED, a crash: $who" "$how" no
      elif [ -n "$crashed" ]; then finish "$state" "reported as a crash" "$crashed" yes
      elif [ -n "$err" ]; then finish "$state" "ERROR, not a crash" "$err" no
      else finish "$state" "no check saw the crash" "-" no
      fi ;;
  esac
  if grep -q '|yes$' "$dir.result"; then rm -rf "$tree" "$dir"/check*; fi
}
export -f run_mutant spin_check relacy_check test_check trim

table=$root/verify/mutants/table
mapfile -t rows < <(grep -v -E '^[[:space:]]*(#|$)' "$table")
if [ -n "${MUTANTS_ONLY:-}" ]; then
  mapfile -t rows < <(for r in "${rows[@]}"; do
    n=$(trim "${r%%|*}"); [[ " $MUTANTS_ONLY " == *" $n "* ]] && echo "$r"; done)
fi
start=$(date +%s)
printf '%s\n' "${rows[@]}" | xargs -P "$jobs" -d '\n' -I{} bash -c 'run_mutant "$1"' _ {}

status=0
printf '\n%-22s %-9s %-22s %-36s %s\n' "mutant" "kind" "change" "verdict" "how"
{
  echo "| mutant | kind | change | model | Relacy | tests |"
  echo "|---|---|---|---|---|---|"
} > "$work/table.md"
for r in "${rows[@]}"; do
  n=$(trim "${r%%|*}")
  if [ ! -f "$work/$n.result" ]; then printf '%-22s did not run\n' "$n"; status=1; continue; fi
  IFS='|' read -r _ kind state who how ok < "$work/$n.result"
  mark=""; [ "$ok" = yes ] || { mark="  <-- FAILS"; status=1; }
  printf '%-22s %-9s %-22s %-36s %s%s\n' "$n" "$kind" "$state" "${who:0:36}" "${how:0:70}" "$mark"
  # the table of every check's verdict, by the kind of check
  model="" relacy="" tests=""
  if [ -f "$work/$n/verdicts.tsv" ]; then
    while IFS=$'\t' read -r check out; do
      cell="\`${check#*:}\`: ${out//|/}"
      case ${check%%:*} in
        relacy) relacy="${relacy:+$relacy; }${check#relacy:}: $out" ;;
        test) tests="${tests:+$tests; }${check#test:}: $out" ;;
        *) model="${model:+$model; }$cell" ;;
      esac
    done < "$work/$n/verdicts.tsv"
  else
    model="$who $how"
  fi
  echo "| $n | $kind | $state | ${model:-—} | ${relacy:-—} | ${tests:-—} |" >> "$work/table.md"
done
echo "mutant run: $(( $(date +%s) - start )) s"
if [ "$status" -eq 0 ]; then echo "every mutant rejected by its own check, every calibration as stated"; else
  echo "a row fails (a survivor, an error of the run, or a calibration): see $work/<name>/" >&2; fi
exit "$status"
