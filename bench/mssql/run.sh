#!/usr/bin/env bash
# Builds and runs the SQL Server benchmark: our client and tedious reading
# the same rows from the same scripted peer, side by side. tedious goes into
# build/npm-tedious (not committed), once.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
"$root/tools/dev/build.sh" >/dev/null
npm_dir="$root/build/npm-tedious"
"$root/tools/dev/npm-packages.sh" "$npm_dir" tedious@19.2.2
# Copied beside node_modules so that its require resolves there.
cp "$root/bench/mssql/tedious_rows.js" "$npm_dir/tedious_rows.js"
VELLORAN_TEDIOUS_NPM="$npm_dir" exec "$root/build/bench/mssql_bench" "$@"
