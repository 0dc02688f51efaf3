#!/usr/bin/env bash
# Regenerates the ABI baselines from a default build (which has debug
# information), on amd64 with g++: abidw's description and the ELF view. Commit it together with the change of interface and the
# version bump that goes with it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/ensure-deps.sh
cmake --preset default > /dev/null
cmake --build --preset default -j "$(nproc)" --target qvfs_globals
mkdir -p abi
abidw --no-corpus-path --out-file abi/qvfs_globals.abi build/default/libqvfs_globals.so
grep -q '<function-decl' abi/qvfs_globals.abi || { echo "abidw described no functions" >&2; exit 1; }
bash scripts/abi-elf.sh build/default/libqvfs_globals.so > abi/qvfs_globals.elf
echo "wrote abi/qvfs_globals.abi and abi/qvfs_globals.elf"
