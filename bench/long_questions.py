#!/usr/bin/env python3
"""Cost of long questions: CPU per ask against the question's length.

Starts the service on a loopback port with a throw-away copy of the bundled application root
(no model endpoint), waits for the start-up index, then asks distinct questions of distinct
words, one at a time, from distinct callers: ROUNDS questions for each length. It prints, per
length, the service's CPU time per ask (from /proc, so a busy machine skews it little), the
median and worst wall time, and the status codes. Lengths above 16,000 characters raise
MAX_QUESTION_CHARS so that the growth of the work with the length shows; a step that is
quadratic in the question shows as CPU per ask that quadruples when the length doubles.

usage: bench/long_questions.py [--bin build/stillglass] [--rounds 20] [--lengths 2000,4000,...]
       [--scrolls N]   (a generated corpus of N scrolls instead of the bundled lore)
       [--index FILE]  (search a copy of this scroll index file as it is: no start-up load)
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

from benchlib import ROOT, corpus_dir, cpu_seconds, free_port


def distinct_words(chars, seed):
    """Distinct lower-case words, a third of them starting with a two-byte letter."""
    words, n, i = [], 0, 0
    while n < chars:
        v, w = i * 7919 + seed * 1000003, ""
        while True:
            w += chr(ord("a") + v % 26)
            v //= 26
            if v == 0:
                break
        w = ("\u00e9" if i % 3 == 0 else "w") + w
        words.append(w)
        n += len(w) + 1
        i += 1
    return " ".join(words)[:chars]


def ask(port, user, question):
    body = json.dumps({"user": user, "question": question}).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{port}/ask", data=body,
                                 headers={"Content-Type": "application/json"})
    t0 = time.monotonic()
    try:
        with urllib.request.urlopen(req, timeout=600) as r:
            r.read()
            status = r.status
    except urllib.error.HTTPError as e:
        status = e.code
    return status, time.monotonic() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "stillglass"))
    ap.add_argument("--rounds", type=int, default=20)
    ap.add_argument("--lengths", default="1000,4000,8000,16000,32000,64000")
    ap.add_argument("--scrolls", type=int, default=0)
    ap.add_argument("--index", default="")
    args = ap.parse_args()
    lengths = [int(x) for x in args.lengths.split(",")]

    tmp = tempfile.mkdtemp(prefix="sg-long-q-")
    for d in ("prompts", "web"):
        shutil.copytree(os.path.join(ROOT, "app", d), os.path.join(tmp, d))
    if args.scrolls:
        os.symlink(corpus_dir(args.scrolls), os.path.join(tmp, "lore-scrolls"))
    else:
        shutil.copytree(os.path.join(ROOT, "app", "lore-scrolls"), os.path.join(tmp, "lore-scrolls"))
    port = free_port()
    env = dict(os.environ, APP_ROOT=tmp, HOST="127.0.0.1", PORT=str(port),
               STILLGLASS_LLM_ENABLED="0", MAX_QUESTION_CHARS=str(max(lengths + [16000])))
    if args.index:
        shutil.copy(args.index, os.path.join(tmp, "index.db"))
        env.update(RETRIEVER_DB=os.path.join(tmp, "index.db"), DISABLE_STARTUP_INDEX="1")
    log = open(os.path.join(tmp, "out.log"), "w")
    proc = subprocess.Popen([os.path.abspath(args.bin)], cwd=tmp, env=env, stdout=log,
                            stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 300
        ready = '"evt": "server.listening' if args.index else '"evt": "index.startup'
        while time.monotonic() < deadline:
            with open(os.path.join(tmp, "out.log")) as f:
                if ready in f.read():
                    break
            time.sleep(0.05)
        print(f"{'chars':>7} {'CPU ms/ask':>11} {'median ms':>10} {'max ms':>8}  statuses")
        seed = 0
        for n in lengths:
            ask(port, "warm", distinct_words(n, 10**6 + n))  # first touch of this size
            c0 = cpu_seconds(proc.pid)
            walls, statuses = [], {}
            for r in range(args.rounds):
                seed += 1
                status, wall = ask(port, f"caller-{seed}", distinct_words(n, seed))
                walls.append(wall)
                statuses[status] = statuses.get(status, 0) + 1
            cpu = (cpu_seconds(proc.pid) - c0) / args.rounds
            print(f"{n:>7} {1000 * cpu:>11.1f} {1000 * statistics.median(walls):>10.1f} "
                  f"{1000 * max(walls):>8.1f}  {statuses}")
        with open(f"/proc/{proc.pid}/status") as f:
            mem = " ".join(l.split(":")[0] + "=" + l.split()[1] + "kB"
                           for l in f if l.startswith(("VmHWM", "VmRSS")))
        print(f"memory: {mem}")
    finally:
        proc.terminate()
        proc.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
