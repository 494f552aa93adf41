"""Set-oriented GQL queries: velvaroot's execute_gql next to kuzu (Cypher) and duckdb (SQL) on one social graph.

Run:  python3 bench/graph_queries_vs_peers.py [--scale S] [--only NAME,...] [--set-sizes 10000,100000]
      (peers: pip install -r bench/requirements.txt)

The graph (--scale 1): 100,000 persons with name, age (0..79) and city (one of 10), and 1,500,000 KNOWS
edges with power-law degrees (out and in ends drawn from c / sqrt(rank) over two shuffled orders), no
self-loops, no repeated pairs. --scale 0.1 makes a graph ten times smaller for a quick run. velvaroot is
loaded with the binary batch methods then end_ingest() (the data sits in segments), kuzu with COPY from
CSV, duckdb from numpy arrays into two tables.

Every query runs in each system, the answers are compared (the run stops on a difference), and then
the best of --repeat runs is printed with the ratios velvaroot / peer. Peak memory of one run is the rise
of the process's peak resident set over its resident set just before the run (the kernel's peak is reset
through /proc/self/clear_refs before every run), so the engines' own C++ allocations count; pages of
files that a run maps count too.

Sections:
  top10       filter + ORDER BY + LIMIT 10 over all persons
  groupby     group by city: count and avg(age)
  triangles   triangle count in the subgraph of the persons numbered below 10% of the persons
  fof         friends of friends who are not friends (NOT EXISTS), from the person with most friends
  set         SET a property on the persons of one city, one statement
  setscale    SET on n nodes of a separate database for each n of --set-sizes (velvaroot alone: linearity)
  firstread   the first get_node_by_key after opening a database of --first-read-nodes nodes (fresh processes)
  paging      an anchored 2-hop answer paged by cursor at page size 2, against one unpaged run
  pagingscan  a filtered scan of all persons (about 2,500 rows) paged at page size 2, against one unpaged run
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

import duckdb
import kuzu
import numpy as np
import velvaroot

CHUNK = 50_000
BIG = 100_000_000
CITIES = [f"city{i}" for i in range(10)]
# Raised caps for the whole-label queries that the default caps refuse today; the row says which ran with them.
WIDE = {"max_intermediate_bindings": BIG, "max_frontier": BIG, "max_pipeline_rows": BIG, "max_groups": BIG,
        "max_order_materialization": BIG, "max_rows": BIG, "max_mutation_rows": BIG, "max_mutation_ops": BIG,
        "max_subquery_invocations": BIG}


# ---- The graph.

def social_graph(persons: int, edges: int, seed: int):
    rng = np.random.default_rng(seed)
    weights = 1.0 / np.sqrt(np.arange(1, persons + 1))
    weights /= weights.sum()
    out_order = rng.permutation(persons)
    in_order = rng.permutation(persons)
    pairs = np.empty(0, dtype=np.int64)
    while pairs.size < edges:
        want = int((edges - pairs.size) * 1.1) + 16
        src = out_order[rng.choice(persons, size=want, p=weights)]
        dst = in_order[rng.choice(persons, size=want, p=weights)]
        keep = src != dst
        pairs = np.unique(np.concatenate([pairs, src[keep].astype(np.int64) * persons + dst[keep]]))
    pairs = rng.permutation(pairs)[:edges]
    pairs.sort()
    ages = rng.integers(0, 80, size=persons)
    cities = rng.integers(0, len(CITIES), size=persons)
    return pairs // persons, pairs % persons, ages, cities


def node_buffer(ages, cities, start: int, count: int) -> bytes:
    label = b"Person"
    parts = [b"VRNB", struct.pack("<HI", 2, count)]
    for i in range(start, start + count):
        key = f"p{i}".encode()
        props = json.dumps({"num": i, "name": f"person{i}", "age": int(ages[i]),
                            "city": CITIES[cities[i]]}).encode()
        parts.append(struct.pack("<BH", 1, len(label)) + label)
        parts.append(struct.pack("<fH", 1.0, len(key)) + key)
        parts.append(struct.pack("<I", len(props)) + props)
    return b"".join(parts)


def edge_buffer(src, dst) -> bytes:
    label = b"KNOWS"
    head = struct.Struct("<QQH")
    tail = struct.pack("<fqqI", 1.0, 0, 0, 2) + b"{}"
    parts = [struct.pack("<I", len(src))]
    for a, b in zip(src, dst):
        parts.append(head.pack(a, b, len(label)) + label + tail)
    return b"".join(parts)


def load_velvaroot(path, ages, cities, src, dst):
    db = velvaroot.VelvaRoot.open(path)
    db.ingest_mode()
    ids: list[int] = []
    for s in range(0, len(ages), CHUNK):
        ids.extend(db.batch_upsert_nodes_binary(node_buffer(ages, cities, s, min(CHUNK, len(ages) - s))))
    id_of = np.asarray(ids, dtype=np.uint64)
    for s in range(0, len(src), CHUNK):
        db.batch_upsert_edges_binary(edge_buffer(id_of[src[s:s + CHUNK]].tolist(), id_of[dst[s:s + CHUNK]].tolist()))
    db.end_ingest()
    return db


def load_kuzu(path, root, ages, cities, src, dst):
    persons_csv = os.path.join(root, "persons.csv")
    knows_csv = os.path.join(root, "knows.csv")
    with open(persons_csv, "w") as out:
        for i in range(len(ages)):
            out.write(f"{i},person{i},{ages[i]},{CITIES[cities[i]]}\n")
    np.savetxt(knows_csv, np.column_stack([src, dst]), fmt="%d", delimiter=",")
    db = kuzu.Database(path)
    conn = kuzu.Connection(db)
    conn.execute("CREATE NODE TABLE Person(num INT64, name STRING, age INT64, city STRING, PRIMARY KEY(num))")
    conn.execute("CREATE REL TABLE KNOWS(FROM Person TO Person)")
    conn.execute(f'COPY Person FROM "{persons_csv}"')
    conn.execute(f'COPY KNOWS FROM "{knows_csv}"')
    return db, conn


def load_duckdb(path, ages, cities, src, dst):
    conn = duckdb.connect(path)
    num = np.arange(len(ages))
    persons = {"num": num, "name": np.array([f"person{i}" for i in num]), "age": ages,
               "city": np.array(CITIES)[cities]}
    knows = {"src": src, "dst": dst}
    conn.register("persons_np", persons)
    conn.register("knows_np", knows)
    conn.execute("CREATE TABLE persons AS SELECT num::BIGINT AS num, name, age::BIGINT AS age, city FROM persons_np")
    conn.execute("CREATE TABLE knows AS SELECT src::BIGINT AS src, dst::BIGINT AS dst FROM knows_np")
    conn.unregister("persons_np")
    conn.unregister("knows_np")
    return conn


# ---- Measuring.

def _status(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def measure(fn, repeat: int):
    """(best seconds, peak memory rise in bytes of the first run, answer of the last run)."""
    best, peak, answer = None, None, None
    for i in range(repeat):
        if i == 0:
            try:
                with open("/proc/self/clear_refs", "w") as f:
                    f.write("5")
            except OSError:
                pass
            before = _status("VmRSS")
        begin = time.perf_counter()
        answer = fn()
        spent = time.perf_counter() - begin
        if i == 0:
            peak = max(0, _status("VmHWM") - before)
        best = spent if best is None else min(best, spent)
    return best, peak, answer


ROWS: list[tuple] = []


def report(name, note, results, answers_equal=True):
    """results: {system: (seconds, peak bytes)}; prints one block and keeps the row for the summary."""
    assert answers_equal, f"{name}: answers differ"
    print(f"{name}  [{note}]" if note else name)
    for system, (spent, peak) in results.items():
        print(f"  {system:<10} {spent * 1e3:11.2f} ms   peak +{peak / 2**20:8.1f} MiB")
    vr = results["velvaroot"]
    ratios = []
    for system in results:
        if system == "velvaroot":
            continue
        t = vr[0] / results[system][0]
        m = (vr[1] / results[system][1]) if results[system][1] else float("nan")
        ratios.append(f"{system} time {t:7.2f}x mem {m:6.2f}x")
        print(f"  velvaroot / {system:<8} time {t:8.2f}x   memory {m:8.2f}x")
    ROWS.append((name, vr[0], ratios))
    sys.stdout.flush()


def vr_rows(db, text, params=None, **options):
    return db.execute_gql(text, params, compact_rows=True, **options)["rows"]


def norm(rows, digits=6):
    out = []
    for row in rows:
        out.append(tuple(round(v, digits) if isinstance(v, float) else v for v in row))
    return out


# ---- The queries.

def q_top10(db, kz, dk, args, opts):
    vr_text = ("MATCH (p:Person) WHERE p.age >= 30 RETURN p.name AS name, p.age AS age "
               "ORDER BY age DESC, name LIMIT 10")
    kz_text = "MATCH (p:Person) WHERE p.age >= 30 RETURN p.name, p.age ORDER BY p.age DESC, p.name LIMIT 10"
    dk_text = "SELECT name, age FROM persons WHERE age >= 30 ORDER BY age DESC, name LIMIT 10"
    res = {"velvaroot": measure(lambda: norm(vr_rows(db, vr_text, **opts)), args.repeat),
           "kuzu": measure(lambda: norm(kz.execute(kz_text).get_all()), args.repeat),
           "duckdb": measure(lambda: norm(dk.execute(dk_text).fetchall()), args.repeat)}
    answers = [r[2] for r in res.values()]
    report("filter + ORDER BY + LIMIT 10", opts_note(opts), {k: v[:2] for k, v in res.items()},
           answers[0] == answers[1] == answers[2])


def q_groupby(db, kz, dk, args, opts):
    vr_text = "MATCH (p:Person) RETURN p.city AS city, count(*) AS n, avg(p.age) AS age ORDER BY city"
    kz_text = "MATCH (p:Person) RETURN p.city, count(*), avg(p.age) ORDER BY p.city"
    dk_text = "SELECT city, count(*), avg(age) FROM persons GROUP BY city ORDER BY city"
    res = {"velvaroot": measure(lambda: norm(vr_rows(db, vr_text, **opts)), args.repeat),
           "kuzu": measure(lambda: norm(kz.execute(kz_text).get_all()), args.repeat),
           "duckdb": measure(lambda: norm(dk.execute(dk_text).fetchall()), args.repeat)}
    answers = [r[2] for r in res.values()]
    report("group by city: count, avg(age)", opts_note(opts), {k: v[:2] for k, v in res.items()},
           answers[0] == answers[1] == answers[2])


def q_triangles(db, kz, dk, args, opts, persons):
    bound = persons // 10
    vr_text = ("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)<-[:KNOWS]-(a) "
               f"WHERE a.num < {bound} AND b.num < {bound} AND c.num < {bound} RETURN count(*) AS n")
    kz_text = ("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person), (a)-[:KNOWS]->(c) "
               f"WHERE a.num < {bound} AND b.num < {bound} AND c.num < {bound} RETURN count(*)")
    dk_text = ("SELECT count(*) FROM knows e1 JOIN knows e2 ON e2.src = e1.dst "
               "JOIN knows e3 ON e3.src = e1.src AND e3.dst = e2.dst "
               f"WHERE e1.src < {bound} AND e1.dst < {bound} AND e2.dst < {bound}")
    res = {"velvaroot": measure(lambda: vr_rows(db, vr_text, **opts)[0][0], args.repeat),
           "kuzu": measure(lambda: kz.execute(kz_text).get_next()[0], args.repeat),
           "duckdb": measure(lambda: dk.execute(dk_text).fetchone()[0], args.repeat)}
    answers = [r[2] for r in res.values()]
    report(f"triangle count, {bound:,}-node subgraph ({answers[1]:,} triangles)", opts_note(opts),
           {k: v[:2] for k, v in res.items()}, answers[0] == answers[1] == answers[2])


def q_fof(db, kz, dk, args, opts, hub):
    vr_text = ("MATCH (a:Person {elementKey: $k})-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) "
               "WHERE c <> a AND NOT EXISTS { MATCH (a)-[:KNOWS]->(c) RETURN c } RETURN count(DISTINCT c) AS n")
    kz_text = ("MATCH (a:Person {num: $n})-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) "
               "WHERE c <> a AND NOT EXISTS { MATCH (a)-[:KNOWS]->(c) } RETURN count(DISTINCT c)")
    dk_text = ("SELECT count(DISTINCT e2.dst) FROM knows e1 JOIN knows e2 ON e2.src = e1.dst "
               "WHERE e1.src = $n AND e2.dst <> $n AND NOT EXISTS "
               "(SELECT 1 FROM knows e3 WHERE e3.src = $n AND e3.dst = e2.dst)")
    res = {"velvaroot": measure(lambda: vr_rows(db, vr_text, {"k": f"p{hub}"}, **opts)[0][0], args.repeat),
           "kuzu": measure(lambda: kz.execute(kz_text, {"n": hub}).get_next()[0], args.repeat),
           "duckdb": measure(lambda: dk.execute(dk_text, {"n": hub}).fetchone()[0], args.repeat)}
    answers = [r[2] for r in res.values()]
    report(f"friends of friends who are not friends, NOT EXISTS ({answers[1]:,} persons)", opts_note(opts),
           {k: v[:2] for k, v in res.items()}, answers[0] == answers[1] == answers[2])


def q_set(db, kz, dk, args, opts):
    # One city per run so that every run writes a value that differs from the stored one.
    counter = iter(range(1_000_000))
    vr_text = "MATCH (p:Person) WHERE p.city = 'city3' SET p.score = $v"
    kz_text = "MATCH (p:Person) WHERE p.city = 'city3' SET p.score = $v"
    dk_text = "UPDATE persons SET score = $v WHERE city = 'city3'"
    kz.execute("ALTER TABLE Person ADD score INT64")
    dk.execute("ALTER TABLE persons ADD COLUMN score BIGINT")

    def vr():
        stats = db.execute_gql(vr_text, {"v": next(counter)}, **opts)["mutation_stats"]
        return stats["nodes_updated"]

    def kz_run():
        kz.execute(kz_text, {"v": next(counter)})
        return kz.execute("MATCH (p:Person) WHERE p.city = 'city3' RETURN count(*)").get_next()[0]

    def dk_run():
        return dk.execute(dk_text, {"v": next(counter)}).fetchone()[0]

    res = {"velvaroot": measure(vr, args.repeat), "kuzu": measure(kz_run, args.repeat),
           "duckdb": measure(dk_run, args.repeat)}
    answers = [r[2] for r in res.values()]
    report(f"SET a property on {answers[0]:,} matched nodes, one statement", opts_note(opts),
           {k: v[:2] for k, v in res.items()}, answers[0] == answers[1] == answers[2])


def q_set_scale(root, sizes):
    print("SET on n matched nodes, one statement (velvaroot alone; own database per n)")
    rng = np.random.default_rng(5)
    last = None
    for n in sizes:
        path = os.path.join(root, f"set-{n}")
        ages = rng.integers(0, 80, size=n)
        cities = rng.integers(0, len(CITIES), size=n)
        db = velvaroot.VelvaRoot.open(path)
        db.ingest_mode()
        for s in range(0, n, CHUNK):
            db.batch_upsert_nodes_binary(node_buffer(ages, cities, s, min(CHUNK, n - s)))
        db.end_ingest()
        begin = time.perf_counter()
        stats = db.execute_gql("MATCH (p:Person) SET p.score = 1", allow_full_scan=True, **WIDE)["mutation_stats"]
        spent = time.perf_counter() - begin
        assert stats["nodes_updated"] == n, stats
        per = spent / n * 1e6
        grow = f"   x{spent / last[1]:.1f} time for x{n / last[0]:.0f} nodes" if last else ""
        print(f"  n={n:>9,}   {spent * 1e3:10.1f} ms   {per:6.2f} us/node{grow}", flush=True)
        last = (n, spent)
        db.close()
        shutil.rmtree(path, ignore_errors=True)


FIRST_READ_CHILD = r"""
import sys, time, json
system, path, key = sys.argv[1], sys.argv[2], sys.argv[3]
if system == "velvaroot":
    import velvaroot
    t0 = time.perf_counter(); db = velvaroot.VelvaRoot.open(path); t1 = time.perf_counter()
    node = db.get_node_by_key("Person", "p" + key); t2 = time.perf_counter()
    answer = node.props["num"]
    t3 = time.perf_counter(); db.get_node_by_key("Person", "p1"); t4 = time.perf_counter()
else:
    import kuzu
    t0 = time.perf_counter(); db = kuzu.Database(path); conn = kuzu.Connection(db); t1 = time.perf_counter()
    answer = conn.execute("MATCH (p:Person {num: $n}) RETURN p.num", {"n": int(key)}).get_next()[0]
    t2 = time.perf_counter()
    t3 = time.perf_counter(); conn.execute("MATCH (p:Person {num: 1}) RETURN p.num").get_next(); t4 = time.perf_counter()
print(json.dumps({"open": t1 - t0, "first": t2 - t1, "second": t4 - t3, "answer": answer}))
"""


def q_first_read(root, nodes):
    rng = np.random.default_rng(9)
    ages = rng.integers(0, 80, size=nodes)
    cities = rng.integers(0, len(CITIES), size=nodes)
    vr_path = os.path.join(root, "first-vr")
    db = velvaroot.VelvaRoot.open(vr_path)
    db.ingest_mode()
    for s in range(0, nodes, CHUNK):
        db.batch_upsert_nodes_binary(node_buffer(ages, cities, s, min(CHUNK, nodes - s)))
    db.end_ingest()
    db.close()
    kz_path = os.path.join(root, "first-kz")
    load_kuzu(kz_path, root, ages, cities, np.zeros(0, dtype=np.int64), np.zeros(0, dtype=np.int64))
    key = str(nodes // 2 + 7)
    out = {}
    for system, path in (("velvaroot", vr_path), ("kuzu", kz_path)):
        best = None
        for _ in range(3):
            done = subprocess.run([sys.executable, "-c", FIRST_READ_CHILD, system, path, key],
                                  check=True, capture_output=True, text=True)
            got = json.loads(done.stdout)
            assert got["answer"] == int(key), got
            best = got if best is None or got["first"] < best["first"] else best
        out[system] = best
    print(f"first get_node_by_key after open, {nodes:,} nodes (fresh process; best of 3)")
    for system, got in out.items():
        print(f"  {system:<10} open {got['open'] * 1e3:9.2f} ms   first read {got['first'] * 1e3:9.2f} ms   "
              f"second read {got['second'] * 1e3:8.3f} ms")
    t = out["velvaroot"]["first"] / out["kuzu"]["first"]
    print(f"  velvaroot / kuzu     first read {t:8.2f}x   open + first read "
          f"{(out['velvaroot']['open'] + out['velvaroot']['first']) / (out['kuzu']['open'] + out['kuzu']['first']):.2f}x")
    ROWS.append((f"first get_node_by_key after open, {nodes:,} nodes", out["velvaroot"]["first"],
                 [f"kuzu time {t:7.2f}x"]))


def q_paging(db, args, opts, anchor, page_size):
    text = ("MATCH (a:Person {elementKey: $k})-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) "
            "RETURN elementKey(b) AS b, elementKey(c) AS c")
    params = {"k": f"p{anchor}"}
    opts = {k: v for k, v in opts.items() if k != "max_rows"}

    def unpaged():
        return sorted(map(tuple, vr_rows(db, text, params, **opts)))

    def paged():
        rows, cursor = [], None
        while True:
            page = db.execute_gql(text, params, compact_rows=True, max_rows=page_size, cursor=cursor, **opts)
            rows.extend(map(tuple, page["rows"]))
            cursor = page.get("next_cursor")
            if cursor is None:
                return sorted(rows)

    one = measure(unpaged, args.repeat)
    paging = measure(paged, 1)
    assert one[2] == paging[2], "paged answer differs from the unpaged one"
    print(f"paging {len(one[2]):,} rows at page size {page_size} (2-hop from one anchor)  [{opts_note(opts)}]")
    print(f"  unpaged    {one[0] * 1e3:11.2f} ms")
    print(f"  paged      {paging[0] * 1e3:11.2f} ms   {paging[0] / one[0]:8.1f}x the unpaged run")
    ROWS.append((f"paging {len(one[2]):,} rows at page size {page_size}", paging[0],
                 [f"unpaged time {paging[0] / one[0]:7.1f}x"]))


def q_paging_scan(db, args, opts, page_size):
    text = "MATCH (p:Person) WHERE p.age >= 78 RETURN elementKey(p) AS k, p.age AS age"
    opts = {k: v for k, v in opts.items() if k != "max_rows"}

    def unpaged():
        return list(map(tuple, vr_rows(db, text, **opts)))

    def paged():
        rows, cursor = [], None
        while True:
            page = db.execute_gql(text, None, compact_rows=True, max_rows=page_size, cursor=cursor, **opts)
            rows.extend(map(tuple, page["rows"]))
            cursor = page.get("next_cursor")
            if cursor is None:
                return rows

    one = measure(unpaged, args.repeat)
    paging = measure(paged, 1)
    assert one[2] == paging[2], "paged answer differs from the unpaged one"
    print(f"paging {len(one[2]):,} rows at page size {page_size} (filtered label scan)  [{opts_note(opts)}]")
    print(f"  unpaged    {one[0] * 1e3:11.2f} ms")
    print(f"  paged      {paging[0] * 1e3:11.2f} ms   {paging[0] / one[0]:8.1f}x the unpaged run")
    ROWS.append((f"paging {len(one[2]):,} scan rows at page size {page_size}", paging[0],
                 [f"unpaged time {paging[0] / one[0]:7.1f}x"]))


def guarded(name, section, *args):
    """Runs one section; a velvaroot refusal is printed and kept in the summary instead of ending the run."""
    try:
        section(*args)
    except velvaroot.VelvaRootError as error:
        print(f"{name}: velvaroot refused: {error}", flush=True)
        ROWS.append((name, float("nan"), [f"refused: {str(error)[:90]}"]))


def opts_note(opts):
    if not opts:
        return "default caps"
    return "allow_full_scan" + (", raised caps" if "max_pipeline_rows" in opts else "")


def vr_opts(args):
    return {"allow_full_scan": True, **({} if args.default_caps else WIDE)}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--scale", type=float, default=1.0, help="1 = 100k persons and 1.5M edges")
    parser.add_argument("--seed", type=int, default=17)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--only", default="", help="comma-separated section names (see the list above)")
    parser.add_argument("--set-sizes", default="10000,100000", help="n for the setscale section")
    parser.add_argument("--first-read-nodes", type=int, default=None, help="default 1M x scale")
    parser.add_argument("--page-size", type=int, default=2)
    parser.add_argument("--default-caps", action="store_true",
                        help="run velvaroot's whole-label queries with allow_full_scan alone")
    args = parser.parse_args()
    only = set(filter(None, args.only.split(",")))
    want = (lambda name: not only or name in only)

    persons = max(1000, int(100_000 * args.scale))
    edges = int(1_500_000 * args.scale)
    root = tempfile.mkdtemp(prefix="vr-queries-")
    try:
        graph_sections = {"top10", "groupby", "triangles", "fof", "set", "paging", "pagingscan"}
        if not only or only & graph_sections:
            src, dst, ages, cities = social_graph(persons, edges, args.seed)
            print(f"graph: {persons:,} persons, {len(src):,} KNOWS edges (seed {args.seed})", flush=True)
            begin = time.perf_counter()
            db = load_velvaroot(os.path.join(root, "vr"), ages, cities, src, dst)
            vr_load = time.perf_counter() - begin
            begin = time.perf_counter()
            _, kz = load_kuzu(os.path.join(root, "kz"), root, ages, cities, src, dst)
            kz_load = time.perf_counter() - begin
            begin = time.perf_counter()
            dk = load_duckdb(os.path.join(root, "dk.duckdb"), ages, cities, src, dst)
            dk_load = time.perf_counter() - begin
            print(f"load: velvaroot {vr_load:.1f} s, kuzu {kz_load:.1f} s, duckdb {dk_load:.1f} s", flush=True)
            out_degree = np.bincount(src, minlength=persons)
            hub = int(np.argmax(out_degree))
            opts = vr_opts(args)
            if want("top10"):
                guarded("top10", q_top10, db, kz, dk, args, opts)
            if want("groupby"):
                guarded("groupby", q_groupby, db, kz, dk, args, opts)
            if want("triangles"):
                guarded("triangles", q_triangles, db, kz, dk, args, opts, persons)
            if want("fof"):
                guarded("fof", q_fof, db, kz, dk, args, opts, hub)
            if want("paging"):
                # The anchor whose 2-hop answer is nearest 2,255 rows (the size the issue measured).
                two_hop = np.zeros(persons, dtype=np.int64)
                np.add.at(two_hop, src, out_degree[dst])
                anchor = int(np.argmin(np.abs(two_hop - int(2255 * min(1.0, args.scale * 10)))))
                guarded("paging", q_paging, db, args, {} if args.default_caps else WIDE, anchor, args.page_size)
            if want("pagingscan"):
                guarded("pagingscan", q_paging_scan, db, args, vr_opts(args), args.page_size)
            if want("set"):
                guarded("set", q_set, db, kz, dk, args, opts)
            db.close()
        if want("setscale"):
            q_set_scale(root, [int(x) for x in args.set_sizes.split(",") if x])
        if want("firstread"):
            q_first_read(root, args.first_read_nodes or int(1_000_000 * args.scale))
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("\nsummary (velvaroot time; ratios velvaroot / peer)")
    for name, spent, ratios in ROWS:
        print(f"  {name:<62} {spent * 1e3:10.2f} ms   " + "   ".join(ratios))


if __name__ == "__main__":
    main()
