#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the suite, the same
# suite again built with AddressSanitizer and UndefinedBehaviorSanitizer (any
# report fails, leaks included), a bounded fuzzing run, and the end-to-end
# check of the installed program, and the Debian package built and checked.
# Starts Xvfb when there is no display, since the window tests also run
# under a real X server.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# tmux and the xcb test extension: the flood benchmark (bench/flood_bench.cpp);
# weston: the console on a Wayland compositor alone (tests/cli/tst_platforms.cpp).
test_packages=(xvfb xauth x11-utils xdotool openbox clang libclang-rt-14-dev python3 netcat-openbsd socat telnet
    tmux libxcb-xtest0-dev dpkg-dev file lintian desktop-file-utils appstream man-db librsvg2-bin imagemagick weston)
"$here/scripts/setup.sh" "${test_packages[@]}"

xvfb_pid=""
cleanup() { if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi; }
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ]; then
    for n in $(seq 90 130); do
        if [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; then continue; fi
        Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
        xvfb_pid=$!
        export DISPLAY=":$n"
        break
    done
    for _ in $(seq 1 100); do
        xdpyinfo -display "$DISPLAY" >/dev/null 2>&1 && break
        sleep 0.1
    done
    echo "Started Xvfb on $DISPLAY"
fi

jobs="$(nproc)"
# Tests of the whole window use the real port 5001: one run at a time on a machine.
lock=(flock "${PELLUM_PORT_LOCK:-/tmp/pellum-port5001.lock}")
build="${PELLUM_BUILD_DIR:-$here/build}"
status=0

echo "== Test suite"
(cd "$build" && "${lock[@]}" ctest --output-on-failure -j"$jobs" --timeout 300) || status=1

echo "== Test suite under AddressSanitizer and UndefinedBehaviorSanitizer"
asan_build="$build-asan"
cmake -S "$here" -B "$asan_build" -DCMAKE_BUILD_TYPE=Debug -DPELLUM_SANITIZE=ON -DPELLUM_BENCH=OFF >/dev/null
cmake --build "$asan_build" -j"$jobs"
(
    cd "$asan_build"
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:exitcode=66"
    export LSAN_OPTIONS="suppressions=$here/tests/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=67"
    "${lock[@]}" ctest --output-on-failure -j"$jobs" --timeout 600
) || status=1

if [ -x "$here/scripts/fuzz.sh" ]; then
    echo "== Fuzzing the line-mode buffer"
    # libFuzzer narrates every find; the log keeps that, the run shows the totals.
    if "$here/scripts/fuzz.sh" "${PELLUM_FUZZ_SECONDS:-60}" >"$build/fuzz.log" 2>&1; then
        grep -E "^(Done|stat::number_of_executed_units|#[0-9]+[[:space:]]+DONE)" "$build/fuzz.log" || tail -n 3 "$build/fuzz.log"
    else
        tail -n 40 "$build/fuzz.log"
        status=1
    fi
fi

if [ -f "$here/tests/e2e/e2e.py" ]; then
    echo "== The installed program from outside"
    prefix="$build/install-root"
    rm -rf "$prefix"
    cmake --install "$build" --prefix "$prefix" >/dev/null
    "${lock[@]}" python3 "$here/tests/e2e/e2e.py" "$prefix/bin/pellum" || status=1
    echo "-- headless, as the README's scripted test"
    "$here/tests/e2e/headless.sh" "$prefix/bin/pellum" || status=1
fi

if [ -x "$here/tests/package/check_package.sh" ]; then
    echo "== The Debian package"
    "$here/tests/package/check_package.sh" "$build" || status=1
fi

if [ "$status" -eq 0 ]; then echo "All test stages passed"; else echo "Some test stage failed"; fi
exit "$status"
