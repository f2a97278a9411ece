#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the suite, the same
# suite again built with AddressSanitizer and UndefinedBehaviorSanitizer (any
# report fails, leaks included), a bounded fuzzing run, the end-to-end check
# of the installed program, and the Debian package built and checked. Each
# window test under X gets an X server of its own (tests/xvfb-run.sh), so no
# display is needed. Ends with the time each stage took.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# tmux and the xcb test extension: the flood benchmark (bench/flood_bench.cpp);
# weston: the console on a Wayland compositor alone (tests/cli/tst_platforms.cpp);
# openbox: the window under a window manager (tests/cli/tst_x11.cpp).
# clang, its sanitizer runtime and lld: the sanitizer build and the fuzzer.
test_packages=(xvfb xauth x11-utils xdotool openbox weston clang libclang-rt-14-dev lld python3 netcat-openbsd socat telnet
    tmux libxcb-xtest0-dev dpkg-dev file lintian desktop-file-utils appstream man-db librsvg2-bin imagemagick)

build="${PELLUM_BUILD_DIR:-$here/build}"
asan_build="$build-asan"
jobs="$(nproc)"
# Tests wait on sockets, timers and X servers more than they compute: more of
# them at once than there are cores keeps the cores busy.
test_jobs="$((jobs * 2))"
status=0
timings=()

stage_start=0
stage() {
    echo "== $1"
    stage_start=$SECONDS
}
stage_done() { timings+=("$(printf '%-44s %4d s' "$1" "$((SECONDS - stage_start))")"); }

stage "Packages and the build"
# What the suite, the installed program and the package need; the
# benchmarks are left to setup.sh.
PELLUM_TARGETS="pellum pellum_tests pellum_docs make_icon" "$here/scripts/setup.sh" "${test_packages[@]}"
stage_done "packages and build"

# The suite's tests that bring no X server of their own get one, unless there
# is a display already.
with_display=()
[ -n "${DISPLAY:-}" ] || with_display=("$here/tests/xvfb-run.sh" --many-clients)

# Stages that need no cores of their own run in the background beside the
# others, niced so that a stage in front keeps the cores whenever it wants
# them; each writes its own log, shown when its turn comes.
logs="$build/test-logs"
rm -rf "$logs"
mkdir -p "$logs"
pids=()
run_logged() { # NAME COMMAND...: in the background, its status in NAME.status
    local name="$1"
    shift
    : >"$logs/$name.log" # started: show waits for it
    (
        start=$SECONDS
        rc=0
        "$@" >"$logs/$name.log" 2>&1 || rc=$?
        echo "$rc $((SECONDS - start))" >"$logs/$name.status"
    ) &
    pids+=($!)
}
finished() { # NAME: waits for it to end; its status and time in rc and seconds
    while [ ! -f "$logs/$1.status" ]; do sleep 0.2; done
    read -r rc seconds <"$logs/$1.status"
}
show() { # NAME TITLE TIMING: waits for it, shows its log, counts its time and status
    [ -f "$logs/$1.log" ] || return 0
    local rc seconds
    finished "$1"
    echo "== $2"
    if [ "$1" = fuzz ] && [ "$rc" -eq 0 ]; then
        # libFuzzer narrates every find; the log keeps that, the run shows the totals.
        grep -E "^(Done|stat::number_of_executed_units|#[0-9]+[[:space:]]+DONE)" "$logs/fuzz.log" || tail -n 3 "$logs/fuzz.log"
    elif [ "$1" = fuzz ]; then
        tail -n 40 "$logs/fuzz.log"
    elif [ "$1" = fuzz_build ] && [ "$rc" -eq 0 ]; then
        tail -n 1 "$logs/fuzz_build.log"
    else
        cat "$logs/$1.log"
    fi
    [ "$rc" -eq 0 ] || status=1
    timings+=("$(printf '%-44s %4d s' "$3" "$seconds")")
}

# The suite mostly waits on sockets, timers and X servers. The processor
# time it leaves goes to the fuzzer's build (clang, small) and then to the
# sanitizer build, a build for the tests alone, niced below it. Like every
# build of setup.sh it is a unity build with precompiled Qt headers. clang
# builds the sanitizer tree in three fifths of gcc's time, and so the suite
# is also built by a second compiler.
if [ -x "$here/scripts/fuzz.sh" ]; then
    run_logged fuzz_build nice -n 10 "$here/scripts/fuzz.sh" --build
fi
run_logged asan_build nice -n 19 env PELLUM_BUILD_DIR="$asan_build" PELLUM_BUILD_TYPE=Debug \
    PELLUM_CMAKE_ARGS="-DCMAKE_CXX_COMPILER=clang++ -DPELLUM_SANITIZE=ON -DPELLUM_BENCH=OFF" \
    PELLUM_TARGETS=pellum_tests "$here/scripts/setup.sh"

stage "Test suite"
(cd "$build" && "${with_display[@]}" ctest --output-on-failure -j"$test_jobs" --timeout 300) || status=1
stage_done "test suite"

# While the sanitizer build goes on: the fuzzing run, which computes on one
# core, and the end-to-end check, which mostly waits.
end_to_end() {
    prefix="$build/install-root"
    rm -rf "$prefix"
    cmake --install "$build" --prefix "$prefix" >/dev/null
    rc=0
    # The installed program, started as a user starts it: on the real port 5001.
    "$here/tests/xvfb-run.sh" --many-clients python3 "$here/tests/e2e/e2e.py" "$prefix/bin/pellum" || rc=1
    echo "-- headless, as the README's scripted test"
    "$here/tests/e2e/headless.sh" "$prefix/bin/pellum" || rc=1
    return "$rc"
}
if [ -f "$here/tests/e2e/e2e.py" ]; then
    run_logged e2e end_to_end
fi
if [ -x "$here/scripts/fuzz.sh" ]; then
    finished fuzz_build
    if [ "$rc" -eq 0 ]; then
        run_logged fuzz "$here/scripts/fuzz.sh" "${PELLUM_FUZZ_SECONDS:-60}"
    else
        cp "$logs/fuzz_build.log" "$logs/fuzz.log"
        echo "$rc 0" >"$logs/fuzz.status"
    fi
fi
show e2e "The installed program from outside" "end to end (beside the sanitizer build)"
show fuzz_build "The fuzzer's build" "fuzzer build (beside the suite)"

stage "Test suite under AddressSanitizer and UndefinedBehaviorSanitizer: the build"
show asan_build "The sanitizer build (begun beside the suite)" "sanitizer build (begun beside the suite)"
stage_done "  of which after the suite"

# The package needs neither the port nor a display: built and checked beside
# the sanitizer suite, niced.
if [ -x "$here/tests/package/check_package.sh" ]; then
    run_logged package nice -n 19 "$here/tests/package/check_package.sh" "$build"
fi

stage "Test suite under AddressSanitizer and UndefinedBehaviorSanitizer"
(
    cd "$asan_build"
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:exitcode=66"
    export LSAN_OPTIONS="suppressions=$here/tests/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=67"
    "${with_display[@]}" ctest --output-on-failure -j"$test_jobs" --timeout 600
) || status=1
stage_done "sanitizer suite"

tail_start=$SECONDS
show fuzz "Fuzzing the line-mode buffer" "fuzzing (begun beside the sanitizer build)"
show package "The Debian package" "package (beside the sanitizer suite)"
wait "${pids[@]}" || true
timings+=("$(printf '%-44s %4d s' "waited for after the sanitizer suite" "$((SECONDS - tail_start))")")

echo "== Time taken (wall clock, $jobs cores)"
printf '  %s\n' "${timings[@]}"
printf '  %-44s %4d s\n' "all" "$SECONDS"
if [ "$status" -eq 0 ]; then echo "All test stages passed"; else echo "Some test stage failed"; fi
exit "$status"
