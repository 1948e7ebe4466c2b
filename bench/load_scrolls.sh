#!/usr/bin/env bash
# Load test of GET /scrolls/{name}: starts the service on a loopback port over a generated
# corpus (SCROLLS scrolls, default 2000, bench/gen_corpus), waits for the start-up index, lists
# the scroll names through GET /scrolls, then runs wrk (32 connections) over those names with
# bench/scrolls.lua, and prints the machine's load average before and after.
#
#   bench/load_scrolls.sh                          # uses build/stillglass
#   BIN=build-x/stillglass SCROLLS=20000 DURATION=20s bench/load_scrolls.sh
set -euo pipefail
cd "$(dirname "$0")/.."

BIN="${BIN:-${BUILD_DIR:-build}/stillglass}"
SCROLLS="${SCROLLS:-2000}"
source bench/lib.sh

ROOT="$(mktemp -d)"
trap 'kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; rm -rf "$ROOT"' EXIT
cp -r app/prompts app/web "$ROOT/"
ln -s "$(corpus_dir "$SCROLLS")" "$ROOT/lore-scrolls"
(cd "$ROOT" && APP_ROOT="$ROOT" HOST=127.0.0.1 PORT="$PORT" STILLGLASS_LLM_ENABLED=0 \
  exec "$BIN" >"$ROOT/out.log" 2>&1) &
PID=$!
wait_for_index "$ROOT/out.log"

BASE="http://127.0.0.1:$PORT"
for offset in $(seq 0 500 $((SCROLLS - 1))); do
  curl -sf "$BASE/scrolls?limit=500&offset=$offset"
done | python3 -c 'import json,sys
for line in sys.stdin.read().replace("][", "]\n[").splitlines():
    for s in json.loads(line): print(s["name"])' >"$ROOT/names"
echo "== $(wc -l <"$ROOT/names") scroll names; one is $(curl -sf "$BASE/scrolls/$(head -1 "$ROOT/names")" | wc -c) bytes"
echo "== load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== GET /scrolls/{name} (c=$CONNECTIONS)"
SCROLL_NAMES="$ROOT/names" wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency -s bench/scrolls.lua "$BASE"
echo "== load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
