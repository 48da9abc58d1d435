#!/usr/bin/env bash
# Installs what is missing, builds, starts the services the tests use and
# runs every test. With --sanitize the same under AddressSanitizer and
# UndefinedBehaviorSanitizer, in build-sanitize/. With --tsan the tests
# labelled "tsan" (the concurrency-heavy areas) under ThreadSanitizer, in
# build-tsan/; a data race fails its test.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

"$root/tools/dev/deps.sh" test
"$root/tools/dev/build.sh" "$@"

build_dir=build
select=()
if [[ "${1:-}" == --sanitize ]]; then
  build_dir=build-sanitize
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
elif [[ "${1:-}" == --tsan ]]; then
  build_dir=build-tsan
  select=(-L tsan)
  # A race ends the process at once, so that one in a child (the driver,
  # which leaves through _exit and so never reaches TSan's exit status)
  # fails its test too. Suppressed: races inside third-party libraries only.
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tools/dev/tsan-suppressions.txt}
fi
jobs=$(( $(nproc) * 2 ))
exec "$root/tools/dev/with-services.sh" ctest --test-dir "$build_dir" "${select[@]}" -j "$jobs" --output-on-failure \
  --timeout 600
