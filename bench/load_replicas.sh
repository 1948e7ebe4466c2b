#!/usr/bin/env bash
# Asks per second on SQLite against PostgreSQL, and two replicas against one: starts a
# throw-away PostgreSQL server (initdb into a temporary folder, as "nobody" when run as root,
# Unix socket only), then for each setup a fresh database and fresh working folders, waits for
# the start-up index, and runs wrk with bench/ask.lua at CONNECTIONS connections in all (split
# evenly over the replicas). Prints asks/s and the CPU per ask of the services and of the
# database server, so the figures say where the time goes.
#
#   bench/load_replicas.sh                       # build/stillglass, the bundled lore, 32 conns
#   DURATION=20s CONNECTIONS=64 bench/load_replicas.sh
#   DATABASE_URL=postgresql://... bench/load_replicas.sh   # an existing server (tables reused)
#   PG_OPTS="-c commit_delay=100" bench/load_replicas.sh   # server settings to compare
#   ONLY="one replica, PostgreSQL" bench/load_replicas.sh  # one of the three setups
#   SCRIPT=bench/ask_threads.lua bench/load_replicas.sh    # asks in named conversations
set -euo pipefail
cd "$(dirname "$0")/.."

BIN="${BIN:-${BUILD_DIR:-build}/stillglass}"
source bench/lib.sh

WORK="$(mktemp -d /tmp/sg-bench-replicas-XXXXXX)"
chmod 711 "$WORK"  # the database server's user reaches its folder inside
PIDS=()
PG_BIN="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)"
as_pg() { if [ "$(id -u)" -eq 0 ]; then runuser -u nobody -- "$@"; else "$@"; fi; }
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  [ -z "${OWN_PG:-}" ] || as_pg "$PG_BIN/pg_ctl" -D "$WORK/pg/data" -m fast stop >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT

if [ -z "${DATABASE_URL:-}" ]; then
  [ -n "$PG_BIN" ] || { echo "no PostgreSQL server programs (apt-get install postgresql)" >&2; exit 1; }
  OWN_PG=1
  mkdir "$WORK/pg"
  [ "$(id -u)" -ne 0 ] || chown nobody "$WORK/pg"
  as_pg "$PG_BIN/initdb" -D "$WORK/pg/data" -U sg -A trust -E UTF8 >/dev/null
  # Durable commits as a production server makes them (fsync on): the comparison is honest.
  as_pg "$PG_BIN/pg_ctl" -D "$WORK/pg/data" -w -l "$WORK/pg/log" \
    -o "-k $WORK/pg -c listen_addresses= -p 5432 -c max_connections=200 ${PG_OPTS:-}" start >/dev/null
  BASE_URL="postgresql://sg@/DB?host=$WORK/pg"
fi

ROOT="$WORK/root"
mkdir "$ROOT"
cp -r app/prompts app/web app/lore-scrolls "$ROOT/"
pg_ticks() {  # CPU ticks of every process of the database server (own server only)
  [ -n "${OWN_PG:-}" ] || { echo 0; return; }
  local t=0
  local owner; owner=$(if [ "$(id -u)" -eq 0 ]; then id -u nobody; else id -u; fi)
  for p in $(pgrep -u "$owner" -x postgres || true); do
    t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)))
  done
  echo "$t"
}
svc_ticks() { local t=0; for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done; echo "$t"; }

# run NAME REPLICAS [KEY=VALUE...]: starts the replicas, loads them, prints one result line.
run() {
  local name="$1" replicas="$2"; shift 2
  [ -z "${ONLY:-}" ] || [ "$ONLY" = "$name" ] || return 0
  local env=("$@") pids=() ports=() db=""
  if [ -n "${OWN_PG:-}" ] && [[ " ${env[*]} " == *" DATABASE_URL=pg "* ]]; then
    db="bench_$RANDOM$RANDOM"
    psql -q "${BASE_URL/DB/postgres}" -c "CREATE DATABASE $db" >/dev/null
  fi
  for i in $(seq 1 "$replicas"); do
    local dir="$WORK/$name-$i" port
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    mkdir "$dir"
    local e=()
    for kv in "${env[@]}"; do
      if [ "$kv" = "DATABASE_URL=pg" ]; then e+=("DATABASE_URL=${DATABASE_URL:-${BASE_URL/DB/$db}}"); else e+=("$kv"); fi
    done
    (cd "$dir" && exec env APP_ROOT="$ROOT" HOST=127.0.0.1 PORT="$port" STILLGLASS_LLM_ENABLED=0 "${e[@]}" \
      "$BIN" >"$dir/out.log" 2>&1) &
    pids+=($!); PIDS+=($!); ports+=("$port")
  done
  for i in $(seq 1 "$replicas"); do
    for _ in $(seq 1 6000); do
      grep -q '"evt": "index.startup' "$WORK/$name-$i/out.log" 2>/dev/null && break
      sleep 0.05
    done
    grep -q '"evt": "index.startup.ok"' "$WORK/$name-$i/out.log" || { cat "$WORK/$name-$i/out.log" >&2; exit 1; }
  done
  local per=$((CONNECTIONS / replicas)) t0 p0 t1 p1 total=0 outs=()
  t0=$(svc_ticks "${pids[@]}"); p0=$(pg_ticks)
  for i in $(seq 1 "$replicas"); do
    wrk -t1 -c"$per" -d"$DURATION" -s "${SCRIPT:-bench/ask.lua}" "http://127.0.0.1:${ports[$((i - 1))]}/ask" \
      >"$WORK/$name-$i/wrk.txt" &
    outs+=($!)
  done
  wait "${outs[@]}"
  t1=$(svc_ticks "${pids[@]}"); p1=$(pg_ticks)
  local asks=0 non2xx=0
  for i in $(seq 1 "$replicas"); do
    asks=$((asks + $(grep -c '"evt": "ledger.log"' "$WORK/$name-$i/out.log" || true)))
    non2xx=$((non2xx + $(grep -oP 'Non-2xx or 3xx responses: \K[0-9]+' "$WORK/$name-$i/wrk.txt" || echo 0)))
  done
  local secs="${DURATION%s}"
  awk -v name="$name" -v n="$asks" -v s="$secs" -v st=$((t1 - t0)) -v pt=$((p1 - p0)) \
      -v hz="$(getconf CLK_TCK)" -v bad="$non2xx" -v c="$CONNECTIONS" \
    'BEGIN { printf "%-28s c=%d  %7.1f asks/s  service CPU %.2f ms/ask  database CPU %.2f ms/ask  non-2xx %d\n",
             name, c, n / s, 1000 * st / hz / n, 1000 * pt / hz / n, bad }'
  for p in "${pids[@]}"; do kill "$p"; wait "$p" 2>/dev/null || true; done
}

echo "== POST /ask for $DURATION with ${SCRIPT:-bench/ask.lua}, $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg)"
run "one replica, SQLite" 1
run "one replica, PostgreSQL" 1 DATABASE_URL=pg
run "two replicas, PostgreSQL" 2 DATABASE_URL=pg
