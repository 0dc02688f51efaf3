#!/usr/bin/env bash
# Builds the benchmarks optimised and prints the table of ratios against the
# unguarded baseline. Extra arguments go to the benchmark binary.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/ensure-deps.sh
cmake --preset bench > /dev/null
cmake --build --preset bench -j "$(nproc)"
out=build/bench/dispatch_bench.json
./build/bench/bench/dispatch_bench --benchmark_repetitions=3 --benchmark_min_time=0.5 \
  --benchmark_format=json --benchmark_out="$out" --benchmark_out_format=json "$@" > /dev/null
python3 bench/ratios.py "$out"
