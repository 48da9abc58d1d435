#!/usr/bin/env bash
# Runs a command with the services the tests talk to.
set -euo pipefail

# ---- X display for the GUI tests -------------------------------------------
# A private Xvfb on a free display number, 1920x1080 at 24 bits, for the
# whole test run; stopped when the run ends. Each GUI test opens its own
# window on it.
xvfb_pid=
stop_xvfb() { [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null; return 0; }
start_xvfb() {
  local fifo
  fifo=$(mktemp -u)
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$fifo" >/dev/null 2>&1 &
  xvfb_pid=$!
  local display=
  read -r -t 20 display <"$fifo" || true
  rm -f "$fifo"
  if [[ -z "$display" ]]; then
    echo "with-services: Xvfb did not start" >&2
    exit 1
  fi
  export DISPLAY=":$display"
  unset WAYLAND_DISPLAY
}
start_xvfb
trap stop_xvfb EXIT
# ---- end of the X display ----------------------------------------------------

"$@"
