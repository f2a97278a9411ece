#!/usr/bin/env bash
# Installs what is missing (Debian 12) and builds Pellum into build/, one line
# a stage; a stage that fails shows its output.
# Usage: scripts/setup.sh [extra packages...]
#   PELLUM_TARGETS      the targets to build (default: all of them)
#   PELLUM_BUILD_DIR    the build tree (default: build/ in the project)
#   PELLUM_BUILD_TYPE   the CMake build type (default: RelWithDebInfo)
#   PELLUM_CMAKE_ARGS   more arguments for configuring
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(build-essential cmake ninja-build qt6-base-dev qt6-base-dev-tools qt6-base-private-dev qt6-wayland libgl-dev libxcb1-dev fonts-dejavu-core
    fonts-liberation2 "$@")

# One query for all of them: one a package took a second for the list.
not_installed() {
    local p installed
    # dpkg-query fails when one is unknown; the others are still listed.
    installed=$'\n'"$({ dpkg-query -W -f='${Package} ${Status}\n' "$@" 2>/dev/null || true; } |
        sed -n 's/ install ok installed$//p')"$'\n'
    for p in "$@"; do
        [[ "$installed" == *$'\n'"$p"$'\n'* ]] || printf '%s ' "$p"
    done
}

missing="$(not_installed "${packages[@]}")"
if [ -n "$missing" ]; then
    echo "Installing ${missing% }"
    sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        if ! command -v sudo >/dev/null; then
            echo "Could not install ${missing% }: not root, and sudo is not installed" >&2
            exit 1
        fi
        sudo=(sudo)
    fi
    log="$(mktemp "${TMPDIR:-/tmp}/pellum-apt.XXXXXX")"
    # shellcheck disable=SC2086 # one word a package
    if ! { "${sudo[@]}" apt-get update -qq &&
        DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends $missing; } >"$log" 2>&1; then
        # shellcheck disable=SC2086
        still="$(not_installed $missing)"
        reason="$(grep -m1 '^E: ' "$log" || tail -n 1 "$log")"
        echo "Could not install ${still% }: ${reason:-apt-get failed} (apt's output: $log)" >&2
        exit 1
    fi
    rm -f "$log"
else
    echo "Packages: none missing"
fi

build="${PELLUM_BUILD_DIR:-$here/build}"
type="${PELLUM_BUILD_TYPE:-RelWithDebInfo}"
mkdir -p "$build"
# Ninja compiles the libraries side by side where make takes them one after
# another, and a unity build compiles each library's files together: on two
# cores the program builds in about half the time. A tree that make made
# before keeps make, since CMake cannot change a tree's generator.
generator=()
if [ ! -f "$build/CMakeCache.txt" ] || grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$build/CMakeCache.txt"; then
    generator=(-G Ninja)
fi
# Line tables, not full debug information: a backtrace names every file and
# line, and the build takes a quarter less time (the package strips both).
flags=()
[ "$type" != RelWithDebInfo ] || flags=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
echo "Configuring $build ($type)"
# shellcheck disable=SC2086 # the extra arguments are words
if ! cmake -S "$here" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE="$type" -DCMAKE_UNITY_BUILD=ON \
    "${flags[@]}" ${PELLUM_CMAKE_ARGS:-} >"$build/configure.log" 2>&1; then
    cat "$build/configure.log" >&2
    echo "Configuring failed (its output above, and in $build/configure.log)" >&2
    exit 1
fi

read -r -a targets <<<"${PELLUM_TARGETS:-all}"
printf 'Building %s ... ' "${targets[*]}"
start=$SECONDS
if ! cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" >"$build/build.log" 2>&1; then
    echo "failed"
    # The compiler's own words, without the progress lines.
    grep -v -e '^\[ *[0-9]*%\] ' -e '^\[[0-9]*/[0-9]*\] ' "$build/build.log" >&2 || true
    echo "The build failed (its whole output: $build/build.log)" >&2
    exit 1
fi
echo "done in $((SECONDS - start)) s"
