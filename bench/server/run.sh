#!/usr/bin/env bash
# Load test of quorvel-server with wrk on 127.0.0.1 over HTTPS keep-alive connections:
# GET /auth/me with a valid token and POST /version/check, 20 s each (BENCH_DURATION to change).
# Usage: bench/server/run.sh [BUILD_DIR]   (default: build/, needs bin/quorvel-server built)
# BENCH_PROCESSES=N runs N server processes sharing the port (server/reuse_port) and the database.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build}"
server="$build/bin/quorvel-server"
duration="${BENCH_DURATION:-20s}"
threads="${BENCH_THREADS:-2}"
connections="${BENCH_CONNECTIONS:-32}"
processes="${BENCH_PROCESSES:-1}"

command -v wrk >/dev/null || { echo "bench: wrk is not installed (apt-get install wrk)" >&2; exit 1; }
[ -x "$server" ] || { echo "bench: $server not found; build the quorvel-server target first" >&2; exit 1; }

work="$(mktemp -d /tmp/quorvel-bench.XXXXXX)"
server_pids=()
cleanup() {
  for pid in "${server_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${server_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
port=""
for _ in $(seq 1 50); do
  candidate="$(shuf -i 20000-60000 -n 1)"
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then port="$candidate"; break; fi
done
cat >"$work/config.json" <<'JSON'
{"server": {"log_requests": false, "reuse_port": true},
 "version": {"macos": {"latest_version": "1.4.0", "update_url": "https://example.com/quorvel"}}}
JSON
echo "bench-password" | "$server" user add bench@example.com --data-dir "$work/data" >/dev/null

: >"$work/out"
for i in $(seq 1 "$processes"); do
  "$server" serve --listen "127.0.0.1:$port" --data-dir "$work/data" --config "$work/config.json" \
    --tls-cert "$work/cert.pem" --tls-key "$work/key.pem" >>"$work/out" 2>>"$work/log" &
  server_pids+=($!)
done
url=""
for _ in $(seq 1 200); do
  if [ "$(grep -c 'listening on' "$work/out" 2>/dev/null || true)" -ge "$processes" ]; then
    url="$(sed -n '1s/^quorvel-server listening on \(https:[^ ]*\)$/\1/p' "$work/out")"
    break
  fi
  sleep 0.1
done
[ -n "$url" ] || { echo "bench: server did not start" >&2; cat "$work/log" >&2; exit 1; }

token="$(curl -s --cacert "$work/cert.pem" "$url/auth/login" -H 'Content-Type: application/json' \
  -d '{"email":"bench@example.com","password":"bench-password","device_id":"bench","client_type":"mobile"}' |
  sed -n 's/.*"token":"\([^"]*\)".*/\1/p')"
[ -n "$token" ] || { echo "bench: sign-in failed" >&2; exit 1; }

cat >"$work/version.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"current_version":"1.2.0","platform":"macos","build_number":"37"}'
LUA

echo "server processes: $processes"
echo "== GET /auth/me ($threads threads, $connections connections, $duration, TLS keep-alive)"
wrk -t"$threads" -c"$connections" -d"$duration" --latency -H "Authorization: Bearer $token" "$url/auth/me"
echo
echo "== POST /version/check ($threads threads, $connections connections, $duration, TLS keep-alive)"
wrk -t"$threads" -c"$connections" -d"$duration" --latency -s "$work/version.lua" "$url/version/check"
