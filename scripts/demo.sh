#!/usr/bin/env bash
# Builds qvfs_globals with its example host and runs the demonstration.
# Arguments are passed to the demonstration.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/ensure-deps.sh
cmake --preset default > /dev/null
cmake --build --preset default -j "$(nproc)" --target qvfs_settings_host
exec ./build/default/examples/qvfs_settings_host "$@"
