#!/usr/bin/env python3
"""A cold index against its floor, measured alternately.

Each round starts the service on an empty index over a generated corpus and waits for its
start-up load to end, then runs `ask_floor --cold` (every scroll's document and full-text row,
one commit each, nothing else) over the same folder. Prints per round the load's own duration
(from its summary line), the time from start to the end of the start-up work (the load plus the
merge of the full-text segments), the floor, and the load over the floor; then the median ratio.

usage: bench/cold_index.py [--bin build-bench/stillglass] [--floor build-bench/ask_floor]
       [--scrolls 20000] [--rounds 3]
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from benchlib import ROOT, corpus_dir, free_port

READY = '"evt": "index.startup'
SUMMARY = re.compile(r"\[INDEX\]\[SUMMARY\] .* added=(\d+) .* duration=([0-9.]+)s")


def service_load(binary, corpus):
    """(documents added, load seconds, seconds until the start-up work ended)."""
    tmp = tempfile.mkdtemp(prefix="sg-cold-")
    try:
        for d in ("prompts", "web"):
            shutil.copytree(os.path.join(ROOT, "app", d), os.path.join(tmp, d))
        os.symlink(corpus, os.path.join(tmp, "lore-scrolls"))
        env = dict(os.environ, APP_ROOT=tmp, HOST="127.0.0.1", PORT=str(free_port()),
                   STILLGLASS_LLM_ENABLED="0")
        log_path = os.path.join(tmp, "out.log")
        with open(log_path, "w") as log:
            t0 = time.monotonic()
            proc = subprocess.Popen([binary], cwd=tmp, env=env, stdout=log, stderr=subprocess.STDOUT)
            try:
                while proc.poll() is None:
                    with open(log_path, encoding="utf-8", errors="replace") as f:
                        text = f.read()
                    if READY in text:
                        break
                    time.sleep(0.05)
                else:
                    raise SystemExit("the service stopped; its log is " + log_path)
                total = time.monotonic() - t0
            finally:
                proc.terminate()
                proc.wait(timeout=60)
        m = SUMMARY.search(text)
        if not m:
            raise SystemExit("no load summary in the service's log")
        return int(m.group(1)), float(m.group(2)), total
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def floor_load(floor_bin, corpus):
    tmp = tempfile.mkdtemp(prefix="sg-cold-floor-")
    try:
        out = subprocess.run([floor_bin, "--cold", corpus, os.path.join(tmp, "floor.db")],
                             check=True, capture_output=True, text=True).stdout
        return float(out.rsplit(":", 1)[1].split()[0])
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", default=os.path.join(ROOT, "build-bench", "stillglass"))
    ap.add_argument("--floor", default=os.path.join(ROOT, "build-bench", "ask_floor"))
    ap.add_argument("--scrolls", type=int, default=20000)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    corpus = corpus_dir(args.scrolls)
    print(f"{args.scrolls} scrolls; seconds")
    print(f"{'round':>5} {'load':>7} {'start-up':>8} {'floor':>7} {'load/floor':>10}")
    ratios = []
    for rnd in range(1, args.rounds + 1):
        added, load, total = service_load(os.path.abspath(args.bin), corpus)
        if added != args.scrolls:
            sys.exit(f"the load added {added} scrolls, not {args.scrolls}")
        floor = floor_load(os.path.abspath(args.floor), corpus)
        ratios.append(load / floor)
        print(f"{rnd:>5} {load:>7.2f} {total:>8.2f} {floor:>7.2f} {load / floor:>10.2f}", flush=True)
    print(f"median load/floor: {statistics.median(ratios):.2f}")


if __name__ == "__main__":
    main()
