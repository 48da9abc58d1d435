#!/usr/bin/env bash
# Formats the project's own C++ files (src, tests, bench, fuzz, tools) with
# clang-format-16 and the repository's .clang-format, in place.
#
#   tools/dev/format.sh [--check] [FILE...]
#
# --check  changes nothing; lists each file that is not formatted and exits
#          non-zero if there is one
# FILE...  only these files (default: every tracked C++ file of those folders)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

check=0
files=()
for arg in "$@"; do
  case "$arg" in
    --check) check=1 ;;
    -*) echo "usage: format.sh [--check] [FILE...]" >&2; exit 2 ;;
    *) files+=("$arg") ;;
  esac
done

clang_format=${CLANG_FORMAT:-clang-format-16}
"$root/tools/dev/deps.sh" lint

if ((${#files[@]} == 0)); then
  mapfile -t files < <(git ls-files -- 'src/*' 'tests/*' 'bench/*' 'fuzz/*' 'tools/*' |
                       grep -E '\.(cpp|hpp|h|cc)$')
fi

if ((check)); then
  # Many files to each clang-format, whose report names every file it would
  # change; a run that fails without naming one (a file it cannot read) counts
  # all of its files. One line per unformatted file, whatever the parallel runs.
  unformatted=$(printf '%s\0' "${files[@]}" |
    xargs -0 -n 32 -P "$(nproc)" sh -c '
      report=$("$0" --style=file --dry-run -Werror "$@" 2>&1) && exit 0
      named=$(printf "%s\n" "$report" |
        sed -n "s/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p" | sort -u)
      if [ -n "$named" ]; then printf "%s\n" "$named"; else printf "%s\n" "$@"; fi' "$clang_format" |
    sort)
  if [[ -n "$unformatted" ]]; then
    sed 's/^/not formatted: /' <<<"$unformatted"
    echo "format.sh: $(wc -l <<<"$unformatted") files not formatted; tools/dev/format.sh formats them" >&2
    exit 1
  fi
  echo "format: ${#files[@]} files formatted"
else
  printf '%s\0' "${files[@]}" | xargs -0 -n 16 -P "$(nproc)" "$clang_format" --style=file -i
fi
