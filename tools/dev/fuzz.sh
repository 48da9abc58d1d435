#!/usr/bin/env bash
# Builds the fuzz targets with Clang (build-fuzz/) and runs each one from its
# seed corpus (fuzz/corpus/NAME/). A crash, a sanitizer report or a failed
# check of any target fails the run; its input is kept in
# build-fuzz/artifacts/NAME/.
#
#   tools/dev/fuzz.sh [--time SECONDS] [--jobs N] [--build-only] [NAME...]
#
# --time   how long each target runs (default 5: the CI's short run; a long
#          local run is e.g. --time 300)
# --jobs   how many targets run at once (default 1)
# NAME...  only these targets (default: every target of fuzz-targets.txt)
#
# New inputs that a run finds go to build-fuzz/corpus/NAME/, never into the
# committed seeds; copy the few worth keeping into fuzz/corpus/NAME/ by hand
# (or minimise them first: build-fuzz/fuzz/fuzz_NAME -merge=1 DIR NEW).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

seconds=5
jobs=1
build_only=0
names=()
while (($#)); do
  case "$1" in
    --time) seconds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --build-only) build_only=1; shift ;;
    -*) echo "usage: fuzz.sh [--time SECONDS] [--jobs N] [--build-only] [NAME...]" >&2; exit 2 ;;
    *) names+=("$1"); shift ;;
  esac
done

"$root/tools/dev/deps.sh" fuzz
build_dir=build-fuzz
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
# Paths relative to the checkout, so that another checkout of the same tree
# (a CI clone) finds what this one compiled.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DVELLORAN_FUZZ=ON -DVELLORAN_TESTS=OFF -DVELLORAN_BENCH=OFF >/dev/null
cmake --build "$build_dir" --target velloran_fuzz
((build_only)) && exit 0

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Readable stack traces: the sanitizers look for llvm-symbolizer.
if [[ -z "${ASAN_SYMBOLIZER_PATH:-}" ]] && symbolizer=$(readlink -f "$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer)"); then
  export ASAN_SYMBOLIZER_PATH=$symbolizer
fi

# One target: a scratch corpus seeded from the committed one, a time limit
# for the run and one per input, and a memory bound.
run_one() {
  local name=$1 exe=$2 seeds=$3 dict=$4
  local work="$build_dir/corpus/$name" artifacts="$build_dir/artifacts/$name/" log="$build_dir/logs/$name.log"
  mkdir -p "$work" "$artifacts" "$(dirname "$log")"
  local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
              -artifact_prefix="$artifacts")
  [[ "$dict" != - ]] && args+=(-dict="$dict")
  if "$exe" "${args[@]}" "$work" "$seeds" >"$log" 2>&1; then
    local runs
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    echo "fuzz $name: ${runs:-?} inputs in ${seconds}s, no crash"
  else
    echo "fuzz $name: FAILED (input and log in $artifacts, $log)"
    tail -n 60 "$log"
    return 1
  fi
}

list="$build_dir/fuzz-targets.txt"
selected=()
while IFS=$'\t' read -r name exe seeds dict; do
  [[ -z "$name" ]] && continue
  if ((${#names[@]})); then
    keep=0
    for n in "${names[@]}"; do [[ "$n" == "$name" ]] && keep=1; done
    ((keep)) || continue
  fi
  selected+=("$name"$'\t'"$exe"$'\t'"$seeds"$'\t'"$dict")
done <"$list"
if ((${#selected[@]} == 0)); then
  echo "fuzz: no such target: ${names[*]}" >&2
  exit 2
fi

failed=0
running=0
for entry in "${selected[@]}"; do
  IFS=$'\t' read -r name exe seeds dict <<<"$entry"
  run_one "$name" "$exe" "$seeds" "$dict" &
  running=$((running + 1))
  if ((running >= jobs)); then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while ((running > 0)); do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
