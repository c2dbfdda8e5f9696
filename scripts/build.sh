#!/usr/bin/env bash
# Configures (once) and builds the main tree in build/. Extra arguments are
# passed to the build tool (for example a target name). VESK_WERROR=ON (or
# OFF) configures the tree to treat a compiler warning in our sources as an
# error (or not); unset, the tree keeps what it was configured with.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
if [ ! -f "$root/build/build.ninja" ] || [ -n "${VESK_WERROR:-}" ]; then
  cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    ${VESK_WERROR:+-DVESK_WERROR="$VESK_WERROR"} >/dev/null
fi
cmake --build "$root/build" -j "$(nproc)" "$@"
