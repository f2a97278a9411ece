#!/usr/bin/env bash
# A scripted test with the console and no window, as the README shows it:
# start it on a free port with --stdout, let a client send a line, see the
# line on standard output, stop it with SIGTERM.
# Usage: tests/e2e/headless.sh [PATH/TO/pellum]
set -euo pipefail
pellum="${1:-pellum}"
log="$(mktemp)"
port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"

QT_QPA_PLATFORM=offscreen "$pellum" --port "$port" --address 127.0.0.1 --stdout >"$log" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; rm -f "$log"' EXIT
logged() { for _ in $(seq 50); do grep -qF -- "$1" "$log" && return; sleep 0.1; done; echo "not logged: $1" >&2; exit 1; }
logged "Waiting for clients..."

# The client under test: here nc, sending one line and ending.
printf 'hello\r\n' | nc -N 127.0.0.1 "$port"
logged "Received from 127.0.0.1: 'hello'"
logged "Client disconnecting: 127.0.0.1"

kill -TERM "$pid"
wait "$pid" # status 0: it ends as closing its window does
cat "$log"
