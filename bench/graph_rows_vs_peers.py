"""Graph-row queries: velvaroot query_graph_rows next to kuzu and sqlite3 on one social graph.

Run:  python3 bench/graph_rows_vs_peers.py [--persons N] [--degree D] [--anchors A] [--seed S]

One seeded graph: N persons (props {age}) and about N * D FOLLOWS edges, no self-loops, no repeated pairs.
Out-degrees follow a power law (rank r of a shuffled order follows about c / (r + 1) ** 0.5 others, so a few
persons follow thousands), and the followed end is drawn with the same law over another shuffled order.
velvaroot is loaded with the binary batch methods (then end_ingest(), so the data sits in segments), kuzu
with COPY from CSV, sqlite3 with executemany into a (src, dst) primary key table.

What is measured, each from the same anchors in every system (anchors are drawn uniformly at random):
  * 1-hop and 2-hop expansion: (a {id})-[:FOLLOWS]->(b) and (a)-[:FOLLOWS]->(b)-[:FOLLOWS]->(c), all
    rows fetched into Python; p50 / p99 latency per anchor and the row counts summed.
  * 2-hop count: the total of 2-hop rows over the anchors, checked against a count computed from the edge
    list (sum of out-degrees of a's followees) and against kuzu's and sqlite3's answers, anchor by anchor.
  * variable-length 1..3: (a)-[:FOLLOWS*1..3]->(c) rows per second.
  * WHERE: every Person with age < 10 (a label scan filtered on a property), rows examined per second.
  * page latency against k: the first page of limit k of one large 2-hop result, and the k-th page of a
    cursor chain of limit 100 (each page re-runs the match: the cursor holds no executor state).
  * peak memory (not tracemalloc, which cannot see the engine's C++ allocations): a fresh child process
    opens the database, runs one small 1-hop page (the first read of a process maps and touches the
    segment files), then one 2-hop page from the anchor whose result is the largest that fits the default
    binding cap (65536), with default options. Shown: VmHWM (peak resident set, which includes
    the pages of memory-mapped segment files the query touched) and the peak of RssAnon (the heap alone,
    sampled every 0.5 ms by a thread while the query runs with the interpreter lock released).

Semantics: velvaroot's fixed edge pieces are homomorphic (an edge may repeat across pieces), its
variable-length pieces are edge-distinct. The kuzu and sqlite3 queries that match them are printed beside
the figures; the counts are asserted equal wherever the semantics agree (on this graph, which has no
self-loops, fixed 2-hop answers are the same under both semantics).
Figures include converting the answers to Python objects in every system.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import shutil
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time

import kuzu
import numpy as np
import velvaroot

CHUNK = 50_000
BIG = 10_000_000
ALL_ROWS = 1_000_000  # a page limit above every answer here
# Caps raised for expansion from any anchor; the memory section runs with the defaults.
WIDE = {"max_intermediate_bindings": BIG, "max_frontier": BIG, "max_paths_per_start": BIG,
        "max_order_materialization": BIG, "max_page_limit": BIG}


def power_law_graph(persons: int, degree: int, seed: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(src, dst) index arrays sorted by (src, dst), distinct pairs, no self-loops; and ages."""
    rng = np.random.default_rng(seed)
    weights = 1.0 / np.sqrt(np.arange(1, persons + 1))
    out_order = rng.permutation(persons)
    in_order = rng.permutation(persons)
    out_deg = np.maximum(1, np.rint(weights / weights.sum() * persons * degree)).astype(np.int64)
    src = np.repeat(out_order, out_deg)
    dst = in_order[rng.choice(persons, size=src.size, p=weights / weights.sum())]
    keep = src != dst
    pairs = np.unique(src[keep] * persons + dst[keep])
    ages = rng.integers(0, 100, size=persons)
    return pairs // persons, pairs % persons, ages


def node_buffer(ages: np.ndarray, start: int, count: int) -> bytes:
    label = b"Person"
    parts = [b"VRNB", struct.pack("<HI", 2, count)]
    for i in range(start, start + count):
        key = f"p{i}".encode()
        props = b'{"age":%d}' % ages[i]
        parts.append(struct.pack("<BH", 1, len(label)) + label)
        parts.append(struct.pack("<fH", 1.0, len(key)) + key)
        parts.append(struct.pack("<I", len(props)) + props)
    return b"".join(parts)


def edge_buffer(src: list[int], dst: list[int]) -> bytes:
    label = b"FOLLOWS"
    head = struct.Struct("<QQH")
    tail = struct.pack("<fqqI", 1.0, 0, 0, 2) + b"{}"
    parts = [struct.pack("<I", len(src))]
    for a, b in zip(src, dst):
        parts.append(head.pack(a, b, len(label)) + label + tail)
    return b"".join(parts)


def load_velvaroot(path, ages, src, dst):
    db = velvaroot.VelvaRoot.open(path)
    db.ingest_mode()
    ids: list[int] = []
    for s in range(0, len(ages), CHUNK):
        ids.extend(db.batch_upsert_nodes_binary(node_buffer(ages, s, min(CHUNK, len(ages) - s))))
    id_of = np.asarray(ids, dtype=np.uint64)
    for s in range(0, len(src), CHUNK):
        db.batch_upsert_edges_binary(edge_buffer(id_of[src[s:s + CHUNK]].tolist(), id_of[dst[s:s + CHUNK]].tolist()))
    db.end_ingest()
    return db, ids


def load_kuzu(path, root, ages, src, dst):
    persons_csv = os.path.join(root, "persons.csv")
    follows_csv = os.path.join(root, "follows.csv")
    np.savetxt(persons_csv, np.column_stack([np.arange(len(ages)), ages]), fmt="%d", delimiter=",")
    np.savetxt(follows_csv, np.column_stack([src, dst]), fmt="%d", delimiter=",")
    db = kuzu.Database(path)
    conn = kuzu.Connection(db)
    conn.execute("CREATE NODE TABLE Person(id INT64, age INT64, PRIMARY KEY(id))")
    conn.execute("CREATE REL TABLE FOLLOWS(FROM Person TO Person)")
    conn.execute(f'COPY Person FROM "{persons_csv}"')
    conn.execute(f'COPY FOLLOWS FROM "{follows_csv}"')
    return db, conn


def load_sqlite(path, ages, src, dst):
    conn = sqlite3.connect(path, isolation_level=None)
    conn.execute("PRAGMA journal_mode=WAL")
    conn.execute("PRAGMA synchronous=NORMAL")
    conn.execute("CREATE TABLE persons (id INTEGER PRIMARY KEY, age INTEGER NOT NULL)")
    conn.execute("CREATE TABLE follows (src INTEGER NOT NULL, dst INTEGER NOT NULL, PRIMARY KEY (src, dst)) "
                 "WITHOUT ROWID")
    conn.execute("BEGIN")
    conn.executemany("INSERT INTO persons(id, age) VALUES (?, ?)", zip(range(len(ages)), ages.tolist()))
    conn.executemany("INSERT INTO follows(src, dst) VALUES (?, ?)", zip(src.tolist(), dst.tolist()))
    conn.execute("COMMIT")
    conn.execute("ANALYZE")
    return conn


# ---- The questions, in each system.

def vr_request(anchor_id: int, pieces: list, limit: int, options: dict | None = None) -> dict:
    aliases = sorted(({p["to"] for p in pieces} | {p["from"] for p in pieces}) - {"a"})
    return {
        "nodes": [{"alias": "a", "ids": [anchor_id]}] + [{"alias": x} for x in aliases],
        "pieces": pieces,
        "return": [{"expr": {"binding": pieces[-1]["to"]}, "alias": "x"}],
        "limit": limit,
        "output": {"compact_rows": True},
        **({"options": options} if options is not None else {}),
    }


def edge(a: str, b: str) -> dict:
    return {"kind": "edge", "from": a, "to": b, "labels": ["FOLLOWS"]}


ONE_HOP = [edge("a", "b")]
TWO_HOP = [edge("a", "b"), edge("b", "c")]
VAR_1_3 = [{"kind": "variable_length", "from": "a", "to": "c", "min_hops": 1, "max_hops": 3, "labels": ["FOLLOWS"]}]

KUZU = {
    "1-hop": "MATCH (a:Person {id: $id})-[:FOLLOWS]->(b:Person) RETURN b.id",
    "2-hop": "MATCH (a:Person {id: $id})-[:FOLLOWS]->(b:Person)-[:FOLLOWS]->(c:Person) RETURN c.id",
    "var 1..3": "MATCH (a:Person {id: $id})-[:FOLLOWS* TRAIL 1..3]->(c:Person) RETURN c.id",
    "where": "MATCH (a:Person) WHERE a.age < 10 RETURN a.id",
}
SQLITE = {
    "1-hop": "SELECT dst FROM follows WHERE src = ?1",
    "2-hop": "SELECT f2.dst FROM follows f1 JOIN follows f2 ON f2.src = f1.dst WHERE f1.src = ?1",
    # Edge-distinct 1..3 hops: without self-loops only hop 3 can repeat an edge, and only hop 1's.
    "var 1..3": "SELECT dst FROM follows WHERE src = ?1 UNION ALL "
                "SELECT f2.dst FROM follows f1 JOIN follows f2 ON f2.src = f1.dst WHERE f1.src = ?1 UNION ALL "
                "SELECT f3.dst FROM follows f1 JOIN follows f2 ON f2.src = f1.dst JOIN follows f3 ON f3.src = f2.dst "
                "WHERE f1.src = ?1 AND NOT (f3.src = f1.src AND f3.dst = f1.dst)",
    "where": "SELECT id FROM persons WHERE age < 10",
}
SEMANTICS = {
    "1-hop": "one edge: every semantics agrees",
    "2-hop": "velvaroot fixed pieces are homomorphic; kuzu's fixed MATCH and the sqlite3 self-join are too "
             "(and with no self-loops every 2-hop walk is edge-distinct)",
    "var 1..3": "velvaroot variable-length is edge-distinct = kuzu '* TRAIL 1..3' = the sqlite3 union that drops "
                "a third hop repeating the first edge (kuzu's plain '*1..3' default would differ)",
    "where": "a filter over one label: every semantics agrees",
}


def percentile(samples: list[float], q: float) -> float:
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def per_anchor(run, anchors):
    """Latency of each anchor's call (seconds) and each answer's length."""
    times, counts = [], []
    for a in anchors:
        t0 = time.perf_counter()
        n = run(a)
        times.append(time.perf_counter() - t0)
        counts.append(n)
    return times, counts


def line(name: str, text: str) -> None:
    print(f"  {name:<34} {text}", flush=True)


def latency_row(name: str, times: list[float], counts: list[int]) -> None:
    line(name, f"p50 {percentile(times, 0.5) * 1e3:8.3f} ms   p99 {percentile(times, 0.99) * 1e3:8.3f} ms   "
               f"total {sum(times):7.3f} s   rows {sum(counts):,}")


def ratio(name: str, ours: float, theirs: float) -> None:
    line(f"ratio velvaroot / {name}", f"{ours / theirs:8.2f}x")


def compare_section(title, key, db, ids, kz, sq, anchors, pieces, expected=None, per_second=False):
    """One question from every anchor in the three systems; the answers' lengths must agree anchor by
    anchor (and with `expected` when given)."""
    print(f"{title}  [{SEMANTICS[key]}]", flush=True)
    print(f"    kuzu:    {KUZU[key]}", flush=True)
    print(f"    sqlite3: {SQLITE[key]}", flush=True)

    def vr(a):
        page = db.query_graph_rows(vr_request(ids[a], pieces, ALL_ROWS, WIDE))
        assert page["next_cursor"] is None
        return len(page["rows"])

    def kuzu_run(a):
        return len(kz.execute(KUZU[key], {"id": a}).get_all())

    def sqlite_run(a):
        return len(sq.execute(SQLITE[key], (a,)).fetchall())

    results = {}
    for name, run in (("velvaroot query_graph_rows", vr), ("kuzu", kuzu_run), ("sqlite3", sqlite_run)):
        results[name] = per_anchor(run, anchors)
    vr_counts = results["velvaroot query_graph_rows"][1]
    for name, (_, counts) in results.items():
        assert counts == vr_counts, f"{title}: {name} counts differ from velvaroot's"
    if expected is not None:
        assert vr_counts == expected, f"{title}: counts differ from the edge-list count"
    for name, (times, counts) in results.items():
        latency_row(name, times, counts)
        if per_second:
            line("", f"{sum(counts) / sum(times):,.0f} rows/s")
    ours = sum(results["velvaroot query_graph_rows"][0])
    ratio("kuzu (total time)", ours, sum(results["kuzu"][0]))
    ratio("sqlite3 (total time)", ours, sum(results["sqlite3"][0]))
    return vr_counts


MEMORY_CHILD = r"""
import json, sys, threading, time, velvaroot

def status():
    # VmHWM: the resident high-water mark of this process's own address space (fresh at exec, unlike
    # ru_maxrss, which a child started by fork + exec inherits from its parent). It counts the pages of
    # the memory-mapped segment files that a query touches; RssAnon counts the heap alone.
    out = {}
    with open("/proc/self/status") as lines:
        for l in lines:
            key, _, value = l.partition(":")
            if key in ("VmHWM", "RssAnon", "RssFile"):
                out[key] = int(value.split()[0])
    return out

path, warm_up, request = sys.argv[1], json.loads(sys.argv[2]), json.loads(sys.argv[3])
db = velvaroot.VelvaRoot.open(path)
opened = status()
db.query_graph_rows(warm_up)
before = status()
peak_anon, running = [before["RssAnon"]], [True]

def sample():  # the query releases the interpreter lock, so this thread samples while it runs
    while running[0]:
        peak_anon[0] = max(peak_anon[0], status()["RssAnon"])
        time.sleep(0.0005)

sampler = threading.Thread(target=sample)
sampler.start()
page = db.query_graph_rows(request)
running[0] = False
sampler.join()
after = status()
db.close()
print(json.dumps({"opened": opened, "before": before, "after": after, "peak_anon": peak_anon[0], "rows": len(page["rows"]),
                  "stats": page["stats"]}))
"""


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--persons", type=int, default=100_000)
    parser.add_argument("--degree", type=int, default=24, help="mean FOLLOWS per person")
    parser.add_argument("--anchors", type=int, default=1000, help="anchors of the 1-hop and 2-hop sections")
    parser.add_argument("--var-anchors", type=int, default=100, help="anchors of the 1..3 section")
    parser.add_argument("--seed", type=int, default=17)
    args = parser.parse_args()

    t0 = time.perf_counter()
    src, dst, ages = power_law_graph(args.persons, args.degree, args.seed)
    out_deg = np.bincount(src, minlength=args.persons)
    print(f"graph: {args.persons:,} persons, {len(src):,} FOLLOWS edges (mean out-degree {len(src) / args.persons:.1f}, "
          f"max {out_deg.max():,}, median {int(np.median(out_deg))}; generated in {time.perf_counter() - t0:.1f} s, "
          f"seed {args.seed})", flush=True)
    print(f"velvaroot {velvaroot.__file__}; kuzu {kuzu.__version__}; sqlite {sqlite3.sqlite_version}", flush=True)

    root = tempfile.mkdtemp(prefix="velvaroot-rows-bench-")
    try:
        t0 = time.perf_counter()
        db, ids = load_velvaroot(os.path.join(root, "vr"), ages, src, dst)
        print(f"load: velvaroot {time.perf_counter() - t0:.1f} s", end="", flush=True)
        t0 = time.perf_counter()
        kdb, kz = load_kuzu(os.path.join(root, "kuzu"), root, ages, src, dst)
        print(f", kuzu {time.perf_counter() - t0:.1f} s", end="", flush=True)
        t0 = time.perf_counter()
        sq = load_sqlite(os.path.join(root, "graph.sqlite"), ages, src, dst)
        print(f", sqlite3 {time.perf_counter() - t0:.1f} s", flush=True)

        # Homomorphic 2-hop counts of every person, from the edge list alone.
        two_hop_count = np.bincount(src, weights=out_deg[dst], minlength=args.persons).astype(np.int64)
        rng = np.random.default_rng(args.seed + 1)
        anchors = rng.choice(args.persons, size=min(args.anchors, args.persons), replace=False).tolist()

        compare_section(f"1-hop expansion ({len(anchors)} anchors)", "1-hop", db, ids, kz, sq, anchors, ONE_HOP,
                        expected=out_deg[anchors].tolist())
        counts = compare_section(f"2-hop expansion and count ({len(anchors)} anchors)", "2-hop", db, ids, kz, sq,
                                 anchors, TWO_HOP, expected=two_hop_count[anchors].tolist())
        line("2-hop count over the anchors", f"{sum(counts):,} rows, equal in all three and to the edge-list count")

        var_anchors = anchors[: args.var_anchors]
        compare_section(f"variable-length 1..3 ({len(var_anchors)} anchors)", "var 1..3", db, ids, kz, sq,
                        var_anchors, VAR_1_3, per_second=True)

        print(f"WHERE over a label scan  [{SEMANTICS['where']}]", flush=True)
        print(f"    kuzu:    {KUZU['where']}", flush=True)
        print(f"    sqlite3: {SQLITE['where']}", flush=True)
        where_request = {"nodes": [{"alias": "a", "label_filter": {"labels": ["Person"]}}],
                         "where": {"op": "<", "left": {"property": {"alias": "a", "key": "age"}}, "right": 10},
                         "return": [{"expr": {"binding": "a"}, "alias": "a"}], "limit": ALL_ROWS,
                         "output": {"compact_rows": True}, "options": WIDE}
        runs = {
            "velvaroot query_graph_rows": lambda: len(db.query_graph_rows(where_request)["rows"]),
            "kuzu": lambda: len(kz.execute(KUZU["where"]).get_all()),
            "sqlite3": lambda: len(sq.execute(SQLITE["where"]).fetchall()),
        }
        where_t = {}
        for name, run in runs.items():
            best, kept = float("inf"), None
            for _ in range(3):
                t0 = time.perf_counter()
                kept = run()
                best = min(best, time.perf_counter() - t0)
            assert kept == int((ages < 10).sum()), f"WHERE: {name} kept {kept}"
            where_t[name] = best
            line(name, f"{best * 1e3:8.2f} ms  {args.persons / best:,.0f} rows examined/s  ({kept:,} kept; best of 3)")
        ratio("kuzu", where_t["velvaroot query_graph_rows"], where_t["kuzu"])
        ratio("sqlite3", where_t["velvaroot query_graph_rows"], where_t["sqlite3"])

        # The anchor whose 2-hop answer is the largest within the default binding cap.
        fits = np.where(two_hop_count <= 65536)[0]
        big = int(fits[np.argmax(two_hop_count[fits])])
        big_rows = int(two_hop_count[big])
        print(f"page latency against k (2-hop from one anchor with {big_rows:,} rows; best of 3)", flush=True)
        for k in (1, 10, 100, 1000, 10_000):
            best = float("inf")
            for _ in range(3):
                t0 = time.perf_counter()
                page = db.query_graph_rows(vr_request(ids[big], TWO_HOP, k, WIDE))
                best = min(best, time.perf_counter() - t0)
            assert len(page["rows"]) == min(k, big_rows)
            line(f"first page, limit {k}", f"{best * 1e3:8.2f} ms")
        request = vr_request(ids[big], TWO_HOP, 100, WIDE)
        wanted = {1, 10, 100}
        cursor, page_no, seen = None, 0, 0
        while page_no < max(wanted):
            page_no += 1
            t0 = time.perf_counter()
            page = db.query_graph_rows({**request, **({"cursor": cursor} if cursor else {})})
            took = time.perf_counter() - t0
            seen += len(page["rows"])
            if page_no in wanted:
                line(f"page {page_no} of a limit-100 cursor chain", f"{took * 1e3:8.2f} ms  (rows so far {seen:,})")
            cursor = page["next_cursor"]
            if cursor is None:
                break

        db.close()
        child = subprocess.run(
            [sys.executable, "-c", MEMORY_CHILD, os.path.join(root, "vr"),
             json.dumps(vr_request(ids[anchors[0]], ONE_HOP, 100)), json.dumps(vr_request(ids[big], TWO_HOP, 100))],
            check=True, capture_output=True, text=True, env=os.environ)
        mem = json.loads(child.stdout)
        print("peak memory of a fresh child process (KiB from /proc/self/status, shown in MiB)", flush=True)
        for name, key in (("after open", "opened"), ("after a first, small 1-hop page", "before")):
            line(name, f"VmHWM {mem[key]['VmHWM'] / 1024:7.1f}   RssAnon {mem[key]['RssAnon'] / 1024:7.1f}"
                       f"   RssFile {mem[key]['RssFile'] / 1024:7.1f}")
        line("after one 2-hop page, default caps",
             f"VmHWM {mem['after']['VmHWM'] / 1024:7.1f}   RssAnon {mem['after']['RssAnon'] / 1024:7.1f}"
             f"   RssFile {mem['after']['RssFile'] / 1024:7.1f}")
        line("heap growth during the page", f"{(mem['peak_anon'] - mem['before']['RssAnon']) / 1024:7.1f} MiB peak RssAnon "
             f"(sampled every 0.5 ms) for {big_rows:,} bindings matched "
             f"(intermediate_bindings_peak {mem['stats']['intermediate_bindings_peak']:,}, page of {mem['rows']}); "
             f"{(mem['peak_anon'] - mem['before']['RssAnon']) * 1024 / max(1, big_rows):.0f} bytes per binding")
        line("this process, ru_maxrss (all three loaded)",
             f"{resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:8.1f} MiB")
        sq.close()
        del kz, kdb
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
