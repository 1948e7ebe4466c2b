#!/usr/bin/env bash
# A keeper's try against an ask of the same questions: starts the service on a loopback port
# with a throw-away copy of the bundled application root (no model endpoint) and an operator
# token, runs wrk against POST /ask (bench/ask.lua), then against POST /keeper/try
# (bench/keeper_try.lua, the same questions), and prints the service's CPU time per ask and
# per try. A try runs the ask's stages up to harmony and records nothing, so it should cost
# less than an ask.
#
#   bench/load_keeper_try.sh                        # build/stillglass, the bundled lore
#   SCROLLS=2000 CONNECTIONS=4 bench/load_keeper_try.sh   # a generated corpus (bench/gen_corpus)
set -euo pipefail
cd "$(dirname "$0")/.."

BIN="${BIN:-${BUILD_DIR:-build}/stillglass}"
source bench/lib.sh
export BENCH_OPERATOR_TOKEN="bench-keeper-token"

ROOT="$(mktemp -d)"
trap 'kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; rm -rf "$ROOT"' EXIT
cp -r app/prompts app/web "$ROOT/"
if [ -n "${SCROLLS:-}" ]; then
  ln -s "$(corpus_dir "$SCROLLS")" "$ROOT/lore-scrolls"
else
  cp -r app/lore-scrolls "$ROOT/"
fi
(cd "$ROOT" && APP_ROOT="$ROOT" HOST=127.0.0.1 PORT="$PORT" STILLGLASS_LLM_ENABLED=0 \
  OPERATOR_TOKEN="$BENCH_OPERATOR_TOKEN" exec "$BIN" >"$ROOT/out.log" 2>&1) &
PID=$!
wait_for_index "$ROOT/out.log"

cpu_ticks() { awk '{print $14 + $15}' "/proc/$PID/stat"; }
# Answered requests of a route, from the service's own counter.
served() {
  curl -s "http://127.0.0.1:$PORT/metrics" |
    awk -v r="sgl_requests_total{route=\"$1\"}" '$1 == r { n = $2 } END { printf "%d", n + 0 }'
}
per_request() {
  awk -v t="$1" -v n="$2" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { if (n > 0) printf "%.2f ms over %d requests", 1000 * t / hz / n, n; else print "none" }'
}
run() {  # route label, path, script
  local t0 n0 t1 n1
  t0=$(cpu_ticks); n0=$(served "$1")
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" -s "$3" "http://127.0.0.1:$PORT$2" | grep -E 'Requests/sec|Non-2xx' || true
  t1=$(cpu_ticks); n1=$(served "$1")
  echo "== service CPU per $1: $(per_request $((t1 - t0)) $((n1 - n0)))"
}
echo "== POST /ask (c=$CONNECTIONS)"
run ask /ask bench/ask.lua
echo "== POST /keeper/try (c=$CONNECTIONS)"
run keeper_try /keeper/try bench/keeper_try.lua
