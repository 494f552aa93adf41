"""Write-path figures for velvaroot next to Python's sqlite3 doing the same work.

Run:  python3 bench/ingest_vs_sqlite.py [--nodes N] [--edges M] [--singles K] [--parts singles,bulk,txn]
                                        [--dir PARENT]

Measures, in one run on one machine:
  * single upsert_node: rate and p50/p99 latency, in both log modes
    (sqlite3 reference: one INSERT ... ON CONFLICT per transaction, synchronous=FULL for "immediate",
    synchronous=NORMAL for "group_commit", both in WAL mode);
  * bulk ingest of N nodes and M edges through the binary batch methods, in chunks
    (sqlite3 reference: executemany in one transaction per chunk, synchronous=NORMAL);
  * write transaction commit time against the number of staged upserts.

The sqlite3 schema mirrors the graph: nodes(id, label, key, props) with a unique index on (label, key),
edges(id, src, dst, label, weight, props).
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import sqlite3
import statistics
import struct
import tempfile
import time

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


def edge_buffer(pairs: list[tuple[int, int]]) -> bytes:
    label = b"KNOWS"
    parts = [struct.pack("<I", len(pairs))]
    for i, (src, dst) in enumerate(pairs):
        props = json.dumps({"w": i % 7}).encode()
        parts.append(struct.pack("<QQH", src, dst, len(label)) + label)
        parts.append(struct.pack("<fqqI", 1.0, 0, 0, len(props)) + props)
    return b"".join(parts)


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


def edge_pairs(nodes: int, edges: int) -> list[tuple[int, int]]:
    # A deterministic spread: each edge joins i and a far-away node.
    return [(i % nodes, (i * 7919 + 13) % nodes) for i in range(edges)]


def bench_bulk(root: str, nodes: int, edges: int) -> None:
    pairs = edge_pairs(nodes, edges)
    node_buffers = [node_buffer(s, min(CHUNK, nodes - s)) for s in range(0, nodes, CHUNK)]

    path = os.path.join(root, "vr-bulk")
    with velvaroot.VelvaRoot.open(path) as db:
        db.ingest_mode()
        begin = time.perf_counter()
        ids: list[int] = []
        for buffer in node_buffers:
            ids.extend(db.batch_upsert_nodes_binary(buffer))
        db.sync()
        node_seconds = time.perf_counter() - begin
        report("velvaroot batch_upsert_nodes_binary", nodes, node_seconds)

        id_pairs = [(ids[a], ids[b]) for a, b in pairs]
        edge_buffers = [edge_buffer(id_pairs[s : s + CHUNK]) for s in range(0, edges, CHUNK)]
        begin = time.perf_counter()
        for buffer in edge_buffers:
            db.batch_upsert_edges_binary(buffer)
        db.sync()
        edge_seconds = time.perf_counter() - begin
        report("velvaroot batch_upsert_edges_binary", edges, edge_seconds)
        db.end_ingest()
    vr_rate = (nodes + edges) / (node_seconds + edge_seconds)

    conn = sqlite_open(os.path.join(root, "sqlite-bulk.db"), "NORMAL")
    begin = time.perf_counter()
    sq_ids: list[int] = []
    for s in range(0, nodes, CHUNK):
        conn.execute("BEGIN")
        rows = [("Person", f"k{i}", json.dumps({"n": i, "name": f"p{i}"})) for i in range(s, min(nodes, s + CHUNK))]
        conn.executemany("INSERT INTO nodes(label, key, props) VALUES (?, ?, ?)", rows)
        conn.execute("COMMIT")
    sq_ids = [row[0] for row in conn.execute("SELECT id FROM nodes ORDER BY id")]
    node_seconds = time.perf_counter() - begin
    report("sqlite3 executemany nodes", nodes, node_seconds)
    begin = time.perf_counter()
    for s in range(0, edges, CHUNK):
        conn.execute("BEGIN")
        rows = [
            (sq_ids[a], sq_ids[b], "KNOWS", 1.0, json.dumps({"w": (s + j) % 7}))
            for j, (a, b) in enumerate(pairs[s : s + CHUNK])
        ]
        conn.executemany("INSERT INTO edges(src, dst, label, weight, props) VALUES (?, ?, ?, ?, ?)", rows)
        conn.execute("COMMIT")
    edge_seconds = time.perf_counter() - begin
    report("sqlite3 executemany edges", edges, edge_seconds)
    conn.close()
    sq_rate = (nodes + edges) / (node_seconds + edge_seconds)
    print(f"bulk ingest: velvaroot {vr_rate:,.0f} records/s, sqlite3 {sq_rate:,.0f} records/s, "
          f"ratio {vr_rate / sq_rate:.2f}x", flush=True)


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
    args = parser.parse_args()
    parts = {part.strip() for part in args.parts.split(",") if part.strip()}
    unknown = parts - {"singles", "bulk", "txn"}
    if unknown:
        parser.error(f"unknown parts: {', '.join(sorted(unknown))}")
    root = tempfile.mkdtemp(prefix="velvaroot-bench-", dir=args.dir)
    try:
        if "singles" in parts:
            bench_singles(root, args.singles)
        if "bulk" in parts:
            bench_bulk(root, args.nodes, args.edges)
        if "txn" in parts:
            bench_txn(root)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
