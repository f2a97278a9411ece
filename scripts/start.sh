#!/usr/bin/env bash
# Installs what is missing, builds, and starts the console.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/setup.sh"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    echo "No display found: running Pellum on Qt's offscreen platform; it still serves TCP port 5001."
    export QT_QPA_PLATFORM=offscreen
fi
exec "${PELLUM_BUILD_DIR:-$here/build}/src/pellum"
