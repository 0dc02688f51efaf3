#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer, the library instrumented for coverage too) and
# runs each for a bounded time from its corpus in fuzz/corpus/, on every
# core; fails on the first finding (crash, model difference, leak, timeout).
#
#   bash scripts/fuzz.sh                 # about 3 minutes in all
#   FUZZ_SECONDS=3600 bash scripts/fuzz.sh
#   FUZZ_TARGETS=registry_ops FUZZ_JOBS=8 bash scripts/fuzz.sh
#   bash scripts/fuzz.sh --known         # replay fuzz/known_failures/ (expected to fail)
#
# The repository's corpus is only read: new inputs go to build/fuzz/work/,
# findings to build/fuzz/findings/. Faults known and not yet fixed are named
# in fuzz/known_failures/tolerated; the model accepts their answers (see
# fuzz/README.md), so that a run looks for the others
# (QVFS_FUZZ_TOLERATE= bash scripts/fuzz.sh tolerates nothing).
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/fuzz
total=${FUZZ_SECONDS:-180}
jobs=${FUZZ_JOBS:-$(nproc)}
targets=${FUZZ_TARGETS:-"registry_ops strict_number terminal_text"}

flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -fsanitize=fuzzer-no-link"
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DQVFS_GLOBALS_BUILD_TESTS=ON -DQVFS_GLOBALS_BUILD_EXAMPLES=OFF -DQVFS_GLOBALS_INSTALL=OFF \
  -DQVFS_GLOBALS_BUILD_FUZZERS=ON > /dev/null
build_targets=()
for t in $targets; do build_targets+=("fuzz_$t" "fuzz_replay_$t"); done
cmake --build "$build" -j "$jobs" --target "${build_targets[@]}"

tolerated=$(grep -v '^#' fuzz/known_failures/tolerated 2>/dev/null | tr '\n' ' ' || true)
# Set, even empty, QVFS_FUZZ_TOLERATE replaces the list.
tolerated=${QVFS_FUZZ_TOLERATE-$tolerated}
export QVFS_FUZZ_TOLERATE="$tolerated"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

if [[ ${1:-} = --known ]]; then
  export QVFS_FUZZ_TOLERATE=""
  status=0
  for t in $targets; do
    [[ -d fuzz/known_failures/$t ]] || continue
    for f in fuzz/known_failures/"$t"/*; do
      if "$build/fuzz/fuzz_replay_$t" "$f" > /dev/null 2>&1; then
        echo "passes now: $f (fixed? move it to fuzz/corpus/$t/)"
      else
        echo "fails, as known: $f"; status=1
      fi
    done
  done
  exit $status
fi

# registry_ops has the most to explore: half the time; the others share the rest.
count=$(wc -w <<< "$targets")
for t in $targets; do
  if [[ $count -gt 1 && $t = registry_ops ]]; then seconds=$((total / 2))
  elif [[ $count -gt 1 && $targets = *registry_ops* ]]; then seconds=$((total / 2 / (count - 1)))
  else seconds=$((total / count)); fi
  work=$build/work/$t findings=$build/findings/$t
  mkdir -p "$work" "$findings"
  echo "== fuzz_$t: ${seconds}s on $jobs workers${tolerated:+ (tolerating: $tolerated)}"
  dict=()
  [[ -f fuzz/$t.dict ]] && dict=(-dict="fuzz/$t.dict")
  if ! "$build/fuzz/fuzz_$t" "${dict[@]}" -fork="$jobs" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -ignore_crashes=0 -ignore_timeouts=0 -ignore_ooms=0 -artifact_prefix="$findings/" \
      "$work" "fuzz/corpus/$t" > "$build/fuzz_$t.log" 2>&1; then
    tail -n 60 "$build/fuzz_$t.log"
    echo "fuzz_$t found a fault: $(ls "$findings" | head -n 5)"
    echo "replay it: $build/fuzz/fuzz_replay_$t $findings/<file>"
    exit 1
  fi
  grep -E '^INFO: fuzzed for|exec/s' "$build/fuzz_$t.log" | tail -n 1 || true
done
echo "fuzzing found nothing"
