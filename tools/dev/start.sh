#!/usr/bin/env bash
# Installs what is missing, builds, and starts the back end. Until the window
# lands this starts the headless driver, which reads JSON calls on standard
# input (see README.md).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
"$root/tools/dev/deps.sh" build
"$root/tools/dev/build.sh"
exec "$root/build/corvek-invoke" "$@"
