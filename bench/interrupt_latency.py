"""How quickly a long call gives way: Ctrl-C per call kind, a forced close and a graceful close behind a long read.

Run: python bench/interrupt_latency.py [rounds] [scale]. Prints, per case, the median and worst latency over the
rounds, and how long one uninterrupted call of the kind takes (so that a latency can be read against it).
SIGINT is measured in a child process: the parent sends it a random moment into the call, and the child
stamps the moment KeyboardInterrupt reaches it, on the shared monotonic clock. Reads repeat their call until
interrupted, so the signal lands inside one. Writes, commits and opens are run once per round, with the
signal sent a fixed time after the call began; a write whose commit had begun finishes before the
KeyboardInterrupt, which the figure includes. For an index build the figure is the time from SIGINT until
close() returned, since the build runs on the engine's own thread and the close has to stop it.

scale (default 1.0) multiplies the data sizes: 400,000 labelled nodes and as many edges, 60,000 vector nodes.
The closes are measured in one process with the read on another thread. The graceful close waits for the
read by design: its figure is the read's remaining run time.
"""

import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from velvaroot import VelvaRoot, VelvaRootError

DIMENSION = 16

CHILD = r"""
import os, random, sys, time
from velvaroot import VelvaRoot
path, kind, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
BIG = 2**62
db = VelvaRoot.open(path, dense_vector_dimension=16) if kind != "open" else None
rng = random.Random(7)
calls = {
    "pagerank": lambda: db.personalized_pagerank([db.get_node_by_key("R", "r0").id], max_iterations=2**31,
                                                 epsilon=0.0),
    "gql_count": lambda: db.execute_gql("MATCH (n:L) RETURN count(*) AS n", allow_full_scan=True,
                                        max_intermediate_bindings=BIG, max_frontier=BIG, max_pipeline_rows=BIG,
                                        max_rows=BIG),
    "count_nodes_by_labels": lambda: db.count_nodes_by_labels(["L", "M"]),
    "nodes_by_labels": lambda: db.nodes_by_labels(["L"]),
    "edges_by_label": lambda: db.edges_by_label("E"),
    "edge_query": lambda: db.query_edge_ids({"label": "E", "filter": {"property": "w", "gt": -1},
                                             "allow_full_scan": True}),
    "hnsw_search": lambda: db.vector_search("dense", size, dense_query=[rng.random() for _ in range(16)]),
    "sparse_search": lambda: db.vector_search("sparse", size, sparse_query=[(d, 1.0) for d in range(8)]),
}
if kind == "batch_write":
    batch = [{"labels": ["W"], "key": f"w{j}", "props": {"x": j}} for j in range(size)]
    print("ready", time.monotonic(), flush=True)
    try:
        db.batch_upsert_nodes(batch)
        print("finished", time.monotonic(), flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
elif kind == "txn_commit":
    txn = db.begin_write_txn()
    for j in range(size):
        txn.upsert_node(["T"], f"t{j}", props={"x": j})
    print("ready", time.monotonic(), flush=True)
    try:
        txn.commit()
        print("finished", time.monotonic(), flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
elif kind == "open":
    print("ready", time.monotonic(), flush=True)
    try:
        db = VelvaRoot.open(path, dense_vector_dimension=16)
        print("finished", time.monotonic(), flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
elif kind == "index_build":
    db.ensure_node_property_index("L", {"kind": "range", "fields": [{"source": "property", "key": "x"}]})
    print("ready", time.monotonic(), flush=True)
    try:
        while True:
            time.sleep(0.001)
    except KeyboardInterrupt:
        db.close()
        print("interrupted", time.monotonic(), flush=True)
else:
    print("ready", time.monotonic(), flush=True)
    try:
        while True:
            calls[kind]()
        print("finished", time.monotonic(), flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
if db is not None:
    db.close()
"""

READS = ["pagerank", "gql_count", "count_nodes_by_labels", "nodes_by_labels", "edges_by_label", "edge_query",
         "hnsw_search", "sparse_search"]


def build(path, scale):
    n = int(400_000 * scale)
    vectors = int(60_000 * scale)
    rng = random.Random(3)
    db = VelvaRoot.open(path, dense_vector_dimension=DIMENSION)
    ring = [db.upsert_node(["R"], f"r{i}") for i in range(300)]
    for i in range(300):
        db.upsert_edge(ring[i], ring[(i + 1) % 300], "RE")
        db.upsert_edge(ring[i], ring[(i * 7 + 3) % 300], "RF")
    ids = []
    for start in range(0, n, 50_000):
        ids += db.batch_upsert_nodes([{"labels": ["L"], "key": f"l{j}", "props": {"x": j}}
                                      for j in range(start, min(n, start + 50_000))])
    for start in range(0, n, 50_000):
        db.batch_upsert_edges([{"from_id": ids[j], "to_id": ids[(j * 13 + 1) % n], "label": "E", "props": {"w": j}}
                               for j in range(start, min(n, start + 50_000))])
    for start in range(0, vectors, 10_000):
        db.batch_upsert_nodes([{"labels": ["V"], "key": f"v{j}",
                                "dense_vector": [rng.random() for _ in range(DIMENSION)],
                                "sparse_vector": [(d, rng.random()) for d in sorted(rng.sample(range(64), 8))]}
                               for j in range(start, min(vectors, start + 10_000))])
    db.flush()
    db.close()
    return vectors


def make_replay_log(path, scale):
    # Written and then abandoned without a close, so that the next open replays the whole log.
    script = (
        "import os, sys\nfrom velvaroot import VelvaRoot\n"
        "db = VelvaRoot.open(sys.argv[1], dense_vector_dimension=16)\n"
        f"for s in range(0, {int(400_000 * scale)}, 50_000):\n"
        "    db.batch_upsert_nodes([{'labels': ['O'], 'key': f'o{j}', 'props': {'x': j}} for j in range(s, s + 50_000)])\n"
        "db.sync()\nos._exit(0)\n"
    )
    subprocess.run([sys.executable, "-c", script, path], check=True)


def time_one_call(path, kind, size):
    child = subprocess.Popen([sys.executable, "-c", CHILD.replace("while True:\n            calls[kind]()",
                                                                   "calls[kind]()"), path, kind, str(size)],
                             stdout=subprocess.PIPE, text=True)
    out, _ = child.communicate(timeout=600)
    lines = dict(line.split(" ", 1) for line in out.splitlines() if " " in line)
    if "finished" not in lines:
        return None
    return float(lines["finished"]) - float(lines["ready"])


def sigint_latency(path, kind, size, delay):
    child = subprocess.Popen([sys.executable, "-c", CHILD, path, kind, str(size)], stdout=subprocess.PIPE, text=True)
    child.stdout.readline()
    time.sleep(delay)
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    out, _ = child.communicate(timeout=600)
    lines = dict(line.split(" ", 1) for line in out.splitlines())
    if "interrupted" not in lines:
        return None  # the call ended before the signal
    return float(lines["interrupted"]) - sent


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


def report(name, figures, single=None):
    kept = [f for f in figures if f is not None]
    alone = f"; one call alone {single * 1000:.0f} ms" if single is not None else ""
    if not kept:
        print(f"{name}: every call ended before the signal{alone}", flush=True)
        return
    missed = len(figures) - len(kept)
    note = f" ({missed} rounds ended before the signal)" if missed else ""
    print(f"{name}: median {statistics.median(kept) * 1000:.1f} ms, worst {max(kept) * 1000:.1f} ms"
          f" over {len(kept)} rounds{note}{alone}", flush=True)


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    scale = float(sys.argv[2]) if len(sys.argv) > 2 else 1.0
    rng = random.Random(11)
    with tempfile.TemporaryDirectory() as folder:
        data = os.path.join(folder, "data")
        vectors = build(data, scale)
        for kind in READS:
            size = vectors
            # PageRank with epsilon 0 never ends on its own.
            single = None if kind == "pagerank" else time_one_call(data, kind, size)
            delays = [0.3 + rng.random() * max(0.05, min(single or 0.5, 2.0)) for _ in range(rounds)]
            report(f"SIGINT during {kind}", [sigint_latency(data, kind, size, d) for d in delays], single)
        report("SIGINT during an index build (until close() returns)",
               [sigint_latency(data, "index_build", 0, 0.05) for _ in range(1)])
        for kind, size in [("batch_write", int(300_000 * scale)), ("txn_commit", int(100_000 * scale))]:
            single = time_one_call(data, kind, size)
            report(f"SIGINT during {kind} of {size} nodes",
                   [sigint_latency(data, kind, size, 0.0 if single is None else single * 0.3) for _ in range(rounds)],
                   single)
        figures = []
        replay = os.path.join(folder, "replay")
        make_replay_log(replay, scale)
        pristine = os.path.join(folder, "replay.pristine")
        shutil.copytree(replay, pristine)
        single = time_one_call(replay, "open", 0)
        for _ in range(rounds):
            shutil.rmtree(replay)
            shutil.copytree(pristine, replay)
            figures.append(sigint_latency(replay, "open", 0, 0.1 + rng.random() * 0.2))
        report(f"SIGINT during open (replay of {int(400_000 * scale)} logged nodes)", figures, single)
    cases = {
        "close(force=True) behind an endless PageRank": lambda p: close_latency(p, True, 2**31),
        "close() behind a PageRank of 2,000,000 iterations": lambda p: close_latency(p, False, 2_000_000),
    }
    for name, case in cases.items():
        figures = []
        for _ in range(rounds):
            with tempfile.TemporaryDirectory() as folder:
                figures.append(case(os.path.join(folder, "db")))
        report(name, figures)


if __name__ == "__main__":
    main()
