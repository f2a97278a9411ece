#!/usr/bin/env bash
# Installs what is missing (Debian 12) and builds Pellum into build/.
# Usage: scripts/setup.sh [extra packages...]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(build-essential cmake qt6-base-dev qt6-base-dev-tools qt6-base-private-dev qt6-wayland libgl-dev libxcb1-dev fonts-dejavu-core fonts-liberation2 "$@")
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

build="${PELLUM_BUILD_DIR:-$here/build}"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE="${PELLUM_BUILD_TYPE:-RelWithDebInfo}" ${PELLUM_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j"$(nproc)"
