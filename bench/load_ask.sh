#!/usr/bin/env bash
# Load test of POST /ask beside GET /health: starts the service on a loopback port with a
# throw-away copy of the bundled application root (no model endpoint), waits for the start-up
# index, runs wrk against /ask with bench/ask.lua and then against /health, prints the
# service's CPU time per ask and its peak and current resident memory, and stops the service
# with SIGTERM.
#
#   bench/load_ask.sh                          # uses build/stillglass, the bundled lore
#   BIN=build-x/stillglass DURATION=20s bench/load_ask.sh
#   SCROLLS=2000 CONNECTIONS=8 bench/load_ask.sh   # a generated corpus (bench/gen_corpus)
#   SKIP_HEALTH=1 ...                              # only /ask
# Extra environment for the service passes through (RETRIEVER_CACHE=0, MALLOC_ARENA_MAX=...).
set -euo pipefail
cd "$(dirname "$0")/.."

BIN="${BIN:-${BUILD_DIR:-build}/stillglass}"
source bench/lib.sh

ROOT="$(mktemp -d)"
trap 'kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; rm -rf "$ROOT"' EXIT
cp -r app/prompts app/web "$ROOT/"
if [ -n "${SCROLLS:-}" ]; then
  ln -s "$(corpus_dir "$SCROLLS")" "$ROOT/lore-scrolls"
else
  cp -r app/lore-scrolls "$ROOT/"
fi
(cd "$ROOT" && APP_ROOT="$ROOT" HOST=127.0.0.1 PORT="$PORT" STILLGLASS_LLM_ENABLED=0 \
  exec "$BIN" >"$ROOT/out.log" 2>&1) &
PID=$!
wait_for_index "$ROOT/out.log"
grep -m1 'INDEX\]\[SUMMARY\]' "$ROOT/out.log" || true

# CPU seconds the service spends per answered ask: a figure that a busy shared machine skews
# far less than throughput does.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$PID/stat"; }
asks_done() { grep -c '"evt": "ledger.log"' "$ROOT/out.log" || true; }
echo "== memory after the load: $(grep -E '^Vm(HWM|RSS)' /proc/$PID/status | tr -s ' \t' ' ' | paste -sd ' ')"
echo "== POST /ask (c=$CONNECTIONS)"
T0=$(cpu_ticks); N0=$(asks_done)
wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency -s bench/ask.lua "http://127.0.0.1:$PORT/ask"
T1=$(cpu_ticks); N1=$(asks_done)
echo "== service CPU per ask: $(awk -v t=$((T1 - T0)) -v n=$((N1 - N0)) -v hz="$(getconf CLK_TCK)" \
  'BEGIN { if (n > 0) printf "%.2f ms over %d asks", 1000 * t / hz / n, n; else print "no asks" }')"
if [ -z "${SKIP_HEALTH:-}" ]; then
  echo "== GET /health"
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "http://127.0.0.1:$PORT/health"
fi
echo "== memory: $(grep -E '^Vm(HWM|RSS)' /proc/$PID/status | tr -s ' \t' ' ' | paste -sd ' ')"
echo "== failed asks: $(grep -c '"evt": "ledger.log"' "$ROOT/out.log") recorded runs; 500s counted by wrk as non-2xx above"
