#!/usr/bin/env bash
# Runs a command with the services the tests talk to: each is started here,
# in a temporary folder, and stopped when the command ends.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
services_dir=$(mktemp -d)
chmod 755 "$services_dir"  # the database servers run as their own users
stop_steps=()
cleanup() {
  for step in "${stop_steps[@]}"; do eval "$step" || true; done
  rm -rf "$services_dir"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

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

# ---- SQL servers: a throw-away PostgreSQL 15 cluster and MariaDB server ----
# Both listen on 127.0.0.1 at free ports, keep their data in the scratch
# folder and offer TLS with a server certificate for "localhost" from a
# certificate authority made here. The tests find them through
# VELLORAN_TEST_PG_* and VELLORAN_TEST_MYSQL_* (host, port, user, password,
# database) and VELLORAN_TEST_SQL_CA (the authority's certificate). A second,
# small MariaDB server without TLS (same user, password and database) at
# VELLORAN_TEST_MYSQL_PLAIN_PORT shows what each TLS mode does when the server
# offers none. VELLORAN_TEST_MYSQL_ED25519_USER names an account of the first
# server with the same password and the ed25519 method.
start_sql_servers() {
  local dir=$services_dir/sql tls=$services_dir/sql/tls
  local pg_bin=/usr/lib/postgresql/15/bin
  local password
  password=$(openssl rand -hex 16)
  mkdir -p "$dir" "$tls"
  chmod 755 "$dir"

  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Velloran Test CA" \
    -keyout "$tls/ca.key" -out "$tls/ca.pem" >/dev/null 2>&1
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout "$tls/server.key" -out "$tls/server.csr" >/dev/null 2>&1
  printf 'subjectAltName=DNS:localhost\n' >"$tls/san.ext"
  openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial \
    -days 2 -extfile "$tls/san.ext" -out "$tls/server.pem" >/dev/null 2>&1
  chmod 755 "$tls"
  chmod 644 "$tls/ca.pem" "$tls/server.pem"

  # PostgreSQL: its own copy of the key, which it wants private to itself.
  local pg=$dir/pg pg_port
  install -d -m 700 -o postgres -g postgres "$pg"
  install -m 600 -o postgres -g postgres "$tls/server.key" "$pg/server.key"
  install -m 600 -o postgres -g postgres /dev/null "$pg/pwfile"
  printf '%s\n' "$password" >"$pg/pwfile"
  # MariaDB: the same key, readable by its user.
  local my=$dir/my my_port my_plain=$dir/my-plain my_plain_port
  install -d -m 700 -o mysql -g mysql "$my" "$my_plain"
  install -m 600 -o mysql -g mysql "$tls/server.key" "$my/server.key"

  (
    runuser -u postgres -- "$pg_bin/initdb" -D "$pg/data" -U velloran --pwfile="$pg/pwfile" \
      -A scram-sha-256 -E UTF8 --locale=C.UTF-8 --no-sync --no-instructions >"$pg/initdb.log" 2>&1
  ) &
  local pg_init=$!
  # One install, copied for the second server: two installs at once have
  # been seen to fail now and then.
  (
    mariadb-install-db --no-defaults --user=mysql --datadir="$my/data" --skip-test-db \
      --auth-root-authentication-method=socket >"$my/install.log" 2>&1 &&
      cp -a "$my/data" "$my_plain/data"
  ) &
  local my_init=$!
  wait "$pg_init" || { cat "$pg/initdb.log" >&2; return 1; }
  wait "$my_init" || { cat "$my/install.log" >&2; return 1; }

  pg_port=$(free_port)
  stop_steps+=("runuser -u postgres -- '$pg_bin/pg_ctl' -D '$pg/data' -m immediate -w stop >/dev/null 2>&1")
  runuser -u postgres -- "$pg_bin/pg_ctl" -D "$pg/data" -l "$pg/server.log" -w -t 60 start -o \
    "-p $pg_port -k $pg -c listen_addresses=127.0.0.1 -c max_connections=300 -c fsync=off \
     -c synchronous_commit=off -c full_page_writes=off -c ssl=on \
     -c ssl_cert_file=$tls/server.pem -c ssl_key_file=$pg/server.key" >/dev/null \
    || { cat "$pg/server.log" >&2; return 1; }

  # start_mariadb DIR PORT OPTIONS...: one server on the data folder DIR/data.
  start_mariadb() {
    local at=$1 port=$2
    shift 2
    stop_steps+=("my_pid=\$(cat '$at/mariadbd.pid' 2>/dev/null) && kill \$my_pid && while kill -0 \$my_pid 2>/dev/null; do sleep 0.1; done")
    mariadbd --no-defaults --user=mysql --datadir="$at/data" --port="$port" --bind-address=127.0.0.1 \
      --socket="$at/sock" --pid-file="$at/mariadbd.pid" --log-error="$at/server.log" \
      --skip-log-bin --innodb-flush-log-at-trx-commit=0 --skip-name-resolve "$@" >/dev/null 2>&1 &
  }
  my_port=$(free_port)
  start_mariadb "$my" "$my_port" --ssl-ca="$tls/ca.pem" --ssl-cert="$tls/server.pem" \
    --ssl-key="$my/server.key" --max-connections=300 --innodb-buffer-pool-size=64M
  my_plain_port=$(free_port)
  start_mariadb "$my_plain" "$my_plain_port" --skip-ssl --max-connections=20 --innodb-buffer-pool-size=8M
  for my_dir in "$my" "$my_plain"; do
    local tries=0
    until mariadb-admin --no-defaults --socket="$my_dir/sock" -u root ping >/dev/null 2>&1; do
      ((++tries > 300)) && { cat "$my_dir/server.log" >&2; return 1; }
      sleep 0.1
    done
    mariadb --no-defaults --socket="$my_dir/sock" -u root -e "
      CREATE DATABASE velloran_test;
      CREATE USER 'velloran'@'127.0.0.1' IDENTIFIED BY '$password';
      GRANT ALL PRIVILEGES ON *.* TO 'velloran'@'127.0.0.1';"
  done
  # The same password for an account whose method is a plugin the client
  # library loads on first use (ed25519), on the server with TLS.
  mariadb --no-defaults --socket="$my/sock" -u root -e "
    INSTALL SONAME 'auth_ed25519';
    CREATE USER 'velloran_ed25519'@'127.0.0.1' IDENTIFIED VIA ed25519 USING PASSWORD('$password');
    GRANT ALL PRIVILEGES ON *.* TO 'velloran_ed25519'@'127.0.0.1';"

  export VELLORAN_TEST_SQL_CA=$tls/ca.pem
  export VELLORAN_TEST_PG_HOST=127.0.0.1 VELLORAN_TEST_PG_PORT=$pg_port VELLORAN_TEST_PG_USER=velloran
  export VELLORAN_TEST_PG_PASSWORD=$password VELLORAN_TEST_PG_DB=postgres
  export VELLORAN_TEST_MYSQL_HOST=127.0.0.1 VELLORAN_TEST_MYSQL_PORT=$my_port VELLORAN_TEST_MYSQL_USER=velloran
  export VELLORAN_TEST_MYSQL_PASSWORD=$password VELLORAN_TEST_MYSQL_DB=velloran_test
  export VELLORAN_TEST_MYSQL_PLAIN_PORT=$my_plain_port VELLORAN_TEST_MYSQL_ED25519_USER=velloran_ed25519
}
start_sql_servers
# -----------------------------------------------------------------------------

"$@"
