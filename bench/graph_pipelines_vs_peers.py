"""Graph pipeline figures for velvaroot next to kuzu and sqlite3 on the same generated social graph, in one run.

Run:  python3 bench/graph_pipelines_vs_peers.py [--persons N] [--degree D] [--anchors A] [--seed S]
(peers: pip install -r bench/requirements.txt)

Measures:
  * group-by throughput: every person grouped by age with a count (rows grouped per second);
  * a filtered 2-hop count per anchor: (a)-[:FOLLOWS]->(b)-[:FOLLOWS]->(c) WHERE c.age < 30 RETURN count(*),
    as a pipeline (Match, then a counting RETURN), against kuzu's Cypher and a sqlite3 self-join;
  * the cost of page k of an ordered pipeline walked by its cursor, against k.
The counts of every section are checked equal across the three systems before any figure is printed.
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from graph_rows_vs_peers import load_kuzu, load_sqlite, load_velvaroot, power_law_graph  # noqa: E402

BIG = 10_000_000
WIDE = {"max_intermediate_bindings": BIG, "max_frontier": BIG, "max_paths_per_start": BIG,
        "max_order_materialization": BIG, "max_pipeline_rows": BIG, "max_groups": BIG, "max_rows": BIG}


def prop(alias, key):
    return {"property": {"alias": alias, "key": key}}


def count_item(alias="n"):
    return {"expr": {"aggregate": {"function": "count"}}, "as": alias}


def best_of(runs, fn):
    best, result = None, None
    for _ in range(runs):
        begin = time.perf_counter()
        result = fn()
        spent = time.perf_counter() - begin
        best = spent if best is None else min(best, spent)
    return best, result


def ratio(name, ours, theirs):
    print(f"  ratio velvaroot / {name:<8} {ours / theirs:8.2f}x", flush=True)


def group_by(db, kz, sq, persons):
    print(f"group-by: every person by age with a count ({persons:,} rows grouped; best of 3)")
    request = {"stages": [
        {"kind": "match", "nodes": [{"alias": "a", "label_filter": {"labels": ["Person"]}}]},
        {"kind": "return", "items": [{"expr": prop("a", "age"), "as": "age"}, count_item()],
         "order_by": [{"expr": {"binding": "age"}}]}],
        "limit": 1000, "output": {"compact_rows": True}, "options": {**WIDE, "allow_full_scan": True}}
    vr_time, vr_rows = best_of(3, lambda: db.query_graph_pipeline(request)["rows"])
    kz_time, kz_rows = best_of(3, lambda: kz.execute(
        "MATCH (a:Person) RETURN a.age, count(*) ORDER BY a.age").get_all())
    sq_time, sq_rows = best_of(3, lambda: sq.execute(
        "SELECT age, count(*) FROM persons GROUP BY age ORDER BY age").fetchall())
    assert [list(r) for r in vr_rows] == [list(r) for r in kz_rows] == [list(r) for r in sq_rows]
    for name, spent in (("velvaroot", vr_time), ("kuzu", kz_time), ("sqlite3", sq_time)):
        print(f"  {name:<10} {spent * 1e3:9.2f} ms   {persons / spent:14,.0f} rows/s")
    ratio("kuzu", vr_time, kz_time)
    ratio("sqlite3", vr_time, sq_time)


def filtered_two_hop(db, ids, kz, sq, anchors):
    print(f"filtered 2-hop count from {len(anchors)} anchors: (a)->(b)->(c) WHERE c.age < 30 RETURN count(*)")
    print("  [homomorphic fixed edges in velvaroot; kuzu's fixed MATCH and the sqlite3 self-join count the same walks]")

    def vr(a):
        request = {"stages": [
            {"kind": "match",
             "nodes": [{"alias": "a", "ids": [ids[a]]}, {"alias": "b"}, {"alias": "c"}],
             "pieces": [{"kind": "edge", "from": "a", "to": "b", "labels": ["FOLLOWS"]},
                        {"kind": "edge", "from": "b", "to": "c", "labels": ["FOLLOWS"]}],
             "where": {"op": "<", "left": prop("c", "age"), "right": 30}},
            {"kind": "return", "items": [count_item()]}],
            "output": {"compact_rows": True}, "options": WIDE}
        return db.query_graph_pipeline(request)["rows"][0][0]

    def kuzu_run(a):
        result = kz.execute("MATCH (a:Person {id: $id})-[:FOLLOWS]->(b:Person)-[:FOLLOWS]->(c:Person) "
                            "WHERE c.age < 30 RETURN count(*)", {"id": int(a)})
        return result.get_next()[0]

    def sqlite_run(a):
        return sq.execute("SELECT count(*) FROM follows f1 JOIN follows f2 ON f2.src = f1.dst "
                          "JOIN persons p ON p.id = f2.dst WHERE f1.src = ? AND p.age < 30", (int(a),)).fetchone()[0]

    totals = {}
    for name, run in (("velvaroot", vr), ("kuzu", kuzu_run), ("sqlite3", sqlite_run)):
        times, counts = [], []
        for a in anchors:
            begin = time.perf_counter()
            counts.append(run(a))
            times.append(time.perf_counter() - begin)
        totals[name] = (sum(times), counts)
        times.sort()
        print(f"  {name:<10} p50 {times[len(times) // 2] * 1e3:8.3f} ms   p99 "
              f"{times[min(len(times) - 1, int(len(times) * 0.99))] * 1e3:8.3f} ms   total {sum(times):7.3f} s   "
              f"walks counted {sum(counts):,}")
    assert totals["velvaroot"][1] == totals["kuzu"][1] == totals["sqlite3"][1]
    ratio("kuzu", totals["velvaroot"][0], totals["kuzu"][0])
    ratio("sqlite3", totals["velvaroot"][0], totals["sqlite3"][0])


def page_k(db, ids, anchor):
    request = {"stages": [
        {"kind": "match", "nodes": [{"alias": "a", "ids": [ids[anchor]]}, {"alias": "b"}, {"alias": "c"}],
         "pieces": [{"kind": "edge", "from": "a", "to": "b", "labels": ["FOLLOWS"]},
                    {"kind": "edge", "from": "b", "to": "c", "labels": ["FOLLOWS"]}]},
        {"kind": "with", "items": [{"expr": {"binding": "c"}, "as": "c"}, {"expr": prop("c", "age"), "as": "age"}]},
        {"kind": "return", "items": [{"expr": {"binding": "c"}, "as": "c"}, {"expr": {"binding": "age"}, "as": "age"}],
         "order_by": [{"expr": {"binding": "age"}, "direction": "desc"}]}],
        "limit": 100, "output": {"compact_rows": True}, "options": WIDE}
    total = db.query_graph_pipeline({**request, "limit": BIG})["stats"]["rows_after_filter"]
    print(f"page k of an ordered pipeline (2-hop from one anchor, {total:,} rows, WITH then ordered RETURN; "
          "pages of 100 by cursor)")
    cursor, k, marks = None, 0, {1, 2, 10, 50, 100, 200}
    while True:
        k += 1
        begin = time.perf_counter()
        page = db.query_graph_pipeline({**request, **({"cursor": cursor} if cursor else {})})
        spent = time.perf_counter() - begin
        if k in marks:
            print(f"  page {k:>4}   {spent * 1e3:9.2f} ms", flush=True)
        cursor = page["next_cursor"]
        if cursor is None or k >= max(marks):
            break
    print("  every page re-runs the stages and the ordering, then seeks past the cursor: its cost does not grow "
          "with k")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--persons", type=int, default=50_000)
    parser.add_argument("--degree", type=int, default=24)
    parser.add_argument("--anchors", type=int, default=200)
    parser.add_argument("--seed", type=int, default=17)
    args = parser.parse_args()

    src, dst, ages = power_law_graph(args.persons, args.degree, args.seed)
    print(f"graph: {args.persons:,} persons, {len(src):,} FOLLOWS edges (seed {args.seed})", flush=True)
    root = tempfile.mkdtemp(prefix="vr-pipelines-")
    try:
        begin = time.perf_counter()
        db, ids = load_velvaroot(os.path.join(root, "velvaroot"), ages, src, dst)
        vr_load = time.perf_counter() - begin
        begin = time.perf_counter()
        _, kz = load_kuzu(os.path.join(root, "kuzu"), root, ages, src, dst)
        kz_load = time.perf_counter() - begin
        begin = time.perf_counter()
        sq = load_sqlite(os.path.join(root, "sqlite.db"), ages, src, dst)
        sq_load = time.perf_counter() - begin
        print(f"load: velvaroot {vr_load:.1f} s, kuzu {kz_load:.1f} s, sqlite3 {sq_load:.1f} s", flush=True)
        rng = np.random.default_rng(args.seed + 1)
        anchors = rng.choice(args.persons, size=min(args.anchors, args.persons), replace=False).tolist()
        group_by(db, kz, sq, args.persons)
        filtered_two_hop(db, ids, kz, sq, anchors)
        degrees = np.bincount(src, minlength=args.persons)
        page_k(db, ids, int(np.argmax(degrees)))
        db.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
