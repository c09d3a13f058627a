# Sourced by scripts/test (set -euo pipefail is active): starts a throwaway PostgreSQL cluster on
# 127.0.0.1 for the server's storage tests and exports QUORVEL_TEST_PG_URL. The cluster and its
# files are removed when the test command exits.

quorvel_pg_bin=/usr/lib/postgresql/15/bin
if [ ! -x "$quorvel_pg_bin/initdb" ]; then
  echo "postgres.sh: $quorvel_pg_bin/initdb not found; PostgreSQL tests will be skipped" >&2
else
  quorvel_pg_dir="$(mktemp -d /tmp/quorvel-pg.XXXXXX)"
  quorvel_pg_port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
  quorvel_pg_as=()
  if [ "$(id -u)" -eq 0 ]; then
    # initdb refuses to run as root.
    chown postgres:postgres "$quorvel_pg_dir"
    quorvel_pg_as=(runuser -u postgres --)
  fi
  quorvel_pg_stop() {
    "${quorvel_pg_as[@]}" "$quorvel_pg_bin/pg_ctl" -D "$quorvel_pg_dir/data" -m immediate stop >/dev/null 2>&1 || true
    rm -rf "$quorvel_pg_dir"
  }
  trap quorvel_pg_stop EXIT
  "${quorvel_pg_as[@]}" "$quorvel_pg_bin/initdb" -D "$quorvel_pg_dir/data" -U quorvel --auth=trust \
    --encoding=UTF8 --locale=C.UTF-8 >"$quorvel_pg_dir/initdb.log" 2>&1
  "${quorvel_pg_as[@]}" "$quorvel_pg_bin/pg_ctl" -D "$quorvel_pg_dir/data" -l "$quorvel_pg_dir/server.log" -w \
    -o "-c listen_addresses=127.0.0.1 -c port=$quorvel_pg_port -c unix_socket_directories=$quorvel_pg_dir -c fsync=off" \
    start >/dev/null
  "${quorvel_pg_as[@]}" "$quorvel_pg_bin/createdb" -h 127.0.0.1 -p "$quorvel_pg_port" -U quorvel quorvel_test
  export QUORVEL_TEST_PG_URL="postgresql://quorvel@127.0.0.1:$quorvel_pg_port/quorvel_test"
  echo "postgres.sh: PostgreSQL on 127.0.0.1:$quorvel_pg_port, QUORVEL_TEST_PG_URL=$QUORVEL_TEST_PG_URL"
fi
