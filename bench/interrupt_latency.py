"""How quickly a long call gives way: Ctrl-C, a forced close and a graceful close behind a long read.

Run: python bench/interrupt_latency.py [rounds]. Prints, per case, the median and worst latency over the
rounds. SIGINT is measured in a child process (the parent sends it and the child stamps the moment
KeyboardInterrupt reaches it, on the shared monotonic clock); the closes are measured in one process
with the read on another thread. The graceful close waits for the read by design: its figure is the
read's remaining run time, which is what a forced close also cost before running reads answered to it.
"""

import os
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from velvaroot import VelvaRoot, VelvaRootError

CHILD = r"""
import sys, time
from velvaroot import VelvaRoot
db = VelvaRoot.open(sys.argv[1])
ids = [db.upsert_node(["N"], f"n{i}") for i in range(300)]
for i in range(300):
    db.upsert_edge(ids[i], ids[(i + 1) % 300], "E")
print("ready", flush=True)
try:
    db.personalized_pagerank([ids[0]], max_iterations=2**31, epsilon=0.0)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
"""


def sigint_latency(path):
    child = subprocess.Popen([sys.executable, "-c", CHILD, path], stdout=subprocess.PIPE, text=True)
    child.stdout.readline()
    time.sleep(0.3)
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    out, _ = child.communicate(timeout=60)
    return float(out.split()[1]) - sent


def close_latency(path, force, iterations):
    db = VelvaRoot.open(path)
    ids = [db.upsert_node(["N"], f"n{i}") for i in range(300)]
    for i in range(300):
        db.upsert_edge(ids[i], ids[(i + 1) % 300], "E")

    def read():
        try:
            db.personalized_pagerank([ids[0]], max_iterations=iterations, epsilon=0.0)
        except VelvaRootError:
            pass

    reader = threading.Thread(target=read)
    reader.start()
    time.sleep(0.3)
    started = time.monotonic()
    db.close(force=force)
    took = time.monotonic() - started
    reader.join()
    return took


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    cases = {
        "SIGINT during an endless PageRank": lambda p: sigint_latency(p),
        "close(force=True) behind an endless PageRank": lambda p: close_latency(p, True, 2**31),
        "close() behind a PageRank of 2,000,000 iterations": lambda p: close_latency(p, False, 2_000_000),
    }
    for name, case in cases.items():
        figures = []
        for _ in range(rounds):
            with tempfile.TemporaryDirectory() as folder:
                figures.append(case(os.path.join(folder, "db")))
        print(f"{name}: median {statistics.median(figures) * 1000:.1f} ms, worst {max(figures) * 1000:.1f} ms")


if __name__ == "__main__":
    main()
