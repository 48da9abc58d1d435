#!/usr/bin/env bash
# Runs a command with the services the tests talk to: each is started here,
# in a temporary folder, and stopped when the command ends.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
services_dir=$(mktemp -d)
stop_steps=()
cleanup() {
  for step in "${stop_steps[@]}"; do eval "$step" || true; done
  rm -rf "$services_dir"
}
trap cleanup EXIT

# ---- Secret Service ---------------------------------------------------------
# A private D-Bus session bus with gnome-keyring-daemon, its default
# collection unlocked with a throw-away password; the tests' vault lives there,
# never in the user's own keyring.
secret_dir="$services_dir/secret-service"
stop_steps+=("\"$root/tools/dev/secret-service.sh\" stop \"$secret_dir\"")
secret_service_address=$("$root/tools/dev/secret-service.sh" start "$secret_dir")
export "${secret_service_address?}" VELLORAN_TEST_SECRET_SERVICE=1
# -----------------------------------------------------------------------------

"$@"
