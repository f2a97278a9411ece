#!/usr/bin/env bash
# Installs what is missing, builds, and starts the console.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/setup.sh"

# Arguments go to the console (--port, --address, --stdout; --help lists them).
args=("$@")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    echo "No display found: running Pellum on Qt's offscreen platform with --stdout, so its log shows here; Ctrl+C ends it."
    export QT_QPA_PLATFORM=offscreen
    args+=(--stdout)
fi
exec "${PELLUM_BUILD_DIR:-$here/build}/src/pellum" "${args[@]}"
