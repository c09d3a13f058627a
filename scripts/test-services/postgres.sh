# Sourced by scripts/test (set -euo pipefail is active): starts a throwaway PostgreSQL cluster on
# 127.0.0.1 for the server's storage tests and exports QUORVEL_TEST_PG_URL. The cluster and its
# files are removed when the test command exits.

quorvel_pg_bin=/usr/lib/postgresql/15/bin
if [ ! -x "$quorvel_pg_bin/initdb" ]; then
  echo "postgres.sh: $quorvel_pg_bin/initdb not found; PostgreSQL tests will be skipped" >&2
else
  quorvel_pg_dir="$(mktemp -d /tmp/quorvel-pg.XXXXXX)"
  # A free port: nothing answers on it.
  quorvel_pg_port=""
  for _ in $(seq 1 50); do
    quorvel_candidate="$(shuf -i 20000-60000 -n 1)"
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$quorvel_candidate") 2>/dev/null; then
      quorvel_pg_port="$quorvel_candidate"
      break
    fi
  done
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
