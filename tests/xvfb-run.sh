#!/usr/bin/env bash
# Runs one command under an X server of its own (Xvfb). One X server has one
# keyboard focus: with a server each, window tests under X run side by side.
#
#   tests/xvfb-run.sh [--many-clients] COMMAND [ARGS...]
#
# The server ends with its last client, so that it cannot outlive a test that
# was killed. --many-clients keeps it until COMMAND ends instead, for a command
# that starts X clients one after another.
#   PELLUM_XVFB_DISPLAYS=FIRST-LAST   the display numbers to try (default 100-199)
set -uo pipefail

terminate=(-terminate)
if [ "${1:-}" = --many-clients ]; then
    terminate=()
    shift
fi
[ $# -gt 0 ] || { echo "usage: $0 [--many-clients] COMMAND [ARGS...]" >&2; exit 2; }

range=${PELLUM_XVFB_DISPLAYS:-100-199}
first=${range%-*}
last=${range#*-}
count=$((last - first + 1))

tmp=$(mktemp -d)
xvfb=""
stop() {
    if [ -n "$xvfb" ]; then
        kill "$xvfb" 2>/dev/null
        wait "$xvfb" 2>/dev/null
    fi
    rm -rf "$tmp"
}
trap stop EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# Tests that start together begin at different numbers; the server's own
# lock file settles any two that still meet.
display=""
for ((i = 0; i < count; i++)); do
    n=$((first + ($$ + i) % count))
    # A number whose server is alive is taken; a stale lock Xvfb clears itself.
    if [ -e "/tmp/.X$n-lock" ]; then
        owner="$(tr -dc 0-9 <"/tmp/.X$n-lock" 2>/dev/null || true)"
        [ -n "$owner" ] && [ -d "/proc/$owner" ] && continue
    fi
    : >"$tmp/display"
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp "${terminate[@]}" -displayfd 3 \
        3>"$tmp/display" >"$tmp/log" 2>&1 &
    xvfb=$!
    # Ready once it writes its display number; gone when the number was taken.
    for _ in $(seq 500); do
        if [ -s "$tmp/display" ] || ! kill -0 "$xvfb" 2>/dev/null; then break; fi
        sleep 0.01
    done
    if [ -s "$tmp/display" ]; then
        display=":$n"
        break
    fi
    kill "$xvfb" 2>/dev/null
    wait "$xvfb" 2>/dev/null
    xvfb=""
done
if [ -z "$display" ]; then
    echo "xvfb-run.sh: no X server could start on a display in $range" >&2
    cat "$tmp/log" >&2
    exit 1
fi

# Not exec: the server is stopped when the command ends.
DISPLAY="$display" "$@"
