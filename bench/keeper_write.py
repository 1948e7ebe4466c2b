#!/usr/bin/env python3
"""Time from a PUT /scrolls/{name} to the first ask that answers from the scroll it wrote.

Starts the service (OPERATOR_TOKEN set, the watch off, so only the PUT's own indexing can make
the scroll answerable) on a loopback port over a copy of a generated corpus (bench/gen_corpus,
--scrolls N, default 2000), waits for the start-up index, then, ROUNDS times: PUTs a scroll
holding a word of its own (a new one, or with --replace the same scroll again with If-Match),
and from the PUT's answer asks the word alone until the answer cites it. Prints per round the
PUT's own time and the time from its answer to the first citing answer (one ask when the
scroll is answerable at once), their medians, p90 and worst, and the load average.

usage: bench/keeper_write.py [--bin build/stillglass] [--scrolls 2000] [--rounds 20] [--replace]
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

TOKEN = "bench-keeper-token"


def ask(base, word):
    req = urllib.request.Request(base + "/ask", data=json.dumps({"user": "bench", "question": word}).encode(),
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        return [p.split(" \u00b7 ")[0] for p in json.load(r)["meta"]["provenance"]]


def put(base, name, text, etag=None):
    headers = {"Content-Type": "text/markdown", "Authorization": "Bearer " + TOKEN}
    if etag:
        headers["If-Match"] = etag
    req = urllib.request.Request(base + "/scrolls/" + name, data=text.encode(), method="PUT", headers=headers)
    with urllib.request.urlopen(req, timeout=30) as r:
        return r.headers["ETag"]


def summary(label, times):
    times = sorted(times)
    return (f"{label}: median {statistics.median(times) * 1000:.1f} ms, "
            f"p90 {times[max(int(len(times) * 0.9) - 1, 0)] * 1000:.1f} ms, worst {times[-1] * 1000:.1f} ms")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "stillglass"))
    ap.add_argument("--scrolls", type=int, default=2000)
    ap.add_argument("--rounds", type=int, default=20)
    ap.add_argument("--replace", action="store_true")
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="sg-keeper-bench-")
    try:
        shutil.copytree(corpus_dir(args.scrolls), os.path.join(work, "lore-scrolls"))
        for sub in ("prompts", "web"):
            shutil.copytree(os.path.join(ROOT, "app", sub), os.path.join(work, sub))
        port = free_port()
        env = dict(os.environ, APP_ROOT=work, HOST="127.0.0.1", PORT=str(port), STILLGLASS_LLM_ENABLED="0",
                   OPERATOR_TOKEN=TOKEN, WATCH_SCROLLS="0")
        log = open(os.path.join(work, "out.log"), "w")
        svc = subprocess.Popen([args.bin], cwd=work, env=env, stdout=log, stderr=subprocess.STDOUT)
        base = f"http://127.0.0.1:{port}"
        out = lambda: open(os.path.join(work, "out.log")).read()
        try:
            deadline = time.monotonic() + 600
            while '"evt": "index.startup.' not in out():
                if time.monotonic() > deadline:
                    raise SystemExit("timed out waiting for the start-up index")
                time.sleep(0.05)
            put_times, answer_times, asks = [], [], 0
            etag = None
            for i in range(args.rounds):
                word = f"zqvx{i:03d}kite"
                name = "RIVO_L90000" if args.replace else f"RIVO_L9{i:04d}"
                began = time.monotonic()
                etag = put(base, name, f"# The {word}\n\nThe {word} rests under the old bridge.\n",
                           etag if args.replace else None)
                answered = time.monotonic()
                while True:
                    asks += 1
                    if any(p.endswith("/" + name + ".md") for p in ask(base, word)):
                        break
                    if time.monotonic() - answered > 30:
                        raise SystemExit(f"round {i}: not answered after 30 s")
                put_times.append(answered - began)
                answer_times.append(time.monotonic() - answered)
                print(f"round {i:2d}: PUT {put_times[-1] * 1000:6.1f} ms, "
                      f"then answered in {answer_times[-1] * 1000:6.1f} ms", flush=True)
            print(f"== over {args.scrolls} scrolls, {args.rounds} rounds ({asks} asks in all):")
            print("== " + summary("PUT", put_times))
            print("== " + summary("PUT answer -> first citing answer", answer_times))
            print(f"== load average: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
        finally:
            svc.terminate()
            svc.wait(timeout=30)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
