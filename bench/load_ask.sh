#!/usr/bin/env bash
# Load test of POST /ask beside GET /health: starts the service on a loopback port with a
# throw-away copy of the bundled application root (no model endpoint), waits for the start-up
# index, runs wrk (32 connections) against /ask with bench/ask.lua and then against /health,
# and stops the service with SIGTERM.
#
#   bench/load_ask.sh                          # uses build/stillglass
#   BIN=build-x/stillglass DURATION=20s bench/load_ask.sh
set -euo pipefail
cd "$(dirname "$0")/.."

BIN="${BIN:-${BUILD_DIR:-build}/stillglass}"
source bench/lib.sh

ROOT="$(mktemp -d)"
trap 'kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; rm -rf "$ROOT"' EXIT
cp -r app/lore-scrolls app/prompts app/web "$ROOT/"
(cd "$ROOT" && APP_ROOT="$ROOT" HOST=127.0.0.1 PORT="$PORT" STILLGLASS_LLM_ENABLED=0 \
  exec "$BIN" >"$ROOT/out.log" 2>&1) &
PID=$!
for _ in $(seq 1 600); do
  grep -q '"evt": "index.startup' "$ROOT/out.log" 2>/dev/null && break
  sleep 0.05
done
grep -q '"evt": "index.startup.ok"' "$ROOT/out.log" || { echo "index did not load" >&2; cat "$ROOT/out.log" >&2; exit 1; }

echo "== POST /ask"
wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency -s bench/ask.lua "http://127.0.0.1:$PORT/ask"
echo "== GET /health"
wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "http://127.0.0.1:$PORT/health"
echo "== failed asks: $(grep -c '"evt": "ledger.log"' "$ROOT/out.log") recorded runs; 500s counted by wrk as non-2xx above"
