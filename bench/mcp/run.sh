#!/usr/bin/env bash
# Builds and runs the MCP benchmark: our client and the official TypeScript
# SDK client against the same server-everything, side by side. The npm
# packages go into build/npm-bench (not committed), once.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
"$root/tools/dev/build.sh" >/dev/null
npm_dir="$root/build/npm-bench"
"$root/tools/dev/npm-packages.sh" "$npm_dir" \
  @modelcontextprotocol/server-everything@2026.8.31 @modelcontextprotocol/sdk@1.32.2
# Copied beside node_modules so that its imports resolve there.
cp "$root/bench/mcp/sdk_echo.mjs" "$npm_dir/sdk_echo.mjs"
VELLORAN_MCP_NPM="$npm_dir" exec "$root/build/bench/mcp_bench" "$@"
