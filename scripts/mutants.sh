#!/usr/bin/env bash
# Runs the mutant table (verify/mutants/table, described in
# verify/README.md): each seeded fault, a small patch to the C++ applied to a
# scratch copy of the sources or a define of a model, must be rejected by at
# least one of the checks its row names (the Relacy harness on the patched
# sources, or a Spin model). Prints which check rejected each; exits non-zero
# if a mutant survives every check or its patch no longer applies.
#
# A patch that applies in reverse means the sources already contain the
# fault: its checks then run on the sources as they are, and must reject them.
#
#   VERIFY_JOBS       mutants in parallel (default 2)
#   MUTANTS_ALL=1     run every check of every row, not just up to the first
#                     that rejects (for the table in verify/README.md)
#   MUTANTS_ONLY      a space-separated list of names to run
#   RELACY_ITERATIONS executions per Relacy scenario (default 20000)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
work=${MUTANTS_OUT:-$root/build/mutants}
rm -rf "$work"
mkdir -p "$work"
export root work
export RELACY_ITERATIONS=${RELACY_ITERATIONS:-20000}
export MUTANTS_ALL=${MUTANTS_ALL:-0}
jobs=${VERIFY_JOBS:-2}

trim() { local s=$1; s=${s#"${s%%[![:space:]]*}"}; echo "${s%"${s##*[![:space:]]}"}"; }

# One Spin check: "rejected" when pan reports an error.
spin_check() {  # dir model defines cycles(0/1)
  local dir=$1 model=$2 defines=$3 cycles=$4
  mkdir -p "$dir" && cp "$root/verify/$model" "$dir/" && cd "$dir"
  # shellcheck disable=SC2086
  spin -a $defines "$model" > spin.log 2>&1 || { echo "spin failed"; return; }
  local cflags=(-O0 -w -DCOLLAPSE) panflags=(-m2000000)
  if [ "$cycles" = 1 ]; then cflags+=(-DNP); panflags+=(-l); else cflags+=(-DSAFETY); fi
  # the fork's other thread stays stopped in the child: not an end state to check
  case " $defines " in *" -DFORK "*) panflags+=(-E) ;; esac
  gcc "${cflags[@]}" -o pan pan.c
  ./pan "${panflags[@]}" > pan.log 2>&1 || true
  local errors
  errors=$(sed -n 's/.*errors: \([0-9]*\).*/\1/p' pan.log | head -1)
  if [ -n "$errors" ] && [ "$errors" -gt 0 ]; then
    # the result files are "|"-separated: the assertion's text loses its "||"
    echo "rejected: $(grep -m1 -E 'assertion violated|invalid end state|non-progress cycle' pan.log | tr -d '|' | cut -c1-70)"
  else
    echo "not rejected"
  fi
}

run_mutant() {
  local line=$1
  local name change checks
  IFS='|' read -r name change checks <<< "$line"
  name=$(trim "$name"); change=$(trim "$change"); checks=$(trim "$checks")
  local dir=$work/$name state
  mkdir -p "$dir"
  local tree=$dir/tree
  if [[ $change == *.patch ]]; then
    mkdir -p "$tree" && cp -r "$root/src" "$root/include" "$tree/"
    if patch -d "$tree" -p1 --dry-run -s < "$root/verify/mutants/$change" > /dev/null 2>&1; then
      patch -d "$tree" -p1 -s < "$root/verify/mutants/$change"
      state="patched"
    elif patch -d "$tree" -p1 -R --dry-run -s < "$root/verify/mutants/$change" > /dev/null 2>&1; then
      state="already in the sources"
    else
      echo "$name|$change|does not apply|-|no" > "$dir.result"
      return
    fi
  else
    state="model only"
  fi
  local verdict="" who="" all="" i=0 check kind arg out
  IFS=';' read -ra list <<< "$checks"
  for check in "${list[@]}"; do
    check=$(trim "$check"); kind=${check%%:*}; arg=${check#*:}; i=$((i + 1))
    case $kind in
      relacy)
        if [ ! -x "$dir/relacy/harness" ]; then
          RELACY_OUT=$dir/relacy bash "$root/scripts/relacy.sh" "$tree" "$arg" > "$dir/relacy.log" 2>&1 || true
        else
          RELACY_OUT=$dir/relacy RELACY_NO_BUILD=1 bash "$root/scripts/relacy.sh" "$tree" "$arg" >> "$dir/relacy.log" 2>&1 || true
        fi
        if grep -q "^$arg .*COUNTEREXAMPLE" "$dir/relacy.log"; then
          out="rejected: $(grep "^$arg .*COUNTEREXAMPLE" "$dir/relacy.log" | sed 's/.*COUNTEREXAMPLE: //')"
        elif grep -q "^$arg .*no counterexample" "$dir/relacy.log"; then
          out="not rejected"
        else
          out="harness did not build or run"
        fi ;;
      hazard) out=$(spin_check "$dir/check$i" hazard.pml "$arg" 0) ;;
      hazard-cycles) out=$(spin_check "$dir/check$i" hazard.pml "$arg" 1) ;;
      records) out=$(spin_check "$dir/check$i" records.pml "$arg" 0) ;;
      *) out="unknown check" ;;
    esac
    all="$all$check => $out"$'\n'
    if [[ $out == rejected* ]] && [ -z "$who" ]; then
      who="$kind:$arg"; verdict=${out#rejected: }
      [ "$MUTANTS_ALL" = 1 ] || break
    fi
  done
  printf '%s' "$all" > "$dir/verdicts.log"
  if [ -n "$who" ]; then
    echo "$name|$state|$who|$verdict|yes" > "$dir.result"
    rm -rf "$tree" "$dir"/check*
  else
    echo "$name|$state|no check rejects it|-|no" > "$dir.result"
  fi
}
export -f run_mutant spin_check trim

table=$root/verify/mutants/table
mapfile -t rows < <(grep -v -E '^[[:space:]]*(#|$)' "$table")
if [ -n "${MUTANTS_ONLY:-}" ]; then
  mapfile -t rows < <(for r in "${rows[@]}"; do
    n=$(trim "${r%%|*}"); [[ " $MUTANTS_ONLY " == *" $n "* ]] && echo "$r"; done)
fi
start=$(date +%s)
printf '%s\n' "${rows[@]}" | xargs -P "$jobs" -d '\n' -I{} bash -c 'run_mutant "$1"' _ {}

status=0
printf '\n%-22s %-24s %-36s %s\n' "mutant" "change" "rejected by" "how"
for r in "${rows[@]}"; do
  n=$(trim "${r%%|*}")
  if [ ! -f "$work/$n.result" ]; then printf '%-22s did not run\n' "$n"; status=1; continue; fi
  IFS='|' read -r _ state who how ok < "$work/$n.result"
  mark=""; [ "$ok" = yes ] || { mark="  <-- SURVIVES"; status=1; }
  printf '%-22s %-24s %-36s %s%s\n' "$n" "$state" "${who:0:36}" "${how:0:60}" "$mark"
done
echo "mutant run: $(( $(date +%s) - start )) s"
if [ "$status" -eq 0 ]; then echo "every mutant rejected"; else
  echo "a mutant survives or no longer applies: see $work/<name>/verdicts.log" >&2; fi
exit "$status"
