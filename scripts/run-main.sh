#!/usr/bin/env bash
# The main job: builds the FIFO test program and the cluster daemon, starts a
# test cluster, runs test_cls_fifo against it (arguments are passed on to the
# program: googletest's flags, e.g. --gtest_filter=FIFO.* --gtest_repeat=20),
# stops the cluster however the run ends, and exits with the tests' status.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" --target test_cls_fifo vesk-cluster
fifo_tests="$root/build/src/test/cls_fifo/test_cls_fifo"
cluster_dir="$root/build/cluster-main"
trap '"$root/scripts/cluster.sh" stop "$cluster_dir"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
"$root/scripts/cluster.sh" start "$cluster_dir"
status=0
VESK_CONF="$cluster_dir/vesk.conf" "$fifo_tests" "$@" || status=$?
exit "$status"
