# Shared by the load scripts: wrk on the PATH, a built binary, a free loopback port.
# Expects BIN to be set; sets BIN (absolute), CONNECTIONS, THREADS, DURATION and PORT.
CONNECTIONS="${CONNECTIONS:-32}"
THREADS="${THREADS:-2}"
DURATION="${DURATION:-10s}"
PORT="${PORT:-$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')}"

if ! command -v wrk >/dev/null; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get install -y -qq wrk >/dev/null
fi
[ -x "$BIN" ] || { echo "$(basename "$0"): no binary at $BIN (build it first)" >&2; exit 1; }
BIN="$(realpath "$BIN")"

# Folder of N generated scrolls (bench/gen_corpus, seed fixed), made once per machine.
corpus_dir() {
  local d="/tmp/sg-bench-corpus-$1/lore-scrolls"
  if [ ! -e "$d/.complete" ]; then
    rm -rf "$d"
    python3 bench/gen_corpus "$1" "$d" >/dev/null
    touch "$d/.complete"
  fi
  echo "$d"
}

# Waits for the service logging to $1 to finish its start-up index; stops the script when the
# index did not load.
wait_for_index() {
  for _ in $(seq 1 6000); do
    grep -q '"evt": "index.startup' "$1" 2>/dev/null && break
    sleep 0.05
  done
  grep -q '"evt": "index.startup.ok"' "$1" || { echo "index did not load" >&2; cat "$1" >&2; exit 1; }
}
