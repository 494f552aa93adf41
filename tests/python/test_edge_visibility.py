"""Edges are there only with both endpoints: every read that hands out edges hides an edge whose endpoint is
deleted or hidden by a prune policy, the same edges before and after a compaction drops them for good."""

import random

import pytest

DB_OPTIONS = dict(memtable_flush_threshold=4096, compact_after_n_flushes=1000)


def edge_reads(db, node_ids, edge_ids, labels):
    """Everything the edge reads show, in comparable form."""
    out = {}
    out["get_edge"] = {e: (db.get_edge(e) or None) and db.get_edge(e).id for e in edge_ids}
    out["get_edges"] = [e.id if e else None for e in db.get_edges(edge_ids)]
    for label in labels:
        out["edges_by_label", label] = sorted(db.edges_by_label(label))
        out["get_edges_by_label", label] = sorted(e.id for e in db.get_edges_by_label(label))
        out["count", label] = db.count_edges_by_label(label)
        for limit in (1, 3):
            ids, after = [], None
            while True:
                page = db.edges_by_label_paged(label, limit=limit, after=after)
                ids.extend(page.items)
                if page.next_cursor is None:
                    break
                after = page.next_cursor
            out["paged", label, limit] = ids
        pages, after = [], None
        while True:
            page = db.get_edges_by_label_paged(label, limit=2, after=after)
            pages.extend(e.id for e in page.items)
            if page.next_cursor is None:
                break
            after = page.next_cursor
        out["get_paged", label] = pages
    for n in node_ids:
        for direction in ("outgoing", "incoming", "both"):
            out["neighbors", n, direction] = sorted(h.edge_id for h in db.neighbors(n, direction=direction))
            paged, after = [], None
            while True:
                page = db.neighbors_paged(n, direction=direction, limit=2, after=after)
                paged.extend(h.edge_id for h in page.items)
                if page.next_cursor is None:
                    break
                after = page.next_cursor
            out["neighbors_paged", n, direction] = sorted(paged)
    for direction in ("outgoing", "incoming", "both"):
        out["degrees", direction] = db.degrees(node_ids, direction=direction)
    return out


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_edge_reads_hide_edges_of_pruned_and_deleted_endpoints_before_and_after_compaction(db, seed):
    rng = random.Random(seed)
    nodes = {}  # id -> weight
    edges = {}  # id -> (from, to, label)
    deleted = set()
    for round_ in range(4):
        for i in range(30):
            weight = rng.choice([0.25, 1.0])
            nodes[db.upsert_node(["P"], f"{round_}-{i}", weight=weight, props={"pad": "x" * 30})] = weight
        live = sorted(set(nodes) - deleted)
        for _ in range(40):
            a, b = rng.choice(live), rng.choice(live)
            label = rng.choice(["R", "S"])
            edges[db.upsert_edge(a, b, label, props={"pad": "y" * 30})] = (a, b, label)
        # An edge that the delete below does not cascade to (no longer valid), and one written after it.
        victim = rng.choice(live)
        expired = db.upsert_edge(victim, rng.choice(live), "R", valid_from=0, valid_to=1)
        edges[expired] = (victim, db.get_edge(expired).to_id, "R")
        db.delete_node(victim)
        deleted.add(victim)
        survivor = rng.choice(sorted(set(nodes) - deleted))
        late = db.upsert_edge(survivor, victim, "S")
        edges[late] = (survivor, victim, "S")
        if round_ < 3:
            db.flush()
    db.set_prune_policy("light", max_weight=0.5, label="P")

    def shown(e):
        a, b, _ = edges[e]
        return all(n not in deleted and nodes[n] > 0.5 for n in (a, b))

    node_ids = sorted(nodes)
    edge_ids = sorted(edges)
    before = edge_reads(db, node_ids, edge_ids, ["R", "S"])
    expected = [e for e in edge_ids if shown(e)]
    assert [e for e in before["get_edges"] if e is not None] == expected
    assert sorted(before["edges_by_label", "R"] + before["edges_by_label", "S"]) == expected
    assert before["count", "R"] + before["count", "S"] == len(expected)
    for n in node_ids:
        incident = sorted(e for e in expected if n in edges[e][:2])
        assert before["neighbors", n, "both"] == incident
        assert before["neighbors_paged", n, "both"] == incident
        assert before["degrees", "both"].get(n, 0) == len(set(incident)), n
    for e in edge_ids:
        a, b, label = edges[e]
        found = db.get_edge_by_triple(a, b, label)
        assert (found is not None) == shown(e) or any(
            shown(o) and edges[o] == edges[e] for o in edge_ids), e

    db.compact()
    after = edge_reads(db, node_ids, edge_ids, ["R", "S"])
    assert after == before


def test_an_edge_to_a_deleted_node_is_neither_listed_nor_counted(db):
    a, b = db.upsert_node(["P"], "a"), db.upsert_node(["P"], "b")
    db.delete_node(b)
    e = db.upsert_edge(a, b, "R")
    for flush in (False, True):
        if flush:
            db.flush()
        assert db.get_edge(e) is None and db.get_edges([e]) == [None]
        assert db.get_edge_by_triple(a, b, "R") is None
        assert list(db.edges_by_label("R")) == [] and db.count_edges_by_label("R") == 0
        assert db.neighbors(a) == [] and list(db.neighbors_paged(a).items) == []
        assert db.degrees([a]) == {} and db.degrees([a], direction="both") == {}


def build_graph(db, seed, with_policy):
    """Nodes in four rounds (three flushed to segments, the last in the memtable), edges among them, a node
    deleted each round, and edges written afterwards that reach deleted nodes (in the same source and in
    older ones) and, with the policy, prune-hidden ones. Returns (nodes, edges, hidden endpoints)."""
    rng = random.Random(seed)
    nodes = {}  # id -> weight
    edges = {}  # id -> (from, to)
    deleted = []
    for round_ in range(4):
        for i in range(14):
            weight = rng.choice([0.25, 1.0, 1.0])
            nodes[db.upsert_node(["P"], f"{round_}-{i}", weight=weight, sparse_vector=[(1, 1.0 + i)])] = weight
        live = sorted(set(nodes) - set(deleted))
        for _ in range(30):
            a, b = rng.choice(live), rng.choice(live)
            edges[db.upsert_edge(a, b, rng.choice(["R", "S"]), weight=rng.choice([0.5, 1.0, 3.0]))] = (a, b)
        victim = rng.choice(live)
        db.delete_node(victim)
        deleted.append(victim)
        # Edges to every node deleted so far: the newest one here, the older ones in older sources.
        survivors = sorted(set(nodes) - set(deleted))
        for gone in deleted:
            a = rng.choice(survivors)
            edges[db.upsert_edge(a, gone, "R", weight=0.5)] = (a, gone)
            edges[db.upsert_edge(gone, a, "S", weight=0.5)] = (gone, a)
        if round_ < 3:
            db.flush()
    hidden = set(deleted)
    if with_policy:
        db.set_prune_policy("light", max_weight=0.5, label="P")
        hidden |= {n for n, w in nodes.items() if w <= 0.5}
    return nodes, edges, hidden


def graph_reads(db, node_ids, hidden):
    """What every edge-following read shows, in comparable form. PageRank takes its seeds as they are
    found, policies aside, so only shown nodes seed it (a compaction removes the hidden ones)."""
    out = {}
    starts = node_ids[::5]
    for n in starts:
        for direction in ("outgoing", "incoming", "both"):
            out["traverse", n, direction] = [(h.node_id, h.depth, h.via_edge_id)
                                             for h in db.traverse(n, 3, min_depth=0, direction=direction).items]
            out["vector_scope", n, direction] = sorted(
                h.node_id for h in db.vector_search("sparse", 100, sparse_query=[(1, 1.0)], scope_start_node_id=n,
                                                    scope_max_depth=2, scope_direction=direction))
            for what in ("degree", "sum_edge_weights", "avg_edge_weight"):
                out[what, n, direction] = getattr(db, what)(n, direction=direction)
            # Equal weights tie in the order the sources list them: the chosen weights are what must agree.
            out["top_k", n, direction] = [h.weight for h in db.top_k_neighbors(n, 4, direction=direction)]
            out["top_k_all", n, direction] = sorted(
                h.edge_id for h in db.top_k_neighbors(n, 1000, direction=direction))
            out["subgraph", n, direction] = (
                sorted(v.id for v in db.extract_subgraph(n, 2, direction=direction).nodes),
                sorted(e.id for e in db.extract_subgraph(n, 2, direction=direction).edges))
        out["component_of", n] = db.component_of(n)
        if n not in hidden:
            for algorithm in ("exact", "approx"):
                ranked = db.personalized_pagerank([n], algorithm=algorithm, max_iterations=30)
                out["pagerank", n, algorithm] = sorted(ranked.node_ids)
    out["neighbors_batch"] = {k: sorted(h.edge_id for h in v) for k, v in db.neighbors_batch(node_ids).items()}
    for a, b in zip(starts, starts[1:] + starts[:1]):
        for direction in ("outgoing", "both"):
            for weight_field in (None, "weight"):
                for max_depth in (None, 4):
                    kw = dict(direction=direction, weight_field=weight_field, max_depth=max_depth)
                    path = db.shortest_path(a, b, **kw)
                    out["shortest_path", a, b, direction, weight_field, max_depth] = (
                        None if path is None else (path.total_cost, len(path.nodes)))
                    out["all_shortest_paths", a, b, direction, weight_field, max_depth] = sorted(
                        (tuple(p.nodes), tuple(p.edges)) for p in db.all_shortest_paths(a, b, **kw))
            out["is_connected", a, b, direction] = db.is_connected(a, b, direction=direction)
    out["components"] = dict(db.connected_components())
    exported = db.export_adjacency()
    out["export"] = (list(exported.node_ids), sorted((e.from_id, e.to_id, e.weight) for e in exported.edges))
    out["query_edge_ids", "scan"] = sorted(db.query_edge_ids({"allow_full_scan": True}).items)
    out["query_edge_ids", "weight"] = sorted(
        db.query_edge_ids({"allow_full_scan": True, "filter": {"weight": {"gte": 1.0}}}).items)
    out["query_edge_ids", "ids"] = sorted(db.query_edge_ids({"ids": list(range(1, 200))}).items)
    txn = db.begin_write_txn()
    try:
        out["txn_get_edge"] = [e for e in range(1, 200) if txn.get_edge({"id": e}) is not None]
    finally:
        txn.rollback()
    for label in ("R", "S"):
        out["query_edge_ids", label] = sorted(db.query_edge_ids({"label": label}).items)
        out["query_edges_endpoints", label] = sorted(
            e.id for e in db.query_edges({"label": label, "endpoint_ids": node_ids[:20]}).items)
    return out


@pytest.mark.parametrize("with_policy", [False, True], ids=["deleted", "deleted+pruned"])
@pytest.mark.parametrize("seed", [4, 5])
def test_edge_following_reads_agree_before_and_after_compaction(db, seed, with_policy):
    nodes, edges, hidden = build_graph(db, seed, with_policy)
    node_ids = sorted(nodes)
    before = graph_reads(db, node_ids, hidden)

    # No read hands out or walks an edge with a hidden end.
    shown = {e for e, (a, b) in edges.items() if a not in hidden and b not in hidden}
    assert set(before["export"][0]).isdisjoint(hidden)
    assert before["query_edge_ids", "scan"] == sorted(shown)
    assert before["txn_get_edge"] == sorted(e for e in shown if e < 200)
    for key, value in before.items():
        if key[0] == "traverse":
            assert {node for node, _, _ in value}.isdisjoint(hidden), key
            assert {via for _, _, via in value if via is not None} <= shown, key
        elif key[0] in ("subgraph",):
            assert set(value[0]).isdisjoint(hidden) and set(value[1]) <= shown, key
        elif key[0] == "top_k_all":
            assert set(value) <= shown, key
        elif key[0] == "pagerank":
            assert set(value).isdisjoint(hidden), key
        elif key[0] == "all_shortest_paths":
            for path_nodes, path_edges in value:
                assert set(path_nodes).isdisjoint(hidden) and set(path_edges) <= shown, key
    for n, ids in before["neighbors_batch"].items():
        assert n not in hidden and set(ids) <= shown
    for n in node_ids[::5]:
        if n in hidden:
            continue
        incident = [e for e in shown if n in edges[e]]
        out_edges = [e for e in shown if edges[e][0] == n]
        assert before["degree", n, "outgoing"] == len(out_edges), n
        assert before["degree", n, "both"] == len(incident), n

    # The memtable goes to a segment first: the compaction then drops the deleted nodes' tombstones
    # together with every edge that reaches them (an edge left in a memtable would outlive the tombstone).
    db.flush()
    flushed = graph_reads(db, node_ids, hidden)
    assert {k: v for k, v in flushed.items() if v != before.get(k)} == {}
    db.compact()
    after = graph_reads(db, node_ids, hidden)
    assert {k: v for k, v in after.items() if v != before.get(k)} == {}
    assert after == before
