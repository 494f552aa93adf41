"""Write-path figures for velvaroot next to Python's sqlite3 doing the same work.

Run:  python3 bench/ingest_vs_sqlite.py [--nodes N] [--edges M] [--singles K] [--parts singles,bulk,txn]
                                        [--dir PARENT] [--memtable-flush-threshold BYTES]

Measures, in one run on one machine:
  * single upsert_node: rate and p50/p99 latency, in both log modes
    (sqlite3 reference: one INSERT ... ON CONFLICT per transaction, synchronous=FULL for "immediate",
    synchronous=NORMAL for "group_commit", both in WAL mode);
  * bulk ingest of N nodes and M power-law edges through the binary batch methods in ingest mode, in
    chunks (sqlite3 reference: executemany in one transaction per chunk, synchronous=NORMAL; kuzu and
    duckdb, when installed: COPY from CSV files written beforehand, untimed). Each system loads in a child
    process of its own, which reports its peak resident memory (ru_maxrss); input chunks are generated
    as the load goes (generation untimed), so the peak is the system's, not the input's. velvaroot loads
    twice: with the default memtable limits, and opened with the smaller memtable_flush_threshold that
    --memtable-flush-threshold gives (0: only the defaults), since its peak follows the memtable limits;
  * write transaction commit time against the number of staged upserts.

The sqlite3 schema mirrors the graph: nodes(id, label, key, props) with a unique index on (label, key),
edges(id, src, dst, label, weight, props). A second sqlite3 load ("sqlite3+adjacency") also indexes
edges(src) and edges(dst), as a graph user would to find a node's edges in either direction, which is what
velvaroot's load builds; ratios are printed against both, for the load alone and for load plus finish.
"""

from __future__ import annotations

import argparse
import csv
import json
import math
import os
import resource
import subprocess
import sys
import shutil
import sqlite3
import statistics
import struct
import tempfile
import time
from array import array

import velvaroot

CHUNK = 50_000


def node_buffer(start: int, count: int) -> bytes:
    label = b"Person"
    parts = [b"VRNB", struct.pack("<HI", 2, count)]
    for i in range(start, start + count):
        key = f"k{i}".encode()
        props = json.dumps({"n": i, "name": f"p{i}"}).encode()
        parts.append(struct.pack("<BH", 1, len(label)) + label)
        parts.append(struct.pack("<fH", 1.0, len(key)) + key)
        parts.append(struct.pack("<I", len(props)) + props)
    return b"".join(parts)


def edge_buffer(pairs: list[tuple[int, int]], first: int) -> bytes:
    label = b"FOLLOWS"
    parts = [struct.pack("<I", len(pairs))]
    for i, (src, dst) in enumerate(pairs, first):
        props = json.dumps({"w": i % 7}).encode()
        parts.append(struct.pack("<QQH", src, dst, len(label)) + label)
        parts.append(struct.pack("<fqqI", 1.0, 0, 0, len(props)) + props)
    return b"".join(parts)


def mix(x: int) -> int:
    # splitmix64: a fixed, seedless spread of the edge index.
    x = (x + 0x9E3779B97F4A7C15) & 0xFFFFFFFFFFFFFFFF
    x = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & 0xFFFFFFFFFFFFFFFF
    x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) & 0xFFFFFFFFFFFFFFFF
    return x ^ (x >> 31)


def edge_pairs(nodes: int, start: int, count: int) -> list[tuple[int, int]]:
    # Power-law endpoints (node indexes): rank r is drawn with density about 1/r, so a few nodes hold most
    # edges, as in follower graphs. Deterministic in the edge index.
    log_n = math.log(nodes)
    out = []
    for i in range(start, start + count):
        h = mix(i)
        a = int(math.exp(log_n * ((h & 0xFFFFFFFF) / 4294967296.0)))
        b = int(math.exp(log_n * ((h >> 32) / 4294967296.0)))
        out.append(((a * 2654435761) % nodes, (b * 40503 + 17) % nodes))
    return out


def percentile(samples: list[float], q: float) -> float:
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def report(name: str, count: int, seconds: float, latencies: list[float] | None = None) -> None:
    line = f"{name:<48} {count:>9} ops {seconds:8.2f} s {count / seconds:>12,.0f} ops/s"
    if latencies:
        line += f"   p50 {percentile(latencies, 0.5) * 1e6:8.1f} us   p99 {percentile(latencies, 0.99) * 1e6:8.1f} us"
    print(line, flush=True)


def sqlite_open(path: str, synchronous: str) -> sqlite3.Connection:
    conn = sqlite3.connect(path, isolation_level=None)
    conn.execute("PRAGMA journal_mode=WAL")
    conn.execute(f"PRAGMA synchronous={synchronous}")
    conn.execute("CREATE TABLE nodes (id INTEGER PRIMARY KEY, label TEXT NOT NULL, key TEXT NOT NULL, props TEXT)")
    conn.execute("CREATE UNIQUE INDEX nodes_label_key ON nodes(label, key)")
    conn.execute(
        "CREATE TABLE edges (id INTEGER PRIMARY KEY, src INTEGER, dst INTEGER, label TEXT, weight REAL, props TEXT)"
    )
    return conn


UPSERT_NODE = (
    "INSERT INTO nodes(label, key, props) VALUES (?, ?, ?) "
    "ON CONFLICT(label, key) DO UPDATE SET props = excluded.props RETURNING id"
)


def bench_singles(root: str, singles: int) -> None:
    for mode, synchronous in (("immediate", "FULL"), ("group_commit", "NORMAL")):
        path = os.path.join(root, f"vr-single-{mode}")
        with velvaroot.VelvaRoot.open(path, wal_sync_mode=mode) as db:
            latencies = []
            begin = time.perf_counter()
            for i in range(singles):
                t0 = time.perf_counter()
                db.upsert_node(["Person"], f"k{i}", props={"n": i})
                latencies.append(time.perf_counter() - t0)
            if mode == "group_commit":
                db.sync()
            report(f"velvaroot upsert_node ({mode})", singles, time.perf_counter() - begin, latencies)

        conn = sqlite_open(os.path.join(root, f"sqlite-single-{mode}.db"), synchronous)
        latencies = []
        begin = time.perf_counter()
        for i in range(singles):
            t0 = time.perf_counter()
            conn.execute(UPSERT_NODE, ("Person", f"k{i}", json.dumps({"n": i}))).fetchall()
            latencies.append(time.perf_counter() - t0)
        report(f"sqlite3 upsert ({synchronous})", singles, time.perf_counter() - begin, latencies)
        conn.close()


def peak_rss_mb() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def load_velvaroot(root: str, nodes: int, edges: int, flush_threshold: int = 0) -> dict:
    out = {}
    options = {"memtable_flush_threshold": flush_threshold} if flush_threshold else {}
    with velvaroot.VelvaRoot.open(os.path.join(root, "vr-bulk"), **options) as db:
        db.ingest_mode()
        ids = array("Q")
        seconds = 0.0
        for s in range(0, nodes, CHUNK):
            buffer = node_buffer(s, min(CHUNK, nodes - s))
            t0 = time.perf_counter()
            ids.extend(db.batch_upsert_nodes_binary(buffer))
            seconds += time.perf_counter() - t0
        t0 = time.perf_counter()
        db.sync()
        out["node_seconds"] = seconds + time.perf_counter() - t0
        seconds = 0.0
        for s in range(0, edges, CHUNK):
            pairs = [(ids[a], ids[b]) for a, b in edge_pairs(nodes, s, min(CHUNK, edges - s))]
            buffer = edge_buffer(pairs, s)
            del pairs
            t0 = time.perf_counter()
            db.batch_upsert_edges_binary(buffer)
            seconds += time.perf_counter() - t0
        t0 = time.perf_counter()
        db.sync()
        out["edge_seconds"] = seconds + time.perf_counter() - t0
        out["load_peak_mb"] = peak_rss_mb()
        t0 = time.perf_counter()
        db.end_ingest()
        out["finish_seconds"] = time.perf_counter() - t0
    return out


def load_sqlite(root: str, nodes: int, edges: int, adjacency: bool = False) -> dict:
    out = {}
    conn = sqlite_open(os.path.join(root, "sqlite-bulk.db"), "NORMAL")
    if adjacency:
        conn.execute("CREATE INDEX edges_src ON edges(src)")
        conn.execute("CREATE INDEX edges_dst ON edges(dst)")
    seconds = 0.0
    for s in range(0, nodes, CHUNK):
        rows = [("Person", f"k{i}", json.dumps({"n": i, "name": f"p{i}"})) for i in range(s, min(nodes, s + CHUNK))]
        t0 = time.perf_counter()
        conn.execute("BEGIN")
        conn.executemany("INSERT INTO nodes(label, key, props) VALUES (?, ?, ?)", rows)
        conn.execute("COMMIT")
        seconds += time.perf_counter() - t0
    t0 = time.perf_counter()
    ids = array("Q", (row[0] for row in conn.execute("SELECT id FROM nodes ORDER BY id")))
    out["node_seconds"] = seconds + time.perf_counter() - t0
    seconds = 0.0
    for s in range(0, edges, CHUNK):
        rows = [
            (ids[a], ids[b], "FOLLOWS", 1.0, json.dumps({"w": (s + j) % 7}))
            for j, (a, b) in enumerate(edge_pairs(nodes, s, min(CHUNK, edges - s)))
        ]
        t0 = time.perf_counter()
        conn.execute("BEGIN")
        conn.executemany("INSERT INTO edges(src, dst, label, weight, props) VALUES (?, ?, ?, ?, ?)", rows)
        conn.execute("COMMIT")
        seconds += time.perf_counter() - t0
    out["edge_seconds"] = seconds
    out["load_peak_mb"] = peak_rss_mb()
    # Closing checkpoints what the log still holds into the database file: sqlite3's own finishing step,
    # timed as the others' are.
    t0 = time.perf_counter()
    conn.close()
    out["finish_seconds"] = time.perf_counter() - t0
    return out


def write_csvs(root: str, nodes: int, edges: int) -> tuple[str, str]:
    node_path = os.path.join(root, "nodes.csv")
    edge_path = os.path.join(root, "edges.csv")
    with open(node_path, "w", newline="") as f:
        w = csv.writer(f)
        for i in range(nodes):
            w.writerow((f"k{i}", i, f"p{i}"))
    with open(edge_path, "w", newline="") as f:
        w = csv.writer(f)
        for s in range(0, edges, CHUNK):
            for j, (a, b) in enumerate(edge_pairs(nodes, s, min(CHUNK, edges - s))):
                w.writerow((f"k{a}", f"k{b}", 1.0, (s + j) % 7))
    return node_path, edge_path


def load_kuzu(root: str, nodes: int, edges: int) -> dict:
    import kuzu

    node_path, edge_path = write_csvs(root, nodes, edges)
    out = {}
    db = kuzu.Database(os.path.join(root, "kuzu-bulk"))
    conn = kuzu.Connection(db)
    conn.execute("CREATE NODE TABLE Person(key STRING, n INT64, name STRING, PRIMARY KEY(key))")
    conn.execute("CREATE REL TABLE FOLLOWS(FROM Person TO Person, weight DOUBLE, w INT64)")
    t0 = time.perf_counter()
    conn.execute(f"COPY Person FROM '{node_path}' (HEADER=false)")
    out["node_seconds"] = time.perf_counter() - t0
    t0 = time.perf_counter()
    conn.execute(f"COPY FOLLOWS FROM '{edge_path}' (HEADER=false)")
    out["edge_seconds"] = time.perf_counter() - t0
    out["load_peak_mb"] = peak_rss_mb()
    t0 = time.perf_counter()
    conn.close()
    db.close()
    out["finish_seconds"] = time.perf_counter() - t0
    return out


def load_duckdb(root: str, nodes: int, edges: int) -> dict:
    import duckdb

    node_path, edge_path = write_csvs(root, nodes, edges)
    out = {}
    conn = duckdb.connect(os.path.join(root, "duckdb-bulk.db"))
    conn.execute("CREATE TABLE nodes (key VARCHAR PRIMARY KEY, n BIGINT, name VARCHAR)")
    conn.execute("CREATE TABLE edges (src VARCHAR, dst VARCHAR, weight DOUBLE, w BIGINT)")
    t0 = time.perf_counter()
    conn.execute(f"COPY nodes FROM '{node_path}' (HEADER false)")
    out["node_seconds"] = time.perf_counter() - t0
    t0 = time.perf_counter()
    conn.execute(f"COPY edges FROM '{edge_path}' (HEADER false)")
    out["edge_seconds"] = time.perf_counter() - t0
    out["load_peak_mb"] = peak_rss_mb()
    t0 = time.perf_counter()
    conn.close()
    out["finish_seconds"] = time.perf_counter() - t0
    return out


LOADERS = {
    "velvaroot": load_velvaroot,
    "sqlite3": load_sqlite,
    "sqlite3+adjacency": lambda root, nodes, edges: load_sqlite(root, nodes, edges, adjacency=True),
    "kuzu": load_kuzu,
    "duckdb": load_duckdb,
}


def installed(system: str) -> bool:
    if system in ("velvaroot", "sqlite3", "sqlite3+adjacency"):
        return True
    try:
        __import__(system)
        return True
    except ImportError:
        return False


def bench_bulk(root: str, nodes: int, edges: int, flush_threshold: int) -> None:
    results = {}
    runs = [(system, 0) for system in LOADERS]
    if flush_threshold:
        runs.insert(1, ("velvaroot", flush_threshold))
    for system, threshold in runs:
        if not installed(system):
            print(f"{system}: not installed, skipped", flush=True)
            continue
        name = f"{system} (memtable_flush_threshold={threshold})" if threshold else system
        child_root = os.path.join(root, f"bulk-{system}-{threshold}")
        os.makedirs(child_root)
        done = subprocess.run(
            [sys.executable, os.path.abspath(__file__), "--child", system, "--root", child_root,
             "--nodes", str(nodes), "--edges", str(edges), "--memtable-flush-threshold", str(threshold)],
            check=True, capture_output=True, text=True,
        )
        r = json.loads(done.stdout.strip().splitlines()[-1])
        results[name] = r
        shutil.rmtree(child_root, ignore_errors=True)
        load = r["node_seconds"] + r["edge_seconds"]
        print(f"{name:<10} nodes {r['node_seconds']:7.2f} s  edges {r['edge_seconds']:7.2f} s  "
              f"load {load:7.2f} s ({(nodes + edges) / load:>10,.0f} records/s)  "
              f"finish {r['finish_seconds']:6.2f} s  peak RSS {r['peak_mb']:8.1f} MB "
              f"(at end of load {r['load_peak_mb']:8.1f} MB, idle process {r['idle_mb']:6.1f} MB)", flush=True)
    for peer in ("sqlite3", "sqlite3+adjacency"):
        sq = results.get(peer)
        if not sq:
            continue
        sq_load = sq["node_seconds"] + sq["edge_seconds"]
        for name, vr in results.items():
            if not name.startswith("velvaroot"):
                continue
            vr_load = vr["node_seconds"] + vr["edge_seconds"]
            print(f"bulk ingest: {name}/{peer} speed {sq_load / vr_load:.2f}x (load), "
                  f"{(sq_load + sq['finish_seconds']) / (vr_load + vr['finish_seconds']):.2f}x (load + finish), "
                  f"peak memory {vr['peak_mb'] / sq['peak_mb']:.2f}x", flush=True)


def run_child(system: str, root: str, nodes: int, edges: int, flush_threshold: int) -> None:
    idle = peak_rss_mb()
    if system == "velvaroot":
        r = load_velvaroot(root, nodes, edges, flush_threshold)
    else:
        r = LOADERS[system](root, nodes, edges)
    r["idle_mb"] = idle
    r["peak_mb"] = peak_rss_mb()
    print(json.dumps(r), flush=True)


def bench_txn(root: str) -> None:
    path = os.path.join(root, "vr-txn")
    with velvaroot.VelvaRoot.open(path) as db:
        for staged in (1, 10, 100, 1_000, 10_000):
            samples = []
            for round_ in range(5 if staged <= 1_000 else 2):
                txn = db.begin_write_txn()
                for i in range(staged):
                    txn.upsert_node(["Person"], f"t{staged}-{round_}-{i}", props={"n": i})
                t0 = time.perf_counter()
                txn.commit()
                samples.append(time.perf_counter() - t0)
            median = statistics.median(samples)
            print(f"velvaroot txn commit, {staged:>6} staged upserts: {median * 1e3:9.3f} ms "
                  f"({staged / median:,.0f} upserts/s)", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--edges", type=int, default=2_000_000)
    parser.add_argument("--singles", type=int, default=5_000)
    parser.add_argument(
        "--parts", default="singles,bulk,txn", help="comma-separated parts to run (singles, bulk, txn)"
    )
    parser.add_argument(
        "--dir",
        default=None,
        help="parent directory of the databases; one on tmpfs (/dev/shm) shows the fixed cost of a write "
        "without the cost of the file syncs",
    )
    parser.add_argument(
        "--memtable-flush-threshold",
        type=int,
        default=16 << 20,
        help="bytes: a second velvaroot bulk load opened with this memtable_flush_threshold (0: none)",
    )
    parser.add_argument("--child", choices=tuple(LOADERS), help=argparse.SUPPRESS)
    parser.add_argument("--root", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        run_child(args.child, args.root, args.nodes, args.edges, args.memtable_flush_threshold)
        return
    parts = {part.strip() for part in args.parts.split(",") if part.strip()}
    unknown = parts - {"singles", "bulk", "txn"}
    if unknown:
        parser.error(f"unknown parts: {', '.join(sorted(unknown))}")
    root = tempfile.mkdtemp(prefix="velvaroot-bench-", dir=args.dir)
    try:
        if "singles" in parts:
            bench_singles(root, args.singles)
        if "bulk" in parts:
            bench_bulk(root, args.nodes, args.edges, args.memtable_flush_threshold)
        if "txn" in parts:
            bench_txn(root)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
