"""Node query figures for velvaroot next to Python's sqlite3 answering the same questions.

Run:  python3 bench/node_queries_vs_sqlite.py [--nodes N] [--repeat R]

One run loads N nodes of label Person with props {age: i % 100, city: i % 1000, score: i} into both stores
and times three queries, each without and with an index, in both stores:
  * label + equality:  city == c                     (equality index on city; sqlite: index on city)
  * label + range:     s <= score < s + 50           (range index on score; sqlite: index on score)
  * compound:          age == a and city == c        (compound index on (age, city); sqlite: on (age, city))
Every query's answer is checked to be the same id set in both stores. Figures are microseconds per query
(median of R runs over varying constants) and the ratio velvaroot / sqlite3.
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
        props = json.dumps({"age": i % 100, "city": i % 1000, "score": i}).encode()
        parts.append(struct.pack("<BH", 1, len(label)) + label)
        parts.append(struct.pack("<fH", 1.0, len(key)) + key)
        parts.append(struct.pack("<I", len(props)) + props)
    return b"".join(parts)


def wait_ready(db):
    while any(i.state == "building" for i in db.list_node_property_indexes()):
        time.sleep(0.01)


def timed(fn, args_list):
    samples = []
    for args in args_list:
        start = time.perf_counter()
        fn(*args)
        samples.append((time.perf_counter() - start) * 1e6)
    return statistics.median(samples)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=15)
    args = parser.parse_args()
    n = args.nodes
    work = tempfile.mkdtemp(prefix="vr-query-bench-")
    try:
        db = velvaroot.VelvaRoot.open(os.path.join(work, "db"), compact_after_n_flushes=1000)
        ids = []
        for start in range(0, n, CHUNK):
            ids.extend(db.batch_upsert_nodes_binary(node_buffer(start, min(CHUNK, n - start))))
        db.flush()
        sql = sqlite3.connect(os.path.join(work, "sqlite.db"))
        sql.execute("PRAGMA journal_mode=WAL")
        sql.execute("CREATE TABLE nodes(id INTEGER PRIMARY KEY, label TEXT, age INT, city INT, score INT)")
        sql.executemany("INSERT INTO nodes VALUES (?, 'Person', ?, ?, ?)",
                        ((ids[i], i % 100, i % 1000, i) for i in range(n)))
        sql.commit()

        label = {"labels": ["Person"]}
        queries = {
            "label + equality": (
                lambda c: {"label_filter": label, "filter": {"property": "city", "eq": c}},
                "SELECT id FROM nodes WHERE label = 'Person' AND city = ? ORDER BY id",
                lambda r: (r * 37 % 1000,)),
            "label + range": (
                lambda s: {"label_filter": label, "filter": {"property": "score", "gte": s, "lt": s + 50}},
                "SELECT id FROM nodes WHERE label = 'Person' AND score >= ? AND score < ? + 50 ORDER BY id",
                lambda r: (r * 7919 % max(1, n - 50),) * 2),
            "compound": (
                lambda a, c: {"label_filter": label,
                              "filter": {"and": [{"property": "age", "eq": a}, {"property": "city", "eq": c}]}},
                "SELECT id FROM nodes WHERE label = 'Person' AND age = ? AND city = ? ORDER BY id",
                lambda r: ((r * 13) % 100, (r * 13) % 100 + 100 * (r % 10))),
        }
        indexes = {
            "label + equality": ([{"source": "property", "key": "city"}], "equality", "(city)"),
            "label + range": ([{"source": "property", "key": "score"}], "range", "(score)"),
            "compound": ([{"source": "property", "key": "age"}, {"source": "property", "key": "city"}], "equality",
                         "(age, city)"),
        }

        def run(stage):
            for name, (request, statement, constants) in queries.items():
                consts = [constants(r) for r in range(args.repeat)]
                if name == "label + range":
                    vr_args = [(request(c[0]),) for c in consts]
                    sq_args = [c for c in consts]
                elif name == "compound":
                    vr_args = [(request(*c),) for c in consts]
                    sq_args = consts
                else:
                    vr_args = [(request(*c),) for c in consts]
                    sq_args = consts
                for (vr_req,), sq in zip(vr_args[:3], sq_args[:3]):
                    got = list(db.query_node_ids(vr_req).items)
                    want = [row[0] for row in sql.execute(statement, sq)]
                    assert got == want, (name, stage)
                vr = timed(lambda q: db.query_node_ids(q), vr_args)
                sq = timed(lambda *p: sql.execute(statement, p).fetchall(), sq_args)
                print(f"{stage:<13} {name:<17} velvaroot {vr:>10.1f} us   sqlite3 {sq:>10.1f} us   ratio {vr / sq:>7.2f}")

        print(f"{n} nodes")
        run("no index")
        for name, (fields, kind, columns) in indexes.items():
            db.ensure_node_property_index("Person", {"kind": kind, "fields": fields})
            sql.execute(f"CREATE INDEX idx_{abs(hash(columns))} ON nodes{columns}")
        sql.commit()
        wait_ready(db)
        run("indexed")
        db.close()
        sql.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
