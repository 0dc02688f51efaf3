#!/usr/bin/env bash
# Builds the benchmarks optimised, for this tree and for a base revision
# measured by this tree's benchmark code (QVFS_BENCH_BASE, `main` by
# default; `none` skips it), runs them in alternating processes pinned with
# taskset, and prints the README's tables (bench/ratios.py): each figure
# before and after from the same run, and the ratios of each round. The
# dispatcher is measured against unguarded loops of its own shape (two
# entries a turn, and the plain loop unrolled by the compiler); the
# one-call loop over shared pointers is shown as a peer.
#   QVFS_BENCH_ROUNDS  alternations (3)
#   QVFS_BENCH_CPU     the CPU of the one-thread figures (the last one)
#   QVFS_BENCH_JOBS    build jobs (4: the machine is shared)
#   QVFS_BENCH_LONG=1  also registers 16,384, 65,536 and 262,144 handlers
#                      one by one, and as many into a vector under a mutex
#                      (long: the base may take a minute a round)
# Extra arguments go to every benchmark run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/ensure-deps.sh
jobs=${QVFS_BENCH_JOBS:-4}
cpus=$(nproc)
one_cpu=${QVFS_BENCH_CPU:-$((cpus - 1))}
all_cpus=0-$((cpus - 1))
rounds=${QVFS_BENCH_ROUNDS:-3}
base=${QVFS_BENCH_BASE-main}
dispatch_options="-falign-functions=64;-falign-loops=64"

cmake --preset bench > /dev/null
cmake --build --preset bench -j "$jobs" > /dev/null
declare -A exe=([after]=build/bench/bench/dispatch_bench [layout2]=build/bench/bench/dispatch_bench_layout2)
declare -A lib=([after]=build/bench/libqvfs_globals.so [layout2]=build/bench/bench/libqvfs_globals_layout2.so)
declare -A instr=([after]=build/bench/bench/notify_instructions)
impls=(after layout2)
if [ "$base" != none ]; then
  src=build/bench-base/src
  rm -rf "$src"
  mkdir -p "$src"
  git archive "$base" | tar -x -C "$src"
  rm -rf "$src/bench"
  cp -r bench "$src/bench"  # the same benchmark code measures both
  cmake -S "$src" -B build/bench-base/build -DCMAKE_BUILD_TYPE=Release \
    -DQVFS_GLOBALS_BUILD_TESTS=OFF -DQVFS_GLOBALS_BUILD_EXAMPLES=OFF \
    -DQVFS_GLOBALS_BUILD_BENCHMARKS=ON "-DQVFS_GLOBALS_DISPATCH_OPTIONS=$dispatch_options" > /dev/null
  # Only what is compared: the other benchmarks may use internals that the
  # base does not have.
  cmake --build build/bench-base/build -j "$jobs" --target dispatch_bench notify_instructions > /dev/null
  exe[before]=build/bench-base/build/bench/dispatch_bench
  lib[before]=build/bench-base/build/libqvfs_globals.so
  instr[before]=build/bench-base/build/bench/notify_instructions
  impls=(before after layout2)
fi

out=build/bench/results
rm -rf "$out"
mkdir -p "$out"
single='^(Unguarded|UnguardedTwoATurn|UnguardedUnrolled|Dispatcher|Signals2|AtomicSharedPtr)/[0-9]+$|^(DispatchRatio|DispatchRatioTwoATurn|DispatchRatioUnrolled|RemoveHandler|RemoveAllHandlers|AddHandlerAt|MemoryPerHandler)/'
multi='/threads/|/busy_readers/'
run() {  # impl round kind cpus filter [more arguments]
  local impl=$1 round=$2 kind=$3 where=$4 filter=$5
  shift 5
  taskset -c "$where" "${exe[$impl]}" --benchmark_filter="$filter" --benchmark_min_time=0.3 \
    --benchmark_format=json --benchmark_out="$out/$impl.$kind.$round.json" \
    --benchmark_out_format=json "$@" > /dev/null
}
for round in $(seq 1 "$rounds"); do
  echo "round $round of $rounds" >&2
  for impl in "${impls[@]}"; do
    run "$impl" "$round" single "$one_cpu" "$single" "$@"
    if [ "$impl" != layout2 ]; then
      run "$impl" "$round" multi "$all_cpus" "$multi" "$@"
      if [ "${QVFS_BENCH_LONG:-0}" = 1 ]; then
        run "$impl" "$round" long "$one_cpu" "" --long "$@"
      fi
    fi
  done
done

# The fixed instructions of one notification at 0 handlers: the difference
# of two callgrind runs of different lengths.
if command -v valgrind > /dev/null; then
  for impl in "${!instr[@]}"; do
    for who in dispatcher two_a_turn unrolled unguarded; do
      for n in 100000 200000; do
        valgrind --tool=callgrind --callgrind-out-file=/dev/null "${instr[$impl]}" "$who" "$n" 2>&1 |
          sed -n "s/.*Collected : \([0-9]*\).*/$impl $who $n \1/p"
      done
    done
  done > "$out/instructions.txt"
fi

for impl in "${impls[@]}"; do
  echo "$impl: ${lib[$impl]}"
  python3 bench/loop_starts.py "${lib[$impl]}" | sed 's/^/  /'
done > "$out/loop_starts.txt"

python3 bench/ratios.py "$out"
