#!/usr/bin/env bash
# Builds qvfs_globals and runs the whole test suite in each configuration:
# default (warnings as errors), AddressSanitizer + UndefinedBehaviorSanitizer,
# and ThreadSanitizer, with g++ and then with clang. Also builds the
# benchmarks so that they keep compiling.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/ensure-deps.sh

jobs=$(nproc)

# ThreadSanitizer's runtime cannot cope with some kernels' address-space
# randomisation ("unexpected memory mapping"); run its tests without it
# where the system lets us.
tsan_wrapper=()
if setarch "$(uname -m)" -R true 2>/dev/null; then
  tsan_wrapper=(setarch "$(uname -m)" -R)
fi

for preset in default asan tsan clang-default clang-asan clang-tsan; do
  echo "== $preset: configure and build"
  cmake --preset "$preset" > /dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset: test"
  if [[ $preset = *tsan ]]; then
    "${tsan_wrapper[@]}" ctest --preset "$preset" -j "$jobs"
  else
    ctest --preset "$preset" -j "$jobs"
  fi
done

echo "== bench: build only"
cmake --preset bench > /dev/null
cmake --build --preset bench -j "$jobs"
echo "all configurations passed"
