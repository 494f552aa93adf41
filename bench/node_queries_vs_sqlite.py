"""Node query figures for velvaroot next to Python's sqlite3 answering the same questions.

Run:  python3 bench/node_queries_vs_sqlite.py [--nodes N] [--repeat R]

One run loads N nodes of label Person with props {age: i % 100, city: i % 1000, score: i} into both stores
and times three queries, each without and with an index, in both stores, each as one whole answer, as a
first page of 10 and of 100, and as a full walk through pages of 100 by cursor (sqlite3: id > last LIMIT 100):
  * label + equality:  city == c                     (equality index on city; sqlite: index on city)
  * label + range:     s <= score < s + 50           (range index on score; sqlite: index on score)
  * compound:          age == a and city == c        (compound index on (age, city); sqlite: on (age, city))
It also loads N edges of label KNOWS (i -> (i * 7919 + 1) mod N, weight (i mod 1024) / 1024, exact in f32)
and times three edge queries against an sqlite3 table with the equivalent indexes, (src, dst, label), (dst)
and (weight):
  * triple:            from == a and to == b and label == KNOWS
  * endpoint:          a touches the edge at either end, label KNOWS
  * weight range:      w <= weight < w + 1/1024, label KNOWS
Every query's answer is checked to be the same id list in both stores, in every page form. Figures are
microseconds per query (median of R runs over varying constants; a full walk counts as one) and the ratio
velvaroot / sqlite3. Last, the latency of planning
alone: explain_node_query and explain_edge_query on the same requests, in microseconds.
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


def edge_buffer(ids: list[int], start: int, count: int) -> bytes:
    n = len(ids)
    label = b"KNOWS"
    parts = [struct.pack("<I", count)]
    for i in range(start, start + count):
        parts.append(struct.pack("<QQH", ids[i], ids[edge_target(i, n)], len(label)) + label)
        parts.append(struct.pack("<fqqI", edge_weight(i), 0, 2**62, 0))
    return b"".join(parts)


def edge_target(i: int, n: int) -> int:
    return (i * 7919 + 1) % n


def edge_weight(i: int) -> float:
    return (i % 1024) / 1024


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


PAGE_FORMS = (("all", None), ("limit 10", 10), ("limit 100", 100), ("paged 100", "paged"))
PAGE = 100


def vr_answer(query, request, form):
    """The ids velvaroot answers for `request` in one page form."""
    if form is None:
        return list(query(request).items)
    if form != "paged":
        return list(query(dict(request, limit=form)).items)
    ids, after = [], None
    while True:
        page = query(dict(request, limit=PAGE) if after is None else dict(request, limit=PAGE, after=after))
        ids.extend(page.items)
        after = page.next_cursor
        if after is None:
            return ids


def sq_answer(sql, statement, params, form):
    """The ids sqlite3 answers for `statement` (with {after} and {limit} slots) in one page form."""
    if form is None:
        return [r[0] for r in sql.execute(statement.format(after="", limit=""), params)]
    if form != "paged":
        return [r[0] for r in sql.execute(statement.format(after="", limit=f" LIMIT {form}"), params)]
    paged = statement.format(after=" AND id > :after", limit=f" LIMIT {PAGE}")
    ids, after = [], -1
    while True:
        rows = [r[0] for r in sql.execute(paged, dict(params, after=after))]
        ids.extend(rows)
        if len(rows) < PAGE:
            return ids
        after = rows[-1]


def compare(label, sql, vr_query, statement, vr_requests, sq_params):
    for form_name, form in PAGE_FORMS:
        # Every pick is answered once by both stores before either is timed: the answers are checked, and
        # both time warm reads, instead of the first page form alone paying for the first touch of the
        # pages its picks read (velvaroot's mapped segment pages, sqlite3's page cache).
        for req, params in zip(vr_requests, sq_params):
            got = vr_answer(vr_query, req, form)
            want = sq_answer(sql, statement, params, form)
            assert got == want, (label, form_name, len(got), len(want))
        vr = timed(lambda q: vr_answer(vr_query, q, form), [(r,) for r in vr_requests])
        sq = timed(lambda p: sq_answer(sql, statement, p, form), [(p,) for p in sq_params])
        print(f"{label:<31} {form_name:<9} velvaroot {vr:>10.1f} us   sqlite3 {sq:>10.1f} us   ratio {vr / sq:>7.2f}",
              flush=True)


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
        # name: (request from constants, sqlite3 statement with named parameters, constants of run r,
        #        sqlite3 parameters from constants)
        queries = {
            "label + equality": (
                lambda c: {"label_filter": label, "filter": {"property": "city", "eq": c}},
                "SELECT id FROM nodes WHERE label = 'Person' AND city = :c{after} ORDER BY id{limit}",
                lambda r: (r * 37 % 1000,),
                lambda c: {"c": c}),
            "label + range": (
                lambda s: {"label_filter": label, "filter": {"property": "score", "gte": s, "lt": s + 50}},
                "SELECT id FROM nodes WHERE label = 'Person' AND score >= :s AND score < :s + 50{after} "
                "ORDER BY id{limit}",
                lambda r: (r * 7919 % max(1, n - 50),),
                lambda s: {"s": s}),
            "compound": (
                lambda a, c: {"label_filter": label,
                              "filter": {"and": [{"property": "age", "eq": a}, {"property": "city", "eq": c}]}},
                "SELECT id FROM nodes WHERE label = 'Person' AND age = :a AND city = :c{after} ORDER BY id{limit}",
                lambda r: ((r * 13) % 100, (r * 13) % 100 + 100 * (r % 10)),
                lambda a, c: {"a": a, "c": c}),
        }
        indexes = {
            "label + equality": ([{"source": "property", "key": "city"}], "equality", "(city)"),
            "label + range": ([{"source": "property", "key": "score"}], "range", "(score)"),
            "compound": ([{"source": "property", "key": "age"}, {"source": "property", "key": "city"}], "equality",
                         "(age, city)"),
        }

        def run(stage):
            for name, (request, statement, constants, params) in queries.items():
                consts = [constants(r) for r in range(args.repeat)]
                compare(f"{stage} {name}", sql, db.query_node_ids, statement, [request(*c) for c in consts],
                        [params(*c) for c in consts])

        print(f"{n} nodes, {n} edges; load average {os.getloadavg()[0]:.1f} at start")
        run("no index")
        for name, (fields, kind, columns) in indexes.items():
            db.ensure_node_property_index("Person", {"kind": kind, "fields": fields})
            sql.execute(f"CREATE INDEX idx_{abs(hash(columns))} ON nodes{columns}")
        sql.commit()
        wait_ready(db)
        run("indexed")

        # ---- Edges over the same nodes.
        edge_ids = []
        for start in range(0, n, CHUNK):
            edge_ids.extend(db.batch_upsert_edges_binary(edge_buffer(ids, start, min(CHUNK, n - start))))
        db.flush()
        sql.execute("CREATE TABLE edges(id INTEGER PRIMARY KEY, src INT, dst INT, label TEXT, weight REAL)")
        sql.executemany("INSERT INTO edges VALUES (?, ?, ?, 'KNOWS', ?)",
                        ((edge_ids[i], ids[i], ids[edge_target(i, n)], edge_weight(i)) for i in range(n)))
        sql.execute("CREATE INDEX edges_triple ON edges(src, dst, label)")
        sql.execute("CREATE INDEX edges_dst ON edges(dst)")
        sql.execute("CREATE INDEX edges_weight ON edges(weight)")
        sql.commit()

        def pick(r):
            return (r * 104729) % n

        edge_queries = {
            "triple": (
                lambda i: {"label": "KNOWS", "from_ids": [ids[i]], "to_ids": [ids[edge_target(i, n)]]},
                "SELECT id FROM edges WHERE src = :a AND dst = :b AND label = 'KNOWS'{after} ORDER BY id{limit}",
                lambda i: {"a": ids[i], "b": ids[edge_target(i, n)]}),
            "endpoint": (
                lambda i: {"label": "KNOWS", "endpoint_ids": [ids[i]]},
                "SELECT id FROM edges WHERE src = :a AND label = 'KNOWS'{after} UNION "
                "SELECT id FROM edges WHERE dst = :a AND label = 'KNOWS'{after} ORDER BY id{limit}",
                lambda i: {"a": ids[i]}),
            "weight range": (
                lambda i: {"label": "KNOWS", "filter": {"weight": {"gte": edge_weight(i), "lt": edge_weight(i) + 1 / 1024}}},
                "SELECT id FROM edges WHERE weight >= :w AND weight < :w + 1.0 / 1024 AND label = 'KNOWS'{after} "
                "ORDER BY id{limit}",
                lambda i: {"w": edge_weight(i)}),
        }
        for name, (request, statement, params) in edge_queries.items():
            picks = [pick(r) for r in range(args.repeat)]
            compare(f"edges {name}", sql, db.query_edge_ids, statement, [request(i) for i in picks],
                    [params(i) for i in picks])

        # ---- Planning alone.
        for name, (request, _, constants, _) in queries.items():
            reqs = [(request(*constants(r)),) for r in range(args.repeat)]
            us = timed(lambda q: db.explain_node_query(q), reqs)
            print(f"{'explain':<13} {'node ' + name:<22} {us:>10.1f} us")
        for name, (request, _, _) in edge_queries.items():
            us = timed(lambda q: db.explain_edge_query(q), [(request(pick(r)),) for r in range(args.repeat)])
            print(f"{'explain':<13} {'edge ' + name:<22} {us:>10.1f} us")
        print(f"load average {os.getloadavg()[0]:.1f} at end")
        db.close()
        sql.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
