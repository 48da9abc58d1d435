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
  # One short line per unformatted file, so that parallel runs never mix.
  unformatted=$(printf '%s\0' "${files[@]}" |
    xargs -0 -n 16 -P "$(nproc)" sh -c \
      'for f; do "$0" --style=file --dry-run -Werror "$f" >/dev/null 2>&1 || echo "$f"; done' "$clang_format" |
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
