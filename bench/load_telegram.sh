#!/usr/bin/env bash
# Load test of POST /tg/webhook: the service with the bundled lore (no model endpoint) asks
# itself over loopback and answers through a fake Bot API (bench/fake_bot_api.py). Runs wrk
# with 16 connections against the webhook (16 chats, bench/telegram.lua), then against a
# direct POST /ask with the same questions, so the medians show the webhook's added latency.
#
#   bench/load_telegram.sh                          # uses build/stillglass
#   BIN=build-bench/stillglass DURATION=20s bench/load_telegram.sh
set -euo pipefail
cd "$(dirname "$0")/.."

BIN="${BIN:-${BUILD_DIR:-build}/stillglass}"
CONNECTIONS="${CONNECTIONS:-16}"
source bench/lib.sh
API_PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"

ROOT="$(mktemp -d)"
trap 'kill "$PID" "$API_PID" 2>/dev/null || true; wait "$PID" "$API_PID" 2>/dev/null || true; rm -rf "$ROOT"' EXIT
cp -r app/lore-scrolls app/prompts app/web "$ROOT/"
python3 bench/fake_bot_api.py "$API_PORT" &
API_PID=$!
for _ in $(seq 1 600); do
  python3 -c "import urllib.request; urllib.request.urlopen('http://127.0.0.1:$API_PORT/count')" 2>/dev/null && break
  sleep 0.05
done
(cd "$ROOT" && APP_ROOT="$ROOT" HOST=127.0.0.1 PORT="$PORT" STILLGLASS_LLM_ENABLED=0 \
  TELEGRAM_BOT_TOKEN=bench TELEGRAM_SECRET_TOKEN=bench-secret \
  TELEGRAM_API="http://127.0.0.1:$API_PORT/botbench" STILLGLASS_BASE_URL="http://127.0.0.1:$PORT" \
  TELEGRAM_RATE_N=1000000000 exec "$BIN" >"$ROOT/out.log" 2>&1) &
PID=$!
wait_for_index "$ROOT/out.log"

echo "== POST /tg/webhook ($CONNECTIONS connections, 16 chats)"
wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency -s bench/telegram.lua "http://127.0.0.1:$PORT/tg/webhook"
echo "== sendMessage calls seen by the fake Bot API: $(python3 -c "import urllib.request; print(urllib.request.urlopen('http://127.0.0.1:$API_PORT/count').read().decode())")"
echo "== POST /ask ($CONNECTIONS connections, direct)"
wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency -s bench/ask.lua "http://127.0.0.1:$PORT/ask"
echo "== failed sends: $(grep -c "tg send failed" "$ROOT/out.log" || true)"; grep -m3 "tg send failed" "$ROOT/out.log" || true
