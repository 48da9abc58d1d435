#!/usr/bin/env bash
# Installs what is missing, builds, and starts the application: its window on
# the current display. A machine without a display gets a virtual one (Xvfb).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
"$root/tools/dev/deps.sh" build
"$root/tools/dev/build.sh" --app
if [[ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
  echo "No display here: starting the window on a virtual X display (Xvfb)." >&2
  "$root/tools/dev/deps.sh" headless
  exec xvfb-run -a -s "-screen 0 1920x1080x24" "$root/build/corvek-velloran"
fi
exec "$root/build/corvek-velloran"
