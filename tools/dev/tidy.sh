#!/usr/bin/env bash
# Runs clang-tidy-16 with the repository's .clang-tidy over the back end's own
# sources (src/), as the build compiles them (build/compile_commands.json;
# the build folder is configured first when it has none). Headers of src/ are
# checked where they are included; third-party and system headers are not.
# Any finding fails the run.
#
#   tools/dev/tidy.sh [--jobs N] [FILE...]
#
# --jobs   how many files are checked at once (default: the number of cores)
# FILE...  only these sources (default: every source of src/ that the build
#          compiles)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

jobs=$(nproc)
files=()
while (($#)); do
  case "$1" in
    --jobs) jobs=$2; shift 2 ;;
    -*) echo "usage: tidy.sh [--jobs N] [FILE...]" >&2; exit 2 ;;
    *) files+=("$(realpath "$1")"); shift ;;
  esac
done

clang_tidy=${CLANG_TIDY:-clang-tidy-16}
"$root/tools/dev/deps.sh" lint

build_dir=build
if [[ ! -f "$build_dir/compile_commands.json" ]]; then
  cmake -S . -B "$build_dir" -G Ninja >/dev/null
fi

if ((${#files[@]} == 0)); then
  mapfile -t files < <(python3 - "$root" "$build_dir/compile_commands.json" <<'PY'
import json, sys
root, db = sys.argv[1], sys.argv[2]
seen = set()
for entry in json.load(open(db)):
    f = entry["file"]
    if f.startswith(root + "/src/") and f not in seen:
        seen.add(f)
        print(f)
PY
  )
fi

# The build compiles with g++ 12; clang-tidy parses the same commands with
# Clang 16, which needs three things more: its own name for C++23, no
# complaint about g++-only warning flags, and __cpp_concepts announced as
# 202002L, without which libstdc++ 12 declares no std::expected (Clang 16
# implements what that header needs but announces 201907L).
extra=(--extra-arg=-std=c++2b --extra-arg=-Wno-unknown-warning-option
       --extra-arg=-U__cpp_concepts --extra-arg=-D__cpp_concepts=202002L)

log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
printf '%s\0' "${files[@]}" |
  xargs -0 -n 1 -P "$jobs" "$clang_tidy" -p "$build_dir" --quiet --warnings-as-errors='*' \
    --header-filter="^$root/src/" "${extra[@]}" >"$log" 2>&1 || status=$?
# One report per finding: a header's finding comes once from each source
# that includes it, so repeated reports are dropped.
if ((status != 0)); then
  grep -E '^[^ ].*:[0-9]+:[0-9]+: (warning|error):' "$log" | sort -u || true
  echo "tidy.sh: findings above (each once), in ${#files[@]} sources checked" >&2
  exit 1
fi
echo "tidy: ${#files[@]} sources, no findings"
