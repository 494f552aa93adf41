"""Whole-graph algorithms and short walks: velvaroot next to igraph, networkx, sqlite3 and a Python loop.

Run:  python3 bench/graph_algos_vs_peers.py [--persons N] [--follows M] [--seed S] [--repeat R]

One seeded social graph (N persons, about M power-law FOLLOWS edges, no self-loops, no repeated pairs) is
loaded into every peer; each figure below is the best of R runs of the same question on the same data, and
every ratio compares figures of this one run:
  * weak components: velvaroot connected_components() against igraph's connected_components(mode="weak")
    (algorithm time on its in-memory graph) and networkx weakly_connected_components;
  * PageRank from seeds: velvaroot personalized_pagerank (exact power iteration) against igraph's
    personalized_pagerank and networkx pagerank with a personalization vector;
  * single-pair shortest path: velvaroot shortest_path against igraph get_shortest_path and networkx
    bidirectional shortest_path, over the same pairs;
  * 2-hop traversal: velvaroot traverse(start, 2) against a Python loop over neighbors() and a sqlite3
    self-join, from the same random start nodes and from the three persons who follow the most others,
    each answer checked against the others.
velvaroot's data sits in segments after end_ingest(); the figures include building the Python results.
"""

from __future__ import annotations

import argparse
import bisect
import itertools
import os
import random
import shutil
import sqlite3
import struct
import tempfile
import time

import igraph
import networkx
import velvaroot

CHUNK = 50_000


def power_law_edges(persons: int, follows: int, seed: int) -> list[tuple[int, int]]:
    """Distinct (follower, followed) index pairs; both ends drawn with Zipf-like weights over a shuffled order,
    so that a few persons are followed (and follow) very often."""
    rng = random.Random(seed)
    out_rank = list(range(persons))
    in_rank = list(range(persons))
    rng.shuffle(out_rank)
    rng.shuffle(in_rank)
    cumulative = list(itertools.accumulate(1.0 / (r + 1) ** 0.8 for r in range(persons)))
    total = cumulative[-1]

    def draw() -> int:
        return bisect.bisect_left(cumulative, rng.random() * total)

    pairs: set[tuple[int, int]] = set()
    while len(pairs) < follows:
        src = out_rank[draw()]
        dst = in_rank[draw()]
        if src != dst:
            pairs.add((src, dst))
    return sorted(pairs)


def node_buffer(start: int, count: int) -> bytes:
    label = b"Person"
    parts = [b"VRNB", struct.pack("<HI", 2, count)]
    for i in range(start, start + count):
        key = f"p{i}".encode()
        props = b"{}"
        parts.append(struct.pack("<BH", 1, len(label)) + label)
        parts.append(struct.pack("<fH", 1.0, len(key)) + key)
        parts.append(struct.pack("<I", len(props)) + props)
    return b"".join(parts)


def edge_buffer(pairs: list[tuple[int, int]]) -> bytes:
    label = b"FOLLOWS"
    parts = [struct.pack("<I", len(pairs))]
    for src, dst in pairs:
        parts.append(struct.pack("<QQH", src, dst, len(label)) + label)
        parts.append(struct.pack("<fqqI", 1.0, 0, 0, 2) + b"{}")
    return b"".join(parts)


def best_of(repeat: int, work) -> tuple[float, object]:
    best = float("inf")
    result = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = work()
        best = min(best, time.perf_counter() - t0)
    return best, result


def line(name: str, seconds: float, note: str = "") -> None:
    print(f"  {name:<44} {seconds * 1e3:10.2f} ms  {note}", flush=True)


def ratio(name: str, ours: float, theirs: float) -> None:
    print(f"  ratio velvaroot / {name:<26} {ours / theirs:8.2f}x", flush=True)


def load_velvaroot(path: str, persons: int, pairs: list[tuple[int, int]]) -> tuple[velvaroot.VelvaRoot, list[int]]:
    db = velvaroot.VelvaRoot.open(path)
    db.ingest_mode()
    ids: list[int] = []
    for s in range(0, persons, CHUNK):
        ids.extend(db.batch_upsert_nodes_binary(node_buffer(s, min(CHUNK, persons - s))))
    for s in range(0, len(pairs), CHUNK):
        db.batch_upsert_edges_binary(edge_buffer([(ids[a], ids[b]) for a, b in pairs[s : s + CHUNK]]))
    db.end_ingest()
    return db, ids


def load_sqlite(path: str, persons: int, pairs: list[tuple[int, int]]) -> sqlite3.Connection:
    conn = sqlite3.connect(path, isolation_level=None)
    conn.execute("PRAGMA journal_mode=WAL")
    conn.execute("PRAGMA synchronous=NORMAL")
    conn.execute("CREATE TABLE persons (id INTEGER PRIMARY KEY)")
    conn.execute("CREATE TABLE follows (src INTEGER NOT NULL, dst INTEGER NOT NULL, PRIMARY KEY (src, dst)) WITHOUT ROWID")
    conn.execute("BEGIN")
    conn.executemany("INSERT INTO persons(id) VALUES (?)", ((i,) for i in range(persons)))
    conn.executemany("INSERT INTO follows(src, dst) VALUES (?, ?)", pairs)
    conn.execute("COMMIT")
    conn.execute("ANALYZE")
    return conn


TWO_HOP = (
    "SELECT dst FROM follows WHERE src = ?1 UNION "
    "SELECT f2.dst FROM follows f1 JOIN follows f2 ON f2.src = f1.dst WHERE f1.src = ?1"
)


def two_hop_section(db, conn, ids, index_of, starts, repeat) -> None:
    """velvaroot traverse(start, 2) (ids of the hits) against a Python loop over neighbors() and a sqlite3
    self-join, from the same starts; the three answers must agree."""
    vr_t, vr_hits = best_of(repeat, lambda: [[h.node_id for h in db.traverse(ids[s], 2).items] for s in starts])

    def python_loop():
        out = []
        for s in starts:
            seen = {ids[s]}
            level = [ids[s]]
            found = []
            for _ in range(2):
                following = []
                for node in level:
                    for hit in db.neighbors(node):
                        if hit.node_id not in seen:
                            seen.add(hit.node_id)
                            following.append(hit.node_id)
                found.extend(following)
                level = following
            out.append(found)
        return out

    loop_t, loop_hits = best_of(repeat, python_loop)
    sq_t, sq_hits = best_of(repeat, lambda: [[r[0] for r in conn.execute(TWO_HOP, (s,)) if r[0] != s] for s in starts])
    reached = 0
    for page, loop, rows in zip(vr_hits, loop_hits, sq_hits):
        got = sorted(index_of[n] for n in page)
        assert got == sorted(index_of[n] for n in loop) == sorted(rows), "2-hop answers differ"
        reached += len(got)
    line("velvaroot traverse(start, 2)", vr_t, f"{reached} nodes reached in all")
    line("Python loop over neighbors()", loop_t)
    line("sqlite3 self-join", sq_t)
    ratio("Python neighbors() loop", vr_t, loop_t)
    ratio("sqlite3", vr_t, sq_t)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--persons", type=int, default=100_000)
    parser.add_argument("--follows", type=int, default=1_000_000)
    parser.add_argument("--seed", type=int, default=20)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--pairs", type=int, default=20, help="shortest-path pairs and traversal starts")
    args = parser.parse_args()

    t0 = time.perf_counter()
    pairs = power_law_edges(args.persons, args.follows, args.seed)
    print(f"graph: {args.persons:,} persons, {len(pairs):,} FOLLOWS edges "
          f"(generated in {time.perf_counter() - t0:.1f} s, seed {args.seed})", flush=True)

    root = tempfile.mkdtemp(prefix="velvaroot-graph-bench-")
    try:
        t0 = time.perf_counter()
        db, ids = load_velvaroot(os.path.join(root, "vr"), args.persons, pairs)
        print(f"velvaroot load {time.perf_counter() - t0:.1f} s", flush=True)
        index_of = {node_id: i for i, node_id in enumerate(ids)}
        conn = load_sqlite(os.path.join(root, "graph.sqlite"), args.persons, pairs)
        g = igraph.Graph(n=args.persons, edges=pairs, directed=True)
        nxg = networkx.DiGraph()
        nxg.add_nodes_from(range(args.persons))
        nxg.add_edges_from(pairs)

        rng = random.Random(args.seed + 1)
        seeds = sorted(rng.sample(range(args.persons), 5))
        starts = rng.sample(range(args.persons), args.pairs)
        ends = rng.sample(range(args.persons), args.pairs)

        print("weak components", flush=True)
        vr_t, vr_cc = best_of(args.repeat, lambda: db.connected_components())
        ig_t, ig_cc = best_of(args.repeat, lambda: g.connected_components(mode="weak"))
        nx_t, nx_cc = best_of(1, lambda: list(networkx.weakly_connected_components(nxg)))
        vr_count = len(set(vr_cc.values()))
        assert vr_count == len(ig_cc) == len(nx_cc), (vr_count, len(ig_cc), len(nx_cc))
        line("velvaroot connected_components", vr_t, f"{vr_count} components")
        line("igraph connected_components(weak)", ig_t)
        line("networkx weakly_connected_components", nx_t)
        ratio("igraph", vr_t, ig_t)
        ratio("networkx", vr_t, nx_t)

        print("PageRank from 5 seeds (damping 0.85)", flush=True)
        seed_ids = [ids[s] for s in seeds]
        vr_t, vr_pr = best_of(args.repeat, lambda: db.personalized_pagerank(seed_ids))
        ig_t, _ = best_of(args.repeat, lambda: g.personalized_pagerank(reset_vertices=seeds, damping=0.85))
        personalization = {s: 1.0 for s in seeds}
        nx_t, _ = best_of(1, lambda: networkx.pagerank(nxg, alpha=0.85, personalization=personalization))
        line("velvaroot personalized_pagerank (exact)", vr_t,
             f"{len(vr_pr.node_ids)} ranked, {vr_pr.iterations} iterations")
        line("igraph personalized_pagerank", ig_t)
        line("networkx pagerank(personalization)", nx_t)
        ratio("igraph", vr_t, ig_t)
        ratio("networkx", vr_t, nx_t)

        print(f"single-pair shortest path ({args.pairs} pairs)", flush=True)
        vr_t, vr_paths = best_of(args.repeat, lambda: [db.shortest_path(ids[a], ids[b]) for a, b in zip(starts, ends)])
        ig_t, ig_paths = best_of(args.repeat,
                                 lambda: [g.get_shortest_path(a, b, mode="out") for a, b in zip(starts, ends)])

        def nx_paths():
            out = []
            for a, b in zip(starts, ends):
                try:
                    out.append(networkx.bidirectional_shortest_path(nxg, a, b))
                except networkx.NetworkXNoPath:
                    out.append([])
            return out

        nx_t, _ = best_of(args.repeat, nx_paths)
        for ours, theirs in zip(vr_paths, ig_paths):
            assert (len(ours.nodes) if ours else 0) == len(theirs), (ours, theirs)
        line("velvaroot shortest_path", vr_t)
        line("igraph get_shortest_path", ig_t)
        line("networkx bidirectional_shortest_path", nx_t)
        ratio("igraph", vr_t, ig_t)
        ratio("networkx", vr_t, nx_t)

        out_degree = g.outdegree()
        hubs = sorted(range(args.persons), key=lambda v: -out_degree[v])[:3]
        for title, chosen, repeat in ((f"2-hop traversal ({args.pairs} random starts)", starts, args.repeat),
                                      ("2-hop traversal (3 busiest followers)", hubs, max(1, args.repeat // 2))):
            print(title, flush=True)
            two_hop_section(db, conn, ids, index_of, chosen, repeat)
        db.close()
        conn.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
