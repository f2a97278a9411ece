#!/usr/bin/env bash
# Builds the line-buffer fuzzer with clang and runs it for a bounded time
# over a copy of the seed corpus. Fails on any finding; the input that made
# it is kept under the build tree's artifacts/.
#
#   scripts/fuzz.sh [seconds]        default 60
#   scripts/fuzz.sh --build          builds it and runs nothing
#   PELLUM_FUZZ_BUILD=dir            build tree, default build-fuzz in the repo
set -euo pipefail

seconds=${1:-60}
build_only=false
if [ "$seconds" = --build ]; then
    build_only=true
    seconds=0
fi
case $seconds in
    '' | *[!0-9]*) echo "usage: $0 [seconds | --build]" >&2; exit 2 ;;
esac

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${PELLUM_FUZZ_BUILD:-$repo/build-fuzz}

# The fuzz targets need only Qt Core (for its assertions) and nothing else
# of the tree, so they are configured on their own.
cmake -S "$repo/fuzz" -B "$build" -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target fuzz_linebuffer -j "$(nproc)"
"$build_only" && exit 0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$repo/fuzz/corpus" "$work/corpus"
mkdir -p "$build/artifacts"

echo "fuzz_linebuffer: ${seconds} s"
"$build/fuzz_linebuffer" \
    -max_total_time="$seconds" \
    -timeout=10 \
    -dict="$repo/fuzz/linebuffer.dict" \
    -artifact_prefix="$build/artifacts/" \
    -print_final_stats=1 \
    "$work/corpus"
