#!/bin/sh
# Runs a libFuzzer target for VESK_FUZZ_SECONDS (20 when unset), read when the
# test runs rather than when the tree is configured, so that a longer run is
# asked for on the ctest command line. ctest's own timeout cannot follow that
# length, so the run bounds itself: the fuzzer's time and a minute more.
#   run-fuzzer.sh <fuzz target> <libFuzzer arguments...>
set -eu
secs=${VESK_FUZZ_SECONDS:-20}
case $secs in
  '' | *[!0-9]*)
    echo "run-fuzzer.sh: VESK_FUZZ_SECONDS must be a whole number of seconds, not \"$secs\"" >&2
    exit 2
    ;;
esac
target=$1
shift
exec timeout -k 10 $((secs + 60)) "$target" -max_total_time="$secs" "$@"
