#!/usr/bin/env bash
# Installs what is missing, builds, and starts the application: its window on
# the current display. A machine without a display gets a virtual one (Xvfb),
# whose display and authority file are printed, so that the window can be
# seen or captured from another terminal.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
"$root/tools/dev/deps.sh" build
"$root/tools/dev/build.sh" --app
if [[ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
  "$root/tools/dev/deps.sh" headless
  # xvfb-run picks a free display and makes the authority file; the command
  # it runs reports both before it becomes the application (its variables
  # are the virtual display's, so they expand there, not here).
  # shellcheck disable=SC2016
  exec xvfb-run -a -s "-screen 0 1920x1080x24" sh -c '
    echo "No display here: the window is on the virtual X display $DISPLAY (Xvfb), authority file $XAUTHORITY." >&2
    echo "Capture it from another terminal: DISPLAY=$DISPLAY XAUTHORITY=$XAUTHORITY xwd -root -silent -out shot.xwd" >&2
    exec "$0"' "$root/build/corvek-velloran"
fi
exec "$root/build/corvek-velloran"
