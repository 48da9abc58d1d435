#!/usr/bin/env bash
# Builds and runs the SQL Server benchmark: rows from the scripted TDS peer
# read by our client and by tedious, side by side. tedious goes into
# build/npm-bench-mssql (not committed), once.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
"$root/tools/dev/build.sh" >/dev/null
npm_dir="$root/build/npm-bench-mssql"
"$root/tools/dev/npm-packages.sh" "$npm_dir" tedious@19.2.2
VELLORAN_TEDIOUS_NPM="$npm_dir" VELLORAN_TEDIOUS_BENCH_SCRIPT="$root/bench/mssql/tedious_rows.js" \
  exec "$root/build/bench/mssql_bench" "$@"
