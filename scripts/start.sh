#!/usr/bin/env bash
# Installs what is missing, builds the program (nothing else), and starts it.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PELLUM_TARGETS=pellum "$here/scripts/setup.sh"
pellum="${PELLUM_BUILD_DIR:-$here/build}/src/pellum"

# Arguments go to the console (--port, --address, --stdout; --help lists them).
args=("$@")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    echo "No display found: running Pellum on Qt's offscreen platform with --stdout, so its log shows here; Ctrl+C ends it."
    export QT_QPA_PLATFORM=offscreen
    args+=(--stdout)
fi
echo "Starting $pellum"
exec "$pellum" "${args[@]}"
