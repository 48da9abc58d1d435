#!/usr/bin/env bash
# Configures and builds into build/ (or build-sanitize/ with --sanitize).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

build_dir=build
sanitize=OFF
if [[ "${1:-}" == --sanitize ]]; then
  build_dir=build-sanitize
  sanitize=ON
fi
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
cmake -S . -B "$build_dir" -G Ninja -DVELLORAN_SANITIZE="$sanitize" >/dev/null
cmake --build "$build_dir"
