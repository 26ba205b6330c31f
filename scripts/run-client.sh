#!/usr/bin/env bash
# Starts the built client. Without a display it runs under a virtual X server.
set -euo pipefail
build=${1:-build}
exe="$build/bin/korvel_vpn"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$exe"
fi
exec "$exe"
