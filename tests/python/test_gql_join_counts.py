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


# ---- Cycles and anti-joins in every direction, over two labels, with edge properties and deleted edges.
#
# The closing edge of a cycle is matched by intersecting neighbour lists, and NOT EXISTS over one edge is
# answered for a whole batch of rows at once; each case below is a way those could part from the plain
# meaning: the direction the lists are read in, parallel edges on either side of the intersection, a
# label the lists must leave out, a property filter on the closing edge, node filters that start the
# plan from a filtered scan, and edges deleted in the memtable while a segment still lists them.

def build_labelled(path, seed, flush):
    rng = random.Random(seed)
    db = VelvaRoot.open(str(path))
    n = 30
    ids = [db.upsert_node(["P"], f"p{i}", props={"num": i}) for i in range(n)]
    num = {node: i for i, node in enumerate(ids)}
    hubs = ids[:2]
    edges = {}  # edge id -> (from, to, label, w)
    for i in range(360):
        a = rng.choice(hubs) if rng.random() < 0.3 else rng.choice(ids)
        b = rng.choice(hubs) if rng.random() < 0.1 else rng.choice(ids)
        if rng.random() < 0.5:
            a, b = b, a
        label = "K" if rng.random() < 0.75 else "L"
        w = rng.randrange(4)
        for _ in range(2 if rng.random() < 0.08 else 1):  # parallel edges
            edges[db.upsert_edge(a, b, label, props={"w": w})] = (a, b, label, w)
        if flush and i == 180:
            db.flush()
    for _ in range(3):
        a = rng.choice(ids)
        edges[db.upsert_edge(a, a, "K", props={"w": 1})] = (a, a, "K", 1)
    # Deleted after the flush: the segment still lists them, the memtable's tombstones hide them.
    for victim in rng.sample(sorted(edges), 40):
        db.delete_edge(victim)
        del edges[victim]
    return db, list(edges.values()), num, hubs


def multiplicity(edges):
    """(from, to, label) -> [w of each parallel edge]."""
    out = {}
    for a, b, label, w in edges:
        out.setdefault((a, b, label), []).append(w)
    return out


def ways(mult, x, y, label, direction, where=None):
    """The edges one pattern edge can take between x (its left node) and y: out x->y, in y->x, both."""
    def count(a, b):
        labels = ("K", "L") if label is None else (label,)
        return sum(1 for lab in labels for w in mult.get((a, b, lab), []) if where is None or where(w))
    if direction == "out":
        return count(x, y)
    if direction == "in":
        return count(y, x)
    return count(x, y) + (count(y, x) if x != y else 0)


def brute(nodes, mult, pattern, node_ok=lambda n: True):
    """Homomorphisms of a three-node pattern (a, b, c), each counted once per way its edges match."""
    total = 0
    for a in nodes:
        for b in nodes:
            ab = ways(mult, a, b, *pattern[0])
            if not ab or not (node_ok(a) and node_ok(b)):
                continue
            for c in nodes:
                if not node_ok(c):
                    continue
                total += ab * ways(mult, b, c, *pattern[1]) * ways(mult, c, a, *pattern[2])
    return total


def brute_anti(nodes, mult, closing, anchor=None):
    """(a)-[:K]->(b)-[:K]->(c), c <> a, with no edge matching `closing` from a to c: rows, or distinct c."""
    rows, distinct = 0, set()
    for a in nodes if anchor is None else [anchor]:
        for b in nodes:
            ab = ways(mult, a, b, "K", "out")
            if not ab:
                continue
            for c in nodes:
                bc = ways(mult, b, c, "K", "out")
                if bc and c != a and ways(mult, a, c, *closing) == 0:
                    rows += ab * bc
                    distinct.add(c)
    return rows if anchor is None else len(distinct)


TWO_HOP = "MATCH (a:P)-[:K]->(b:P)-[:K]->(c:P)"
# (GQL, pattern edges a-b, b-c, c-a as (label, direction read from the left node, edge filter), node filter)
CYCLE_CASES = {
    "closing_in": (f"{TWO_HOP}<-[:K]-(a)", [("K", "out"), ("K", "out"), ("K", "in")], None),
    "closing_out": (f"{TWO_HOP}-[:K]->(a)", [("K", "out"), ("K", "out"), ("K", "out")], None),
    "closing_both": (f"{TWO_HOP}-[:K]-(a)", [("K", "out"), ("K", "out"), ("K", "both")], None),
    "reversed_open": ("MATCH (a:P)<-[:K]-(b:P)<-[:K]-(c:P)-[:K]->(a)", [("K", "in"), ("K", "in"), ("K", "out")], None),
    "all_undirected": ("MATCH (a:P)-[:K]-(b:P)-[:K]-(c:P)-[:K]-(a)", [("K", "both")] * 3, None),
    "closing_other_label": (f"{TWO_HOP}<-[:L]-(a)", [("K", "out"), ("K", "out"), ("L", "in")], None),
    "closing_any_label": (f"{TWO_HOP}<-[]-(a)", [("K", "out"), ("K", "out"), (None, "in")], None),
    "mixed_labels": ("MATCH (a:P)-[:L]->(b:P)-[:K]->(c:P)<-[:L]-(a)", [("L", "out"), ("K", "out"), ("L", "in")], None),
    "closing_where": (f"{TWO_HOP}<-[r:K]-(a) WHERE r.w >= 2",
                      [("K", "out"), ("K", "out"), ("K", "in", lambda w: w >= 2)], None),
    "open_where": ("MATCH (a:P)-[:K]->(b:P)-[s:K]->(c:P)<-[:K]-(a) WHERE s.w = 1",
                   [("K", "out"), ("K", "out", lambda w: w == 1), ("K", "in")], None),
    "node_filters": (f"{TWO_HOP}<-[:K]-(a) WHERE a.num < 12 AND b.num < 12 AND c.num < 12",
                     [("K", "out"), ("K", "out"), ("K", "in")], 12),
}


@pytest.mark.parametrize("seed,flush", [(11, False), (12, True), (13, True)])
def test_cycles_and_anti_joins_match_a_brute_force_count(tmp_path, seed, flush):
    db, edges, num, hubs = build_labelled(tmp_path / "db", seed, flush)
    try:
        mult = multiplicity(edges)
        nodes = sorted(num)
        got, want = {}, {}
        for name, (text, pattern, bound) in CYCLE_CASES.items():
            node_ok = (lambda n: True) if bound is None else (lambda n, bound=bound: num[n] < bound)
            want[name] = brute(nodes, mult, pattern, node_ok)
            got[name] = db.execute_gql(f"{text} RETURN count(*) AS n", None, **CAPS)["rows"][0]["n"]
        anti = {"anti_out": ("(a)-[:K]->(c)", ("K", "out")), "anti_in": ("(a)<-[:K]-(c)", ("K", "in")),
                "anti_both": ("(a)-[:K]-(c)", ("K", "both")), "anti_label": ("(a)-[:L]->(c)", ("L", "out")),
                "anti_where": ("(a)-[r:K {w: 3}]->(c)", ("K", "out", lambda w: w == 3))}
        for name, (body, closing) in anti.items():
            want[name] = brute_anti(nodes, mult, closing)
            text = f"{TWO_HOP} WHERE c <> a AND NOT EXISTS {{ MATCH {body} RETURN c }} RETURN count(*) AS n"
            got[name] = db.execute_gql(text, None, **CAPS)["rows"][0]["n"]
            want[name + "_hub"] = brute_anti(nodes, mult, closing, anchor=hubs[0])
            text = (f"MATCH (a:P {{elementKey: 'p0'}})-[:K]->(b:P)-[:K]->(c:P) WHERE c <> a AND NOT EXISTS "
                    f"{{ MATCH {body} RETURN c }} RETURN count(DISTINCT c) AS n")
            got[name + "_hub"] = db.execute_gql(text, None, **CAPS)["rows"][0]["n"]
        # Paths between two keyed nodes: the second edge is read from the one node its far end may be.
        by_num = {i: node for node, i in num.items()}
        keyed = {"out_out": ("-[:K]->(b:P)-[:K]->", ("K", "out"), ("K", "out")),
                 "out_in": ("-[:K]->(b:P)<-[:K]-", ("K", "out"), ("K", "in")),
                 "in_both": ("<-[:K]-(b:P)-[]-", ("K", "in"), (None, "both"))}
        for name, (middle, first, second) in keyed.items():
            for ka, kc in ((0, 1), (1, 0), (0, 0), (2, 5)):
                a, c = by_num[ka], by_num[kc]
                want[f"{name}_{ka}_{kc}"] = sum(ways(mult, a, b, *first) * ways(mult, b, c, *second) for b in nodes)
                text = f"MATCH (a:P {{elementKey: 'p{ka}'}}){middle}(c:P {{elementKey: 'p{kc}'}}) RETURN count(*) AS n"
                got[f"{name}_{ka}_{kc}"] = db.execute_gql(text, None, **CAPS)["rows"][0]["n"]
        assert all(want[k] > 0 for k in ("closing_in", "closing_where", "node_filters", "anti_out")), want
        assert got == want, f"seed {seed}"
    finally:
        db.close()
