"""Whole-label joins counted by GQL against a brute-force count over the same random graph.

Each graph has hubs (so that one side of a closing edge has many more edges than the other), parallel edges
and self-loops (a row that takes several matches of one edge), and, in some seeds, deleted nodes whose edges
stay stored but must not be seen, and data split between a segment and the memtable. Patterns match
homomorphically: two aliases may bind one node, and every edge is counted once per way it matches.
"""

import random
from collections import Counter

import pytest

from velvaroot import VelvaRoot

CAPS = {"allow_full_scan": True, "max_subquery_invocations": 10**6}


def build(path, seed, flush, deletes):
    rng = random.Random(seed)
    db = VelvaRoot.open(str(path))
    n = 40
    ids = [db.upsert_node(["P"], f"p{i}") for i in range(n)]
    hubs = ids[:3]
    edges = []
    for i in range(420):
        # One end in three is a hub: hub degrees are many times the others'.
        a = rng.choice(hubs) if rng.random() < 0.3 else rng.choice(ids)
        b = rng.choice(hubs) if rng.random() < 0.1 else rng.choice(ids)
        if rng.random() < 0.5:
            a, b = b, a
        copies = 2 if rng.random() < 0.05 else 1  # parallel edges
        for _ in range(copies):
            db.upsert_edge(a, b, "K")
            edges.append((a, b))
        if flush and i == 200:
            db.flush()
    for i in range(4):
        a = rng.choice(ids)
        db.upsert_edge(a, a, "K")  # self-loops
        edges.append((a, a))
    gone = set()
    if deletes:
        for victim in rng.sample(ids[3:], 4):
            db.delete_node(victim)
            gone.add(victim)
    visible = [(a, b) for a, b in edges if a not in gone and b not in gone]
    return db, visible, hubs


def counts(edges, hub):
    out = {}
    pair = Counter(edges)
    for a, b in edges:
        out.setdefault(a, []).append(b)
    two_hop = [(a, b, c) for a, b in edges for c in out.get(b, [])]
    return {
        "two_hop": len(two_hop),
        "triangle": sum(pair[(a, c)] for a, _, c in two_hop),
        "cycle": sum(pair[(c, a)] for a, _, c in two_hop),
        "anti": sum(1 for a, _, c in two_hop if c != a and pair[(a, c)] == 0),
        "hub_anti": len({c for a, _, c in two_hop if a == hub and c != a and pair[(a, c)] == 0}),
    }


QUERIES = {
    "two_hop": "MATCH (a:P)-[:K]->(b:P)-[:K]->(c:P) RETURN count(*) AS n",
    "triangle": "MATCH (a:P)-[:K]->(b:P)-[:K]->(c:P)<-[:K]-(a) RETURN count(*) AS n",
    "cycle": "MATCH (a:P)-[:K]->(b:P)-[:K]->(c:P)-[:K]->(a) RETURN count(*) AS n",
    "anti": ("MATCH (a:P)-[:K]->(b:P)-[:K]->(c:P) WHERE c <> a AND NOT EXISTS { MATCH (a)-[:K]->(c) RETURN c } "
             "RETURN count(*) AS n"),
    "hub_anti": ("MATCH (a:P {elementKey: $k})-[:K]->(b:P)-[:K]->(c:P) "
                 "WHERE c <> a AND NOT EXISTS { MATCH (a)-[:K]->(c) RETURN c } RETURN count(DISTINCT c) AS n"),
}


@pytest.mark.parametrize("seed,flush,deletes", [(1, False, False), (2, True, False), (3, False, True),
                                                (4, True, True), (5, True, True)])
def test_join_counts_match_a_brute_force_count(tmp_path, seed, flush, deletes):
    db, edges, hubs = build(tmp_path / "db", seed, flush, deletes)
    try:
        want = counts(edges, hubs[0])
        assert want["triangle"] > 0 and want["anti"] > 0  # the graph exercises every join
        got = {}
        for name, text in QUERIES.items():
            params = {"k": "p0"} if name == "hub_anti" else None
            got[name] = db.execute_gql(text, params, **CAPS)["rows"][0]["n"]
        assert got == want
    finally:
        db.close()
