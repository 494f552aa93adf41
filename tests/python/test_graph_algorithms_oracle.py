"""Components, traversal and exact PageRank against a plain Python oracle over the same writes.

The graph is written in rounds, each flushed before the next, so that its edges lie in several segments
and the memtable at once; later rounds delete nodes and edges, rewrite edges (newer versions of the same
edge with other weights), add a label to some nodes, and finally a prune policy hides the light nodes.
The oracle keeps what was written and computes each answer from the edges a reader must see: not
deleted, between two nodes that are neither deleted nor hidden.
"""

import random

import pytest

DB_OPTIONS = dict(memtable_flush_threshold=1 << 30, compact_after_n_flushes=1000, edge_uniqueness=True)

LIGHT = 0.25


class Oracle:
    def __init__(self):
        self.nodes = {}  # id -> {"labels": set, "weight": float, "deleted": bool}
        self.edges = {}  # id -> {"from", "to", "label", "weight", "deleted"}
        self.pruning = False

    def visible(self, n):
        node = self.nodes.get(n)
        if node is None or node["deleted"]:
            return False
        return not (self.pruning and node["weight"] <= 0.5)

    def usable(self, labels=None):
        for eid, e in sorted(self.edges.items()):
            if e["deleted"] or not self.visible(e["from"]) or not self.visible(e["to"]):
                continue
            if labels is not None and e["label"] not in labels:
                continue
            yield eid, e

    def components(self, labels=None, node_label=None):
        members = sorted(n for n in self.nodes if self.visible(n) and (node_label is None or node_label in self.nodes[n]["labels"]))
        parent = {n: n for n in members}

        def find(x):
            while parent[x] != x:
                parent[x] = parent[parent[x]]
                x = parent[x]
            return x

        for _, e in self.usable(labels):
            if e["from"] in parent and e["to"] in parent:
                a, b = find(e["from"]), find(e["to"])
                if a != b:
                    parent[max(a, b)] = min(a, b)
        return {n: find(n) for n in members}

    def adjacency(self, direction):
        adj = {}
        for eid, e in self.usable():
            if direction in ("outgoing", "both"):
                adj.setdefault(e["from"], []).append((e["to"], eid))
            if direction in ("incoming", "both") and not (direction == "both" and e["from"] == e["to"]):
                adj.setdefault(e["to"], []).append((e["from"], eid))
        return adj

    def two_hops(self, start, direction):
        """(node, depth, smallest (parent, edge) into it) of a 2-level breadth-first walk."""
        adj = self.adjacency(direction)
        seen = {start}
        frontier = [start]
        out = []
        for depth in (1, 2):
            reached = {}
            for parent in sorted(frontier):
                for node, edge in adj.get(parent, []):
                    if node in seen:
                        continue
                    best = reached.get(node)
                    if best is None or (parent, edge) < best:
                        reached[node] = (parent, edge)
            for node in sorted(reached):
                out.append((node, depth, reached[node][1]))
            seen.update(reached)
            frontier = list(reached)
        return out


def build(db, rng):
    oracle = Oracle()
    ids = []
    for round_ in range(4):
        for i in range(30):
            weight = LIGHT if rng.random() < 0.2 else 1.0
            n = db.upsert_node("N", f"r{round_}n{i}", weight=weight)
            oracle.nodes[n] = {"labels": {"N"}, "weight": weight, "deleted": False}
            ids.append(n)
        live = [n for n in ids if not oracle.nodes[n]["deleted"]]
        for _ in range(90):
            a, b = rng.choice(live), rng.choice(live)
            label = rng.choice(["R", "S"])
            weight = rng.choice([0.5, 1.0, 2.0])
            eid = db.upsert_edge(a, b, label, weight=weight)
            oracle.edges[eid] = {"from": a, "to": b, "label": label, "weight": weight, "deleted": False}
        if round_ > 0:
            for eid in rng.sample(sorted(oracle.edges), 25):
                e = oracle.edges[eid]
                if e["deleted"] or oracle.nodes[e["from"]]["deleted"] or oracle.nodes[e["to"]]["deleted"]:
                    continue
                if rng.random() < 0.5:
                    db.delete_edge(eid)
                    e["deleted"] = True
                else:
                    # The same triple: a newer version of the same edge shadows the flushed one.
                    e["weight"] = rng.choice([0.5, 3.0])
                    assert db.upsert_edge(e["from"], e["to"], e["label"], weight=e["weight"]) == eid
            for n in rng.sample(live, 4):
                db.delete_node(n)
                oracle.nodes[n]["deleted"] = True
            for n in rng.sample([n for n in ids if not oracle.nodes[n]["deleted"]], 10):
                db.add_node_label(n, "K")
                oracle.nodes[n]["labels"].add("K")
        if round_ < 3:
            db.flush()
    return oracle, ids


@pytest.mark.parametrize("seed", [3, 17])
def test_components_traversal_and_pagerank_match_the_oracle(db, seed):
    rng = random.Random(seed)
    oracle, ids = build(db, rng)
    for pruning in (False, True):
        if pruning:
            db.set_prune_policy("light", max_weight=0.5)
            oracle.pruning = True
        assert db.connected_components() == oracle.components()
        assert db.connected_components(edge_label_filter=["R"]) == oracle.components({"R"})
        node_filter = {"labels": ["K"], "mode": "any"}
        assert db.connected_components(node_label_filter=node_filter) == oracle.components(node_label="K")

        starts = [n for n in ids if oracle.visible(n)][:: 7]
        for direction in ("outgoing", "incoming", "both"):
            for s in starts:
                got = [(h.node_id, h.depth, h.via_edge_id) for h in db.traverse(s, 2, direction=direction).items]
                assert got == oracle.two_hops(s, direction), (s, direction)

        # Exact PageRank: the power iteration of the definition over the usable outgoing edges.
        seeds = [n for n in ids if oracle.visible(n)][:3]
        result = db.personalized_pagerank(seeds, max_iterations=50, epsilon=1e-12)
        out = {}
        for eid, e in oracle.usable():
            out.setdefault(e["from"], []).append((e["to"], e["weight"]))
        reach = set(seeds)
        frontier = list(seeds)
        while frontier:
            frontier = [t for u in frontier for t, _ in out.get(u, []) if t not in reach and not reach.add(t)]
        x = {n: (1 / len(seeds) if n in seeds else 0.0) for n in reach}
        for _ in range(result.iterations):
            y = dict.fromkeys(reach, 0.0)
            dangling = 0.0
            for u, xu in x.items():
                total = sum(w for _, w in out.get(u, []))
                if total <= 0:
                    dangling += xu
                    continue
                for t, w in out[u]:
                    y[t] += 0.85 * xu * w / total
            for s in seeds:
                y[s] += 0.15 / len(seeds) + 0.85 * dangling / len(seeds)
            x = y
        expected = {n: v for n, v in x.items() if v > 0}
        assert set(result.node_ids) == set(expected)
        for n, score in zip(result.node_ids, result.scores):
            assert score == pytest.approx(expected[n], rel=1e-9, abs=1e-15)
