#!/usr/bin/env bash
# Load test of GET /ready: starts the service on a loopback port with a throw-away
# application root (scroll folder present, records and index files in it), runs wrk (32
# connections) from a second process, prints requests/s, the latency percentiles and the
# machine's load average, then stops the service with SIGTERM. The checks themselves run at
# most once a second; every other answer comes from their cached result.
#
#   bench/load_ready.sh                       # uses build/stillglass
#   BIN=build-x/stillglass DURATION=20s THREADS=2 bench/load_ready.sh
set -euo pipefail
cd "$(dirname "$0")/.."

BIN="${BIN:-${BUILD_DIR:-build}/stillglass}"
source bench/lib.sh

ROOT="$(mktemp -d)"
trap 'kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; rm -rf "$ROOT"' EXIT
mkdir -p "$ROOT/web" "$ROOT/lore-scrolls"
(cd "$ROOT" && APP_ROOT="$ROOT" HOST=127.0.0.1 PORT="$PORT" DISABLE_STARTUP_INDEX=1 \
  STILLGLASS_LLM_ENABLED=0 "$BIN" >"$ROOT/out.log" 2>&1) &
PID=$!
for _ in $(seq 1 200); do
  curl -sf "http://127.0.0.1:$PORT/ready" >/dev/null 2>&1 && break
  sleep 0.05
done
curl -sf "http://127.0.0.1:$PORT/ready" >/dev/null || { echo "service is not ready" >&2; cat "$ROOT/out.log" >&2; exit 1; }

wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "http://127.0.0.1:$PORT/ready"
echo "answers counted under \"ready\": $(curl -s "http://127.0.0.1:$PORT/metrics" |
  grep -E '^sgl_requests_total\{.*route="ready"' | awk '{print $2}')"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
