#!/usr/bin/env bash
# Asks during a cold start-up load: starts the service on an empty index over SCROLLS
# generated scrolls (default 20000), runs wrk against POST /ask while the start-up load runs,
# then reports whether the load was still running when wrk ended and how long it took.
#
#   SCROLLS=20000 CONNECTIONS=8 DURATION=5s bench/load_ask_during_load.sh
set -euo pipefail
cd "$(dirname "$0")/.."

BIN="${BIN:-${BUILD_DIR:-build}/stillglass}"
DURATION="${DURATION:-5s}"
CONNECTIONS="${CONNECTIONS:-8}"
source bench/lib.sh

CORPUS="$(corpus_dir "${SCROLLS:-20000}")"
ROOT="$(mktemp -d)"
trap 'kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; rm -rf "$ROOT"' EXIT
cp -r app/prompts app/web "$ROOT/"
ln -s "$CORPUS" "$ROOT/lore-scrolls"
(cd "$ROOT" && APP_ROOT="$ROOT" HOST=127.0.0.1 PORT="$PORT" STILLGLASS_LLM_ENABLED=0 \
  exec "$BIN" >"$ROOT/out.log" 2>&1) &
PID=$!
for _ in $(seq 1 400); do
  curl -sf "http://127.0.0.1:$PORT/health" >/dev/null 2>&1 && break
  sleep 0.05
done

echo "== POST /ask during the cold load (c=$CONNECTIONS)"
wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency -s bench/ask.lua "http://127.0.0.1:$PORT/ask"
if grep -q '"evt": "index.startup' "$ROOT/out.log"; then
  echo "== WARNING: the load ended before wrk did; shorten DURATION"
else
  echo "== the load was still running when wrk ended"
fi
for _ in $(seq 1 12000); do
  grep -q '"evt": "index.startup' "$ROOT/out.log" && break
  sleep 0.05
done
grep -m1 'INDEX\]\[SUMMARY\]' "$ROOT/out.log" || true
