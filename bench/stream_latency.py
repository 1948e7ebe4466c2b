#!/usr/bin/env python3
"""Streamed answers against whole ones, on the bundled scrolls with a fake model on loopback.

  python3 bench/stream_latency.py [--bin build/stillglass] [--asks 60] [--rounds 3]
                                  [--pieces 200] [--gap-ms 1] [--callers 1]

The fake model streams its answer as --pieces chat events, one per --gap-ms (a negative gap:
all of them in one write), and notes when it sent each request's first piece. For every round it runs the same asks (distinct questions) once
through POST /ask/stream and once through POST /ask, alternating which goes first, and reports:
  - the time from the model's first piece to the client's first delta event (both clocks are
    the machine's monotonic clock), median and p99;
  - the service's CPU time per ask (from /proc) for each route.
"""
import argparse
import http.server
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from benchlib import ROOT, cpu_seconds, free_port

WORDS = ["lantern", "pond", "vow", "leaf", "keeper", "ember", "stillness", "shallow bay", "first season",
         "carrier", "village", "night", "glass", "reed", "tide", "rune"]


def questions(n):
    out = []
    for i in range(n):
        a, b = WORDS[i % len(WORDS)], WORDS[(i * 7 + 3) % len(WORDS)]
        out.append(f"What do the scrolls say of the {a} and the {b}, question {i}?")
    return out


class Model(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    pieces = 200
    gap = 0.001
    first_sent = {}  # question -> monotonic time of the first piece
    lock = threading.Lock()

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        question = body["messages"][-1]["content"] if "messages" in body else body.get("prompt", "")
        words = [f"piece{i} " for i in range(self.pieces)]
        text = "The keepers answer: " + "".join(words) + "\n\n**Guiding Question:** What does the pond keep?"
        if not body.get("stream"):
            data = json.dumps({"choices": [{"message": {"content": text}}]}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.end_headers()
        chunks = ["The keepers answer: "] + words + ["\n\n**Guiding Question:** What does the pond keep?"]
        if self.gap < 0:  # the whole answer's events in one write, as a model that has it ready
            with Model.lock:
                Model.first_sent[question] = time.monotonic()
            events = "".join("data: " + json.dumps({"choices": [{"delta": {"content": p}}]}) + "\n\n" for p in chunks)
            self.wfile.write((events + "data: [DONE]\n\n").encode())
            return
        for i, piece in enumerate(chunks):
            event = json.dumps({"choices": [{"delta": {"content": piece}}]})
            if i == 0:
                with Model.lock:
                    Model.first_sent[question] = time.monotonic()
            self.wfile.write(f"data: {event}\n\n".encode())
            self.wfile.flush()
            time.sleep(self.gap)
        self.wfile.write(b"data: [DONE]\n\n")


def post(port, path, body):
    """Sends the request; returns the socket for reading."""
    data = json.dumps(body).encode()
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
              f"Content-Length: {len(data)}\r\nConnection: close\r\n\r\n".encode() + data)
    return s


def ask_stream(port, question):
    """Returns the monotonic time of the first delta event's arrival."""
    s = post(port, "/ask/stream", {"question": question})
    got, first = b"", None
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
        if first is None and b"event: delta" in got:
            first = time.monotonic()
    s.close()
    if b"event: done" not in got:
        raise RuntimeError("stream ended without done: " + got[-300:].decode(errors="replace"))
    return first


def ask_plain(port, question):
    s = post(port, "/ask", {"question": question})
    got = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
    s.close()
    if not got.startswith(b"HTTP/1.1 200"):
        raise RuntimeError(got[:300].decode(errors="replace"))


def run_many(fn, port, qs, callers):
    results = [None] * len(qs)
    def worker(k):
        for i in range(k, len(qs), callers):
            results[i] = fn(port, qs[i])
    threads = [threading.Thread(target=worker, args=(k,)) for k in range(callers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "stillglass"))
    ap.add_argument("--asks", type=int, default=60)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--pieces", type=int, default=200)
    ap.add_argument("--gap-ms", type=float, default=1.0)
    ap.add_argument("--callers", type=int, default=1)
    args = ap.parse_args()

    Model.pieces, Model.gap = args.pieces, args.gap_ms / 1000
    model = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Model)
    threading.Thread(target=model.serve_forever, daemon=True).start()

    root = tempfile.mkdtemp(prefix="sg-stream-bench-")
    shutil.copytree(os.path.join(ROOT, "app"), root, dirs_exist_ok=True,
                    ignore=shutil.ignore_patterns("*.db", "*.db-*", ".env"))
    port = free_port()
    env = dict(os.environ, APP_ROOT=root, HOST="127.0.0.1", PORT=str(port), STILLGLASS_LLM_ENABLED="1",
               LLM_BASE_URL=f"http://127.0.0.1:{model.server_address[1]}/v1", LLM_MODEL="m", LLM_API_KEY="k",
               LLM_FALLBACK_MODE="loose")
    wrap = os.environ.get("SG_BENCH_WRAP", "").split()  # e.g. "perf record -g -o /tmp/p.data --"
    svc = subprocess.Popen(wrap + [args.bin], cwd=root, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(600):
            try:
                socket.create_connection(("127.0.0.1", port)).close()
                break
            except OSError:
                time.sleep(0.05)
        time.sleep(1.0)  # the start-up load of the scrolls
        ask_plain(port, "warm up the caches")
        ask_stream(port, "warm up the stream")

        latencies, cpu = [], {"stream": [], "plain": []}
        for r in range(args.rounds):
            qs = questions(args.asks * (r + 1))[args.asks * r:]
            order = [("stream", "s"), ("plain", "p")] if r % 2 == 0 else [("plain", "p"), ("stream", "s")]
            for name, tag in order:
                tagged = [f"{q} ({tag})" for q in qs]
                before = cpu_seconds(svc.pid)
                if name == "stream":
                    firsts = run_many(ask_stream, port, tagged, args.callers)
                    for q, t in zip(tagged, firsts):
                        latencies.append((t - Model.first_sent[q]) * 1000)
                else:
                    run_many(ask_plain, port, tagged, args.callers)
                cpu[name].append((cpu_seconds(svc.pid) - before) / len(qs) * 1000)
        latencies.sort()
        p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))]
        print(f"asks per route per round: {args.asks}, rounds: {args.rounds}, callers: {args.callers}, "
              f"pieces: {args.pieces} every {args.gap_ms} ms")
        print(f"model's first piece -> client's first delta: median {statistics.median(latencies):.2f} ms, "
              f"p99 {p99:.2f} ms")
        for name in ("stream", "plain"):
            print(f"service CPU per ask, {name:6}: " + ", ".join(f"{c:.2f}" for c in cpu[name]) +
                  f" ms (median {statistics.median(cpu[name]):.2f})")
        ratio = statistics.median(cpu["stream"]) / statistics.median(cpu["plain"])
        print(f"stream / plain CPU: {ratio:.3f}")
    finally:
        svc.terminate()
        svc.wait()
        model.shutdown()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
