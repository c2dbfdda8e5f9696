#!/usr/bin/env bash
# The main job: build, then run the FIFO test program. Until the cluster and the
# client stack exist, this runs the unit tests that exist.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh"
ctest --test-dir "$root/build" --output-on-failure -j "$(nproc)" -L unit
