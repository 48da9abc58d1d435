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

# ---- X display --------------------------------------------------------------
# A private Xvfb on a free display number, 1920x1080 at 24 bits, for the GUI
# tests; each of them opens its own window on it.
xvfb_ready="$services_dir/xvfb-display"
mkfifo "$xvfb_ready"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$xvfb_ready" >/dev/null 2>&1 &
xvfb_pid=$!
stop_steps+=("kill $xvfb_pid 2>/dev/null; wait $xvfb_pid 2>/dev/null")
xvfb_display=
read -r -t 20 xvfb_display <"$xvfb_ready" || true
if [[ -z "$xvfb_display" ]]; then
  echo "with-services: Xvfb did not start" >&2
  exit 1
fi
export DISPLAY=":$xvfb_display"
unset WAYLAND_DISPLAY
# -----------------------------------------------------------------------------

"$@"
