#!/usr/bin/env bash
# Installs npm packages into a folder of the build (never committed), once:
#   npm-packages.sh DIR PACKAGE@VERSION...
# A folder that already holds exactly these packages is left as it is, so
# repeated test runs do not reinstall.
set -euo pipefail
dir=$1
shift
wanted=$(printf '%s\n' "$@")
marker="$dir/.installed"
if [[ -f "$marker" && "$(cat "$marker")" == "$wanted" ]]; then
  exit 0
fi
mkdir -p "$dir"
# A lock, so that two builds or test runs sharing the folder do not install at once.
exec 9>"$dir/.lock"
flock 9
if [[ -f "$marker" && "$(cat "$marker")" == "$wanted" ]]; then
  exit 0
fi
rm -f "$marker"
npm install --prefix "$dir" --no-audit --no-fund --no-package-lock --prefer-offline --loglevel=error "$@" >&2
printf '%s\n' "$wanted" >"$marker"
