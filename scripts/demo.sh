#!/usr/bin/env bash
# Builds qvfs_globals with its demonstration host and runs it: by default it
# checksums /usr/share/doc with a progress bar.
# Arguments are passed to the demonstration.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/ensure-deps.sh
cmake --preset default > /dev/null
cmake --build --preset default -j "$(nproc)" --target qvfs_demo
exec ./build/default/examples/qvfs_demo "$@"
