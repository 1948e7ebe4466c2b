#!/usr/bin/env python3
"""Time from a scroll's rename into the watched folder to the first ask that answers from it.

Starts the service with WATCH_SCROLLS=1 on a loopback port over a copy of a generated corpus
(bench/gen_corpus, --scrolls N, default 2000; the copy is written to, the shared corpus is not),
waits for the start-up index, then, ROUNDS times: writes a scroll holding a word of its own to
a temporary file beside the folder, renames it into a subfolder (an editor's atomic save, or a
file moved in), and asks the word alone every few milliseconds until the answer cites the new
scroll. Prints each round's time, the median, p90 and worst, and the machine's load average.

usage: bench/watch_latency.py [--bin build/stillglass] [--scrolls 2000] [--rounds 20]
       [--poll-ms 20] [--replace]  (--replace: rename over an existing scroll instead of a new one)
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import tempfile
import time
import urllib.request

from benchlib import ROOT, corpus_dir, free_port


def ask(base, word):
    req = urllib.request.Request(base + "/ask", data=json.dumps({"user": "bench", "question": word}).encode(),
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        return [p.split(" \u00b7 ")[0] for p in json.load(r)["meta"]["provenance"]]


def wait_for(pred, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return
        time.sleep(0.05)
    raise SystemExit(f"timed out waiting for {what}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "stillglass"))
    ap.add_argument("--scrolls", type=int, default=2000)
    ap.add_argument("--rounds", type=int, default=20)
    ap.add_argument("--poll-ms", type=int, default=20)
    ap.add_argument("--replace", action="store_true")
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="sg-watch-bench-")
    try:
        shutil.copytree(corpus_dir(args.scrolls), os.path.join(work, "lore-scrolls"))
        for sub in ("prompts", "web"):
            shutil.copytree(os.path.join(ROOT, "app", sub), os.path.join(work, sub))
        port = free_port()
        env = dict(os.environ, APP_ROOT=work, HOST="127.0.0.1", PORT=str(port), STILLGLASS_LLM_ENABLED="0",
                   WATCH_SCROLLS="1")
        log = open(os.path.join(work, "out.log"), "w")
        svc = subprocess.Popen([args.bin], cwd=work, env=env, stdout=log, stderr=subprocess.STDOUT)
        base = f"http://127.0.0.1:{port}"
        out = lambda: open(os.path.join(work, "out.log")).read()
        try:
            wait_for(lambda: '"evt": "index.startup.' in out(), 600, "the start-up index")
            if '"evt": "watch.start"' not in out():
                raise SystemExit("the watch did not start:\n" + out())
            folder = os.path.join(work, "lore-scrolls", "bench-new")
            os.makedirs(folder, exist_ok=True)
            times = []
            for i in range(args.rounds):
                word = f"zqvx{i:03d}wren"
                name = f"RIVO_L9{i:04d}.md" if not args.replace else "RIVO_L90000.md"
                tmp = os.path.join(work, f".{name}.tmp")
                with open(tmp, "w") as f:
                    f.write(f"# The {word}\n\nThe {word} rests under the old bridge.\n")
                target = os.path.join(folder, name)
                os.rename(tmp, target)
                began = time.monotonic()
                while not any(p.endswith("/bench-new/" + name) for p in ask(base, word)):
                    if time.monotonic() - began > 30:
                        raise SystemExit(f"round {i}: not answered after 30 s")
                    time.sleep(args.poll_ms / 1000)
                times.append(time.monotonic() - began)
                print(f"round {i:2d}: {times[-1] * 1000:7.1f} ms", flush=True)
            times.sort()
            loads = out().count('"evt": "watch.load"')
            print(f"== rename -> first answer over {args.scrolls} scrolls, {args.rounds} rounds: "
                  f"median {statistics.median(times) * 1000:.0f} ms, "
                  f"p90 {times[int(len(times) * 0.9) - 1] * 1000:.0f} ms, worst {times[-1] * 1000:.0f} ms; "
                  f"{loads} watch loads")
            print(f"== load average: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
        finally:
            svc.terminate()
            svc.wait(timeout=30)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
