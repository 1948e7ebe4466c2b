#!/usr/bin/env bash
# Load test of GET /health: starts the service on a loopback port with a throw-away
# application root, runs wrk (32 connections) from a second process, prints requests/s and
# the latency percentiles, then stops the service with SIGTERM.
#
#   bench/load_health.sh                      # uses build/stillglass
#   BIN=build-x/stillglass DURATION=20s THREADS=2 bench/load_health.sh
set -euo pipefail
cd "$(dirname "$0")/.."

BIN="${BIN:-${BUILD_DIR:-build}/stillglass}"
source bench/lib.sh

ROOT="$(mktemp -d)"
trap 'kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; rm -rf "$ROOT"' EXIT
mkdir -p "$ROOT/web"
APP_ROOT="$ROOT" HOST=127.0.0.1 PORT="$PORT" DISABLE_STARTUP_INDEX=1 "$BIN" >"$ROOT/out.log" 2>&1 &
PID=$!
for _ in $(seq 1 200); do
  curl -sf "http://127.0.0.1:$PORT/health" >/dev/null 2>&1 && break
  sleep 0.05
done
curl -sf "http://127.0.0.1:$PORT/health" >/dev/null || { echo "service did not start" >&2; cat "$ROOT/out.log" >&2; exit 1; }

wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "http://127.0.0.1:$PORT/health"
