#!/usr/bin/env bash
# Builds and runs every test: the unit and integration tests (ctest), then the
# fuzz targets for a short bounded time each (VESK_FUZZ_SECONDS, default 20).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

"$root/scripts/build.sh"
ctest --test-dir "$root/build" --output-on-failure -j "$jobs" -L unit

if [ ! -f "$root/build-fuzz/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$root/build-fuzz" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_FUZZ=ON >/dev/null
fi
cmake --build "$root/build-fuzz" -j "$jobs"
if [ -n "$(ctest --test-dir "$root/build-fuzz" -N -L fuzz | grep 'Test *#')" ]; then
  ctest --test-dir "$root/build-fuzz" --output-on-failure -j "$jobs" -L fuzz
fi
