#!/usr/bin/env python3
"""Realistic load of POST /ask: many callers, each question asked once per round.

Starts the service on a loopback port with a throw-away copy of the bundled application root
(no model endpoint) and a generated corpus, waits for the start-up index, then, for each
concurrency, asks every question of the file once per round from that many connections at
once (each on its own kept-alive connection, the questions handed out in file order), the
asks spread over --callers distinct users. It prints, per concurrency, asks per second, the
median and p99 wall time of an ask, the service's CPU time per ask (from /proc, which a busy
machine skews far less than throughput), the statuses, and the load average before and after;
then the service's peak and current resident memory (VmHWM, VmRSS).

The questions come from bench/questions.py (300 by default); bench/ask_floor times the same
questions' ranking query alone on the index file this run leaves with --keep-index. With
--floor BIN (build-bench/ask_floor) each round of asks follows a round of the floor on the
service's own index file at the same concurrency (its threads), so each pair is measured in the
same seconds, and the line ends with the ask's CPU over the floor's.

usage: bench/load_questions.py [--bin build/stillglass] [--scrolls 2000] [--concurrency 1,32]
       [--rounds 1] [--callers 50] [--questions FILE] [--keep-index FILE] [--index FILE]
       [--floor build-bench/ask_floor]
Extra environment for the service passes through (RETRIEVER_CACHE=0, MALLOC_ARENA_MAX=...).
"""
import argparse
import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from benchlib import ROOT, corpus_dir, cpu_seconds, free_port

INDEX_FILE = "stillglass-v4-fts.db"  # the service's default, in its working folder
READY_LOAD = '"evt": "index.startup'
READY_LISTEN = '"evt": "server.listening'


def memory(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(("VmHWM", "VmRSS")):
                key, value = line.split(":")
                out[key] = int(value.split()[0]) / 1024.0
    return out


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def percentile(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(p * (len(v) - 1) + 0.5))] if v else 0.0


def run_round(port, questions, concurrency, callers, offset):
    """Every question once, from `concurrency` connections; returns (walls, statuses, secs)."""
    lock = threading.Lock()
    nxt = [0]
    walls, statuses = [], {}

    def worker():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
        while True:
            with lock:
                i = nxt[0]
                nxt[0] += 1
            if i >= len(questions):
                break
            body = json.dumps({"user": f"caller-{(offset + i) % callers}",
                               "question": questions[i]}).encode()
            t0 = time.monotonic()
            try:
                conn.request("POST", "/ask", body, {"Content-Type": "application/json"})
                r = conn.getresponse()
                r.read()
                status = r.status
                if r.getheader("Connection", "").lower() == "close":
                    conn.close()
            except (OSError, http.client.HTTPException):
                conn.close()
                status = "error"
            wall = time.monotonic() - t0
            with lock:
                walls.append(wall)
                statuses[status] = statuses.get(status, 0) + 1
        conn.close()

    t0 = time.monotonic()
    threads = [threading.Thread(target=worker) for _ in range(concurrency)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return walls, statuses, time.monotonic() - t0


def floor_round(floor_bin, index, qfile, concurrency):
    """CPU ms per question of the ranking queries alone: one round, `concurrency` threads."""
    cmd = [floor_bin, index, qfile, "--rounds", "1"]
    if concurrency > 1:
        cmd += ["--threads", str(concurrency)]
    done = subprocess.run(cmd, capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit("ask_floor failed: " + done.stderr.strip())
    out = done.stdout
    for line in out.splitlines():
        if concurrency > 1 and "ms per question" in line:
            return float(line.split(" ms per question")[0].split(",")[-1])
        if concurrency == 1 and line.startswith("one at a time"):
            return float(line.split(" ms per question")[0].split(",")[-1])
    raise SystemExit("ask_floor printed no time:\n" + out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "stillglass"))
    ap.add_argument("--scrolls", type=int, default=2000)
    ap.add_argument("--concurrency", default="1,32")
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--callers", type=int, default=50)
    ap.add_argument("--questions", default="")
    ap.add_argument("--keep-index", default="")
    ap.add_argument("--index", default="")
    ap.add_argument("--floor", default="")
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="sg-load-q-")
    qfile = args.questions or os.path.join(tmp, "questions.jsonl")
    if not args.questions:
        subprocess.run([sys.executable, os.path.join(ROOT, "bench", "questions.py"), "300", qfile],
                       check=True)
    with open(qfile, encoding="utf-8") as f:
        questions = [json.loads(line) for line in f if line.strip()]

    for d in ("prompts", "web"):
        shutil.copytree(os.path.join(ROOT, "app", d), os.path.join(tmp, d))
    os.symlink(corpus_dir(args.scrolls), os.path.join(tmp, "lore-scrolls"))
    port = free_port()
    env = dict(os.environ, APP_ROOT=tmp, HOST="127.0.0.1", PORT=str(port),
               STILLGLASS_LLM_ENABLED="0")
    if args.index:
        shutil.copy(args.index, os.path.join(tmp, INDEX_FILE))
        env.update(DISABLE_STARTUP_INDEX="1")
    log_path = os.path.join(tmp, "out.log")
    log = open(log_path, "w")
    proc = subprocess.Popen([os.path.abspath(args.bin)], cwd=tmp, env=env, stdout=log,
                            stderr=subprocess.STDOUT)
    try:
        ready = READY_LISTEN if args.index else READY_LOAD
        deadline = time.monotonic() + 900
        t_start = time.monotonic()
        while time.monotonic() < deadline and proc.poll() is None:
            with open(log_path, encoding="utf-8", errors="replace") as f:
                if ready in f.read():
                    break
            time.sleep(0.05)
        else:
            raise SystemExit("the service did not become ready; its log is " + log_path)
        print(f"{len(questions)} questions, {args.scrolls} scrolls, {args.callers} callers; "
              f"ready after {time.monotonic() - t_start:.1f} s; memory before the load: "
              + " ".join(f"{k} {v:.1f} MiB" for k, v in memory(proc.pid).items()))
        print(f"{'c':>3} {'round':>5} {'asks/s':>7} {'median ms':>9} {'p99 ms':>7} {'max ms':>7}"
              f" {'CPU ms/ask':>10}  {'load before -> after':<32} statuses"
              + ("  floor ms/question  ask/floor" if args.floor else ""))
        offset = 0
        for c in [int(x) for x in args.concurrency.split(",")]:
            for rnd in range(1, args.rounds + 1):
                floor = (floor_round(args.floor, os.path.join(tmp, INDEX_FILE), qfile, c)
                         if args.floor else None)
                la0, c0 = loadavg(), cpu_seconds(proc.pid)
                walls, statuses, secs = run_round(port, questions, c, args.callers, offset)
                c1, la1 = cpu_seconds(proc.pid), loadavg()
                offset += len(questions)
                n = len(walls)
                print(f"{c:>3} {rnd:>5} {n / secs:>7.1f} {1000 * statistics.median(walls):>9.2f}"
                      f" {1000 * percentile(walls, 0.99):>7.1f} {1000 * max(walls):>7.1f}"
                      f" {1000 * (c1 - c0) / n:>10.2f}  {la0 + ' -> ' + la1:<32} {statuses}"
                      + (f"  {floor:>17.2f}  {1000 * (c1 - c0) / n / floor:>9.2f}"
                         if floor else ""),
                      flush=True)
        print("memory after the load: "
              + " ".join(f"{k} {v:.1f} MiB" for k, v in memory(proc.pid).items()))
    finally:
        proc.terminate()
        proc.wait(timeout=60)
        log.close()
        if args.keep_index:
            shutil.copy(os.path.join(tmp, INDEX_FILE), args.keep_index)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
