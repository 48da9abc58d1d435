#!/usr/bin/env bash
# A throw-away Secret Service: a private D-Bus session bus with
# gnome-keyring-daemon on it, whose login collection (the default one) is
# created and unlocked with a throw-away password. Everything lives in DIR:
# the bus socket, the keyring files, the process ids and a log.
#
#   secret-service.sh start DIR [--no-keyring | --no-collection]
#       starts it and prints DBUS_SESSION_BUS_ADDRESS=...; with --no-keyring
#       only the bus, on which no Secret Service answers; with
#       --no-collection a keyring that has no default collection
#   secret-service.sh stop DIR
#
# The bus starts no service on demand, so nothing else can answer in the
# keyring's place, and the user's own session and keyrings are never touched.
set -euo pipefail

usage() {
  echo "usage: $0 start DIR [--no-keyring | --no-collection] | stop DIR" >&2
  exit 2
}

(($# >= 2)) || usage
action=$1
dir=$2

stop() {
  for name in keyring dbus; do
    if [[ -s "$dir/$name.pid" ]]; then
      kill "$(cat "$dir/$name.pid")" 2>/dev/null || true
      rm -f "$dir/$name.pid"
    fi
  done
}

fail() {
  echo "secret-service.sh: $1" >&2
  [[ -f "$dir/log" ]] && sed 's/^/  /' "$dir/log" >&2
  stop
  exit 1
}

start() {
  local keyring=1 unlock=(--unlock)
  case ${1:-} in
    --no-keyring) keyring=0 ;;
    --no-collection) unlock=() ;;
    "") ;;
    *) usage ;;
  esac
  mkdir -p "$dir/keyrings" "$dir/runtime" "$dir/home"
  chmod 700 "$dir" "$dir/runtime"
  local socket="$dir/bus"
  local address="unix:path=$socket"

  cat >"$dir/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>$address</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
  dbus-daemon --config-file="$dir/bus.conf" --fork --print-pid >"$dir/dbus.pid" 2>>"$dir/log" ||
    fail "the D-Bus daemon did not start"
  for _ in $(seq 100); do
    [[ -S "$socket" ]] && break
    sleep 0.05
  done
  [[ -S "$socket" ]] || fail "the D-Bus daemon opened no socket"

  if ((keyring)); then
    printf 'throwaway\n' |
      env HOME="$dir/home" XDG_DATA_HOME="$dir/keyrings" XDG_RUNTIME_DIR="$dir/runtime" \
        DBUS_SESSION_BUS_ADDRESS="$address" \
        gnome-keyring-daemon --foreground "${unlock[@]}" --components=secrets >>"$dir/log" 2>&1 &
    echo $! >"$dir/keyring.pid"
    # Ready once it answers, with the default collection when it unlocks one.
    local ready=0 want=/collection/
    ((${#unlock[@]})) || want=objectpath
    for _ in $(seq 200); do
      if DBUS_SESSION_BUS_ADDRESS="$address" gdbus call --session --timeout 2 --dest org.freedesktop.secrets \
        --object-path /org/freedesktop/secrets --method org.freedesktop.Secret.Service.ReadAlias default \
        2>/dev/null | grep -q "$want"; then
        ready=1
        break
      fi
      sleep 0.05
    done
    ((ready)) || fail "gnome-keyring-daemon did not come up"
  fi
  echo "DBUS_SESSION_BUS_ADDRESS=$address"
}

case $action in
  start) shift 2; start "$@" ;;
  stop) stop ;;
  *) usage ;;
esac
