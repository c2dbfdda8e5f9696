#!/usr/bin/env bash
# Installs the Debian packages the project builds and runs with. Idempotent and
# quiet when everything is already there.
set -euo pipefail

packages=(
  cmake ninja-build ccache g++ clang libclang-rt-14-dev
  libboost1.81-dev libboost-context1.81-dev libboost-json1.81-dev
  libboost-program-options1.81-dev
  libfmt-dev libabsl-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3
  redis-server
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
