#!/usr/bin/env bash
# Load test of the operators' routes: starts the service on a loopback port with a throw-away
# copy of the bundled application root (no model endpoint), waits for the start-up index,
# records RUNS asks so the ledger and journal hold rows, then runs wrk (32 connections) against
# GET /heartbeat and GET /status, and times GET /rites (all rites) one request at a time.
#
#   bench/load_status.sh                        # uses build/stillglass
#   BIN=build-bench/stillglass DURATION=20s RUNS=200 bench/load_status.sh
set -euo pipefail
cd "$(dirname "$0")/.."

BIN="${BIN:-${BUILD_DIR:-build}/stillglass}"
RUNS="${RUNS:-100}"
RITES="${RITES:-50}"
source bench/lib.sh

ROOT="$(mktemp -d)"
trap 'kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; rm -rf "$ROOT"' EXIT
cp -r app/lore-scrolls app/prompts app/web "$ROOT/"
(cd "$ROOT" && APP_ROOT="$ROOT" HOST=127.0.0.1 PORT="$PORT" STILLGLASS_LLM_ENABLED=0 \
  exec "$BIN" >"$ROOT/out.log" 2>&1) &
PID=$!
wait_for_index "$ROOT/out.log"

BASE="http://127.0.0.1:$PORT"
for i in $(seq 1 "$RUNS"); do
  curl -sf -o /dev/null -H 'Content-Type: application/json' \
    -d "{\"user\": \"bench-$((i % 20))\", \"question\": \"What does the lantern show at the pond, $i?\"}" "$BASE/ask"
done
echo "== ledger: $(curl -sf "$BASE/ledger/summary")"

echo "== GET /heartbeat"
wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "$BASE/heartbeat"
echo "== GET /status"
wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "$BASE/status"

echo "== GET /rites, $RITES requests one after another (seconds: whole request / the rites' own duration)"
for _ in $(seq 1 "$RITES"); do
  curl -sf -o "$ROOT/rites.json" -w '%{time_total} ' "$BASE/rites"
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["duration"])' "$ROOT/rites.json"
done | sort -n | awk '{t[NR]=$1; d[NR]=$2} END {
  printf "median %.4f / %.4f   p95 %.4f   max %.4f\n", t[int((NR+1)/2)], d[int((NR+1)/2)], t[int(NR*0.95)], t[NR] }'
