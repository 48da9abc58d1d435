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

# What to check, as a compile database of its own: the build compiles src/ in
# batches (unity files that include the sources), so a batch is checked as one
# unit, which reads the shared headers once for all its sources; a file named
# on the command line is checked by itself, with its batch's command.
units=$(mktemp -d)
trap 'rm -rf "$units"' EXIT
mapfile -t checked < <(python3 - "$root" "$build_dir/compile_commands.json" "$units/compile_commands.json" \
  "${files[@]}" <<'PY'
import json, re, sys
root, db, out, wanted = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
src = root + "/src/"
entries, sources = [], {}
for entry in json.load(open(db)):
    f = entry["file"]
    included = [f]
    if "/Unity/unity_" in f:
        included = re.findall(r'^#include "([^"]+)"', open(f).read(), re.M)
    own = [i for i in included if i.startswith(src)]
    if own:
        entries.append(entry)
        for i in own:
            sources.setdefault(i, entry)
if wanted:
    entries = []
    for f in wanted:
        if f not in sources:
            sys.exit(f"tidy.sh: {f} is not a source the build compiles")
        entry = dict(sources[f])
        entry["command"] = entry["command"].replace(entry["file"], f)
        entry["file"] = f
        entries.append(entry)
json.dump(entries, open(out, "w"))
print(len(wanted) if wanted else len(sources))
for e in entries:
    print(e["file"])
PY
)
((${#checked[@]} > 1)) || exit 1
sources=${checked[0]}
files=("${checked[@]:1}")

# The build compiles with g++ 12; clang-tidy parses the same commands with
# Clang 16, which needs three things more: its own name for C++23, no
# complaint about g++-only warning flags, and __cpp_concepts announced as
# 202002L, without which libstdc++ 12 declares no std::expected (Clang 16
# implements what that header needs but announces 201907L).
extra=(--extra-arg=-std=c++2b --extra-arg=-Wno-unknown-warning-option
       --extra-arg=-U__cpp_concepts --extra-arg=-D__cpp_concepts=202002L)

log=$units/log
status=0
printf '%s\0' "${files[@]}" |
  xargs -0 -n 1 -P "$jobs" "$clang_tidy" -p "$units" --config-file="$root/.clang-tidy" --quiet --warnings-as-errors='*' \
    --header-filter="^$root/src/" "${extra[@]}" >"$log" 2>&1 || status=$?
# One report per finding: a header's finding comes once from each source
# that includes it, so repeated reports are dropped.
if ((status != 0)); then
  grep -E '^[^ ].*:[0-9]+:[0-9]+: (warning|error):' "$log" | sort -u || true
  echo "tidy.sh: findings above (each once), in $sources sources checked" >&2
  exit 1
fi
echo "tidy: $sources sources in ${#files[@]} units, no findings"
