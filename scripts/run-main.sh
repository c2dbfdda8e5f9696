#!/usr/bin/env bash
# The main job: build, start a test cluster, run the FIFO test program against
# it, and stop the cluster however the tests end. Until the FIFO test program
# exists, this runs the unit tests that exist.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh"
fifo_tests="$root/build/src/test/cls_fifo/test_cls_fifo"
if [ ! -x "$fifo_tests" ]; then
  ctest --test-dir "$root/build" --output-on-failure -j "$(nproc)" -L unit
  exit 0
fi
cluster_dir="$root/build/cluster-main"
trap '"$root/scripts/cluster.sh" stop "$cluster_dir"' EXIT
trap 'exit 130' INT TERM
"$root/scripts/cluster.sh" start "$cluster_dir"
VESK_CONF="$cluster_dir/vesk.conf" "$fifo_tests" "$@"
