#!/usr/bin/env bash
# Installs what is missing, builds, and starts the application: its window
# on the current display. Without a display (a headless machine) run it
# under Xvfb: xvfb-run -a tools/dev/start.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
"$root/tools/dev/deps.sh" build
"$root/tools/dev/build.sh"
exec "$root/build/corvek-velloran"
