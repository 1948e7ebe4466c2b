#!/usr/bin/env bash
# What the operator token check costs a guarded route: two services side by side, one without
# OPERATOR_TOKEN and one with it (every request carrying the token), loaded in turn with the
# same requests by wrk (32 connections), ROUNDS times each, alternately, so that both see the
# same machine. Two requests of POST /memory/link: a body that fails validation (422, the
# cheapest answer the route gives, where the check's share is largest) and a link of two tokens
# that already share a traveler (200, the route's real work).
#
#   bench/load_operator_token.sh
#   BIN=build-x/stillglass DURATION=5s ROUNDS=3 bench/load_operator_token.sh
set -euo pipefail
cd "$(dirname "$0")/.."

BIN="${BIN:-${BUILD_DIR:-build}/stillglass}"
DURATION="${DURATION:-5s}"
ROUNDS="${ROUNDS:-3}"
source bench/lib.sh
TOKEN="$(openssl rand -hex 32)"
PORT_OPEN="$PORT"
PORT_TOKEN="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"

ROOT="$(mktemp -d)"
PIDS=()
trap 'for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$ROOT"' EXIT
start() {  # folder port [OPERATOR_TOKEN]
  mkdir -p "$ROOT/$1"
  (cd "$ROOT/$1" && env APP_ROOT="$ROOT/$1" HOST=127.0.0.1 PORT="$2" DISABLE_STARTUP_INDEX=1 \
     ${3:+OPERATOR_TOKEN=$3} "$BIN" >"$ROOT/$1.log" 2>&1) &
  PIDS+=($!)
  for _ in $(seq 1 200); do
    curl -sf "http://127.0.0.1:$2/health" >/dev/null 2>&1 && return
    sleep 0.05
  done
  echo "service did not start" >&2; cat "$ROOT/$1.log" >&2; exit 1
}
start open "$PORT_OPEN"
start token "$PORT_TOKEN" "$TOKEN"

rate() {  # port body [token]
  BODY="$2" TOKEN="${3:-}" wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" -s bench/operator_token.lua \
    "http://127.0.0.1:$1/memory/link" | awk '/Requests\/sec/ {print $2}'
}
check() {  # port body want [token]
  local got
  got="$(curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
         ${4:+-H "Authorization: Bearer $4"} -d "$2" "http://127.0.0.1:$1/memory/link")"
  [ "$got" = "$3" ] || { echo "expected $3 from port $1, got $got" >&2; exit 1; }
}

INVALID='{"current": 5}'
LINK='{"current": "tg:id=900", "link": "tg:id=900"}'
for case in invalid link; do
  if [ "$case" = invalid ]; then body="$INVALID"; want=422; else body="$LINK"; want=200; fi
  check "$PORT_OPEN" "$body" "$want"
  check "$PORT_TOKEN" "$body" "$want" "$TOKEN"
  check "$PORT_TOKEN" "$body" 401
  for r in $(seq 1 "$ROUNDS"); do
    printf '%-8s round %d  without token %10s req/s   with token %10s req/s\n' "$case" "$r" \
      "$(rate "$PORT_OPEN" "$body")" "$(rate "$PORT_TOKEN" "$body" "$TOKEN")"
  done
done
