#!/usr/bin/env python3
"""Crash recovery of the real binary: SIGKILL in the middle of a cold load of a few thousand
scrolls and in the middle of an ask load, then a restart on the same files. The databases must
pass integrity_check, the next load must complete with every scroll once, and no ledger or
journal row may be half-written.

usage: crash_recovery.py STILLGLASS_BINARY     (run by ctest as crash_recovery)
"""
import http.client
import json
import os
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BIN = None
SCROLLS = 3000
WORDS = ["lantern", "pond", "ripple", "vow", "ledger", "reed", "shore", "leaf"]


def write_scrolls(root, n):
    folder = os.path.join(root, "lore-scrolls")
    os.makedirs(folder, exist_ok=True)
    for i in range(n):
        body = f"# Scroll {i}\n\n" + " ".join(
            f"The {WORDS[(i + k) % 8]} of Rivoland keeps the {WORDS[(i * 3 + k) % 8]} "
            f"beside the {WORDS[(i * 7 + k) % 8]}." for k in range(12))
        with open(os.path.join(folder, f"RIVO_L{10000 + i}.md"), "w") as f:
            f.write(body + "\n")


def poll(done, limit=120.0):
    deadline = time.time() + limit
    while time.time() < deadline:
        if done():
            return True
        time.sleep(0.005)
    return False


def scalar(path, sql):
    try:
        db = sqlite3.connect(path, timeout=5)
        try:
            return db.execute(sql).fetchone()[0]
        finally:
            db.close()
    except sqlite3.Error:
        return -1  # not created yet


class Service:
    starts = 0  # each start writes a log of its own

    def __init__(self, root, **env):
        # PORT=0: the service binds the port the kernel hands it and reports it. A port found
        # free beforehand could be taken by a parallel test before the service binds it.
        full = dict(os.environ, APP_ROOT=root, HOST="127.0.0.1", PORT="0", STILLGLASS_LLM_ENABLED="0")
        full.update(env)
        Service.starts += 1
        self.port = None
        self.log_path = os.path.join(root, f"out-{Service.starts}.log")
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([BIN], cwd=root, env=full, stdout=self.log, stderr=subprocess.STDOUT)
        if not poll(lambda: self.proc.poll() is not None or self.health(), 60):
            raise RuntimeError("the service did not answer /health")
        if self.proc.poll() is not None:
            raise RuntimeError("the service exited during start: " + self.output())

    def listening_port(self):
        """The port of the "server.listening" event, or None before it is written."""
        for line in self.output().splitlines():
            try:
                event = json.loads(line)
            except ValueError:
                continue
            if isinstance(event, dict) and event.get("evt") == "server.listening":
                return event.get("port")
        return None

    def health(self):
        if self.port is None:
            self.port = self.listening_port()
            if self.port is None:
                return False
        try:
            return self.request("GET", "/health", timeout=1)[0] == 200
        except OSError:
            return False

    def request(self, method, path, body=None, timeout=60):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            data = json.dumps(body).encode() if body is not None else None
            conn.request(method, path, body=data, headers={"Content-Type": "application/json"} if data else {})
            r = conn.getresponse()
            return r.status, r.read()
        finally:
            conn.close()

    def output(self):
        self.log.flush()
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        self.log.close()

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(timeout=30)
        self.log.close()
        return code


class CrashRecovery(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="sg-crash-")
        self.root = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def assert_databases_intact(self):
        names = [n for n in os.listdir(self.root) if n.endswith(".db")]
        self.assertTrue(names)
        for name in names:
            self.assertEqual(scalar(os.path.join(self.root, name), "PRAGMA integrity_check"), "ok", name)

    def test_kill_during_cold_load_then_restart_completes_without_duplicates(self):
        write_scrolls(self.root, SCROLLS)
        fts = os.path.join(self.root, "stillglass-v4-fts.db")
        docs = lambda: scalar(fts, "SELECT COUNT(*) FROM docs")

        svc = Service(self.root)
        self.assertTrue(poll(lambda: docs() > 0), "the load never wrote a scroll")
        svc.kill()
        at_kill = docs()
        self.assertLess(at_kill, SCROLLS, "the load finished before the kill; nothing was interrupted")
        self.assert_databases_intact()

        svc = Service(self.root)
        self.assertTrue(poll(lambda: "[INDEX][SUMMARY]" in svc.output(), 300), "the restarted load did not finish")
        self.assertEqual(svc.stop(), 0)
        for sql in ("SELECT COUNT(*) FROM docs", "SELECT COUNT(DISTINCT id) FROM docs",
                    "SELECT COUNT(*) FROM docs_fts", "SELECT COUNT(DISTINCT id) FROM docs_fts"):
            self.assertEqual(scalar(fts, sql), SCROLLS, sql)
        db = sqlite3.connect(fts)
        db.execute("INSERT INTO docs_fts(docs_fts) VALUES('integrity-check')")
        db.close()
        self.assert_databases_intact()

    def test_kill_during_ask_load_leaves_only_whole_rows(self):
        write_scrolls(self.root, 40)
        main_db = os.path.join(self.root, "stillglass-v4.db")
        runs = lambda: scalar(main_db, "SELECT COUNT(*) FROM runs")

        svc = Service(self.root)
        self.assertTrue(poll(lambda: "[INDEX][SUMMARY]" in svc.output(), 60))
        stop = threading.Event()

        def asker(t):
            i = 0
            while not stop.is_set():
                try:
                    svc.request("POST", "/ask", {"user": f"crash-{t}", "question": f"What does the lantern keep? {i}"})
                except OSError:
                    pass  # the kill cuts requests in flight
                i += 1

        askers = [threading.Thread(target=asker, args=(t,)) for t in range(8)]
        for a in askers:
            a.start()
        started = poll(lambda: runs() >= 10)
        svc.kill()
        stop.set()
        for a in askers:
            a.join()
        self.assertTrue(started, "no ask was recorded")
        self.assert_databases_intact()

        db = sqlite3.connect(main_db)
        for table, cols in (("runs", "final_json, ctx_json"), ("learnings", "tags_json, memo_json")):
            for row in db.execute(f"SELECT id, {cols} FROM {table}"):
                for text in row[1:]:
                    json.loads(text)  # a half-written row would not read back
        db.close()

        before = runs()
        svc = Service(self.root, DISABLE_STARTUP_INDEX="1")
        status, body = svc.request("POST", "/ask", {"user": "after", "question": "What does the lantern keep?"})
        self.assertEqual(status, 200, body)
        self.assertEqual(runs(), before + 1)
        self.assertEqual(svc.stop(), 0)
        self.assert_databases_intact()


if __name__ == "__main__":
    BIN = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
