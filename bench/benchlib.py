"""What the Python benchmarks share: the checkout, free ports, the generated corpus, CPU time."""
import os
import shutil
import socket
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def corpus_dir(n):
    """The folder of n generated scrolls (bench/gen_corpus, seed fixed), made once per machine."""
    d = f"/tmp/sg-bench-corpus-{n}/lore-scrolls"
    if not os.path.exists(os.path.join(d, ".complete")):
        shutil.rmtree(d, ignore_errors=True)
        subprocess.run([sys.executable, os.path.join(ROOT, "bench", "gen_corpus"), str(n), d],
                       check=True, stdout=subprocess.DEVNULL)
        open(os.path.join(d, ".complete"), "w").close()
    return d


def cpu_seconds(pid):
    """User and system CPU time of a process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
