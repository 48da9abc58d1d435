#!/usr/bin/env bash
# Configures and builds into build/ (or build-sanitize/ with --sanitize).
# With --app only the application and the headless driver are built, without
# the tests (which need the test packages). The sanitized build leaves the
# benchmarks out. --tsan builds only the concurrency-heavy test executables
# (the target tsan_tests) under ThreadSanitizer, in build-tsan/.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

build_dir=build
sanitize=OFF
tsan=OFF
tests=ON
bench=ON
targets=()
for arg in "$@"; do
  case "$arg" in
    --sanitize) build_dir=build-sanitize; sanitize=ON; bench=OFF ;;
    --tsan) build_dir=build-tsan; tsan=ON; bench=OFF; targets=(--target tsan_tests) ;;
    --app) tests=OFF; targets=(--target corvek-velloran corvek-invoke) ;;
    *) echo "usage: build.sh [--sanitize] [--tsan] [--app]" >&2; exit 2 ;;
  esac
done
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
# Paths relative to the checkout, so that another checkout of the same tree
# (a CI clone) finds what this one compiled.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
cmake -S . -B "$build_dir" -G Ninja -DVELLORAN_SANITIZE="$sanitize" -DVELLORAN_TSAN="$tsan" -DVELLORAN_TESTS="$tests" \
  -DVELLORAN_BENCH="$bench" >/dev/null
cmake --build "$build_dir" "${targets[@]}"
