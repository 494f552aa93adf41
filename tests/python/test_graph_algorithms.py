"""traverse, is_connected, degree aggregates, components, PageRank, subgraph extraction and adjacency export.

The algorithms are checked against a plain model in the C++ tests; here the Python surface: argument
conversion and refusals, result classes, and the behaviours a caller relies on end to end.
"""

import math
import random

import pytest

from velvaroot import TraversalCursor, VelvaRootError


DB_OPTIONS = dict(memtable_flush_threshold=4096, compact_after_n_flushes=1000)


def chain(db, names, label="R"):
    ids = [db.upsert_node("N", name) for name in names]
    edges = [db.upsert_edge(a, b, label) for a, b in zip(ids, ids[1:])]
    return ids, edges


# ---- traverse ----


def test_traverse_levels_depth_bounds_and_scores(db):
    (s, a, b, c), (sa, ab, _) = chain(db, "sabc")
    page = db.traverse(s, 2)
    assert [(h.node_id, h.depth, h.via_edge_id) for h in page.items] == [(a, 1, sa), (b, 2, ab)]
    assert page.next_cursor is None and len(page) == 2 and page
    assert [h.score for h in page.items] == [None, None]
    only = db.traverse(s, 0, min_depth=0)
    assert [(h.node_id, h.depth, h.via_edge_id) for h in only.items] == [(s, 0, None)]
    scored = db.traverse(s, 2, decay_lambda=0.5)
    assert [h.score for h in scored.items] == [math.exp(-0.5), math.exp(-1.0)]
    assert db.traverse(s, 3, direction="incoming").items == []
    assert [h.node_id for h in db.traverse(c, 3, direction="incoming").items] == [b, a, s]


def test_traverse_pages_resume_from_cursor(db):
    hub = db.upsert_node("N", "hub")
    leaves = [db.upsert_node("N", f"leaf{i}") for i in range(5)]
    for leaf in leaves:
        db.upsert_edge(hub, leaf, "R")
    first = db.traverse(hub, 3, limit=2)
    assert [h.node_id for h in first.items] == leaves[:2]
    assert (first.next_cursor.depth, first.next_cursor.last_node_id) == (1, leaves[1])
    second = db.traverse(hub, 3, limit=2, cursor=first.next_cursor)
    assert [h.node_id for h in second.items] == leaves[2:4]
    last = db.traverse(hub, 3, limit=2, cursor=TraversalCursor(1, leaves[3]))
    assert [h.node_id for h in last.items] == leaves[4:]
    assert last.next_cursor is None
    empty = db.traverse(hub, 3, limit=0)
    assert empty.items == [] and empty.next_cursor is None and not empty


def test_traverse_emit_filter_passes_through_and_reaches_nodes_once(db):
    s = db.upsert_node("N", "s")
    mid = db.upsert_node("N", "mid")
    city = db.upsert_node(["N", "City"], "city")
    db.upsert_edge(s, mid, "R")
    db.upsert_edge(mid, city, "R")
    db.upsert_edge(s, city, "R")
    hits = db.traverse(s, 3, emit_node_label_filter={"labels": ["City"], "mode": "any"}).items
    assert [(h.node_id, h.depth) for h in hits] == [(city, 1)]
    other = db.upsert_node("N", "other")
    db.upsert_edge(mid, other, "R")
    hits = db.traverse(s, 3, emit_node_label_filter={"labels": ["N"], "mode": "all"}).items
    assert [(h.node_id, h.depth) for h in hits] == [(mid, 1), (city, 1), (other, 2)]
    assert db.traverse(s, 3, emit_node_label_filter={"labels": ["Nope"], "mode": "any"}).items == []
    assert [h.node_id for h in db.traverse(s, 3, min_depth=0, edge_label_filter=["NOPE"]).items] == [s]


def test_traverse_refusals(db):
    s = db.upsert_node("N", "s")
    with pytest.raises(VelvaRootError, match=r"^invalid operation: min_depth must be <= max_depth$"):
        db.traverse(s, 0)
    for bad in (float("nan"), float("inf"), -0.5):
        with pytest.raises(VelvaRootError, match="decay_lambda must be finite and non-negative"):
            db.traverse(s, 1, decay_lambda=bad)
    assert db.traverse(s, 0, min_depth=0, decay_lambda=-0.0).items[0].score == 1.0
    with pytest.raises(TypeError, match=r"^argument 'cursor': 'tuple' object cannot be converted to 'TraversalCursor'$"):
        db.traverse(s, 1, cursor=(1, 2))
    with pytest.raises(OverflowError):
        db.traverse(s, -1)
    with pytest.raises(OverflowError):
        db.traverse(s, 2**32)
    with pytest.raises(ValueError, match="Invalid direction 'up'"):
        db.traverse(s, 1, direction="up")
    with pytest.raises((TypeError, ValueError), match="^traverse emit_node_label_filter"):
        db.traverse(s, 1, emit_node_label_filter=["N"])
    with pytest.raises(VelvaRootError):
        db.traverse(s, 1, emit_node_label_filter={"labels": [], "mode": "any"})
    assert db.traverse(99, 2).items == []


# ---- degree aggregates ----


def test_degree_aggregates_count_self_loop_once(db):
    n, a, b, c = (db.upsert_node("N", k) for k in "nabc")
    db.upsert_edge(n, a, "R", weight=1.0)
    db.upsert_edge(n, b, "R", weight=2.0)
    db.upsert_edge(c, n, "R", weight=4.0)
    db.upsert_edge(n, n, "L", weight=0.5)
    for at_epoch in (None, 10**13):
        assert db.degree(n, at_epoch=at_epoch) == 3
        assert db.degree(n, direction="incoming", at_epoch=at_epoch) == 2
        assert db.degree(n, direction="both", at_epoch=at_epoch) == 4
        assert db.sum_edge_weights(n, direction="both", at_epoch=at_epoch) == 7.5
        assert db.avg_edge_weight(n, at_epoch=at_epoch) == pytest.approx(3.5 / 3)
    assert db.degree(n, edge_label_filter=["L"]) == 1
    assert (db.degree(n, edge_label_filter=["NOPE"]), db.sum_edge_weights(n, edge_label_filter=["NOPE"])) == (0, 0.0)
    assert db.avg_edge_weight(n, edge_label_filter=["NOPE"]) is None
    assert (db.degree(99), db.sum_edge_weights(99), db.avg_edge_weight(99)) == (0, 0.0, None)
    assert isinstance(db.degree(n), int) and isinstance(db.sum_edge_weights(n), float)


def test_degree_respects_validity_and_prune_policies(db):
    n = db.upsert_node("N", "n")
    light = db.upsert_node("N", "light", weight=0.1)
    heavy = db.upsert_node("N", "heavy")
    db.upsert_edge(n, light, "R", weight=2.0, valid_from=0)
    db.upsert_edge(n, heavy, "R", weight=3.0, valid_from=1000)
    assert db.degree(n, at_epoch=999) == 1
    assert db.degree(n, at_epoch=1000) == 2
    db.set_prune_policy("light", max_weight=0.5)
    assert db.degree(n) == 1
    assert db.sum_edge_weights(n) == 3.0
    assert db.avg_edge_weight(n, at_epoch=999) is None


# ---- is_connected ----


def test_is_connected(db):
    (a, b, c), _ = chain(db, "abc")
    assert db.is_connected(a, c)
    assert not db.is_connected(a, c, max_depth=1)
    assert db.is_connected(a, c, max_depth=2)
    assert not db.is_connected(c, a)
    assert db.is_connected(c, a, direction="incoming")
    assert db.is_connected(c, a, direction="both")
    assert db.is_connected(a, a, max_depth=0)
    assert not db.is_connected(a, b, edge_label_filter=["NOPE"])
    db.delete_node(c)
    assert not db.is_connected(a, c)
    assert not db.is_connected(c, c)


def test_is_connected_does_not_pass_hidden_nodes(db):
    a = db.upsert_node("N", "a")
    mid = db.upsert_node("N", "mid", weight=0.1)
    b = db.upsert_node("N", "b")
    db.upsert_edge(a, mid, "R")
    db.upsert_edge(mid, b, "R")
    assert db.is_connected(a, b)
    db.set_prune_policy("light", max_weight=0.5)
    assert not db.is_connected(a, b)
    assert not db.is_connected(mid, mid)


# ---- components ----


def test_components_ignore_direction_and_follow_filters(db):
    (a, b, c), _ = chain(db, "abc")
    lone = db.upsert_node("N", "lone")
    assert db.connected_components() == {a: a, b: a, c: a, lone: lone}
    assert db.component_of(c) == [a, b, c]
    assert db.component_of(lone) == [lone]
    assert db.connected_components(edge_label_filter=["NOPE"]) == {a: a, b: b, c: c, lone: lone}
    assert db.component_of(b, edge_label_filter=["NOPE"]) == [b]
    assert db.connected_components(at_epoch=-1) == {a: a, b: b, c: c, lone: lone}
    assert db.component_of(99) == []


def test_component_filters_split_and_hide(db):
    a = db.upsert_node(["N", "K"], "a")
    b = db.upsert_node("N", "b", weight=0.1)
    c = db.upsert_node(["N", "K"], "c")
    db.upsert_edge(a, b, "R")
    db.upsert_edge(c, b, "R")
    keep = {"labels": ["K"], "mode": "any"}
    assert db.component_of(a, node_label_filter=keep) == [a]
    assert db.connected_components(node_label_filter=keep) == {a: a, c: c}
    assert db.component_of(b, node_label_filter=keep) == []
    assert db.connected_components(node_label_filter={"labels": ["Nope"], "mode": "any"}) == {}
    db.set_prune_policy("light", max_weight=0.5)
    assert db.connected_components() == {a: a, c: c}
    assert db.component_of(b) == []
    with pytest.raises((TypeError, ValueError), match="^component_of node_label_filter"):
        db.component_of(a, node_label_filter="K")
    with pytest.raises((TypeError, ValueError), match="^connected_components node_label_filter"):
        db.connected_components(node_label_filter={"labels": ["K"], "mode": "some"})


def test_component_of_agrees_with_connected_components_on_random_graph(db):
    rng = random.Random(20261212)
    ids = [db.upsert_node("N", f"n{i}") for i in range(40)]
    for _ in range(45):
        db.upsert_edge(rng.choice(ids), rng.choice(ids), rng.choice(["R", "S"]))
    for edge_filter in (None, ["R"]):
        labelling = db.connected_components(edge_label_filter=edge_filter)
        assert set(labelling) == set(ids)
        for node in ids:
            members = db.component_of(node, edge_label_filter=edge_filter)
            assert members == sorted(m for m in ids if labelling[m] == labelling[node])
            assert members[0] == labelling[node]


# ---- personalized_pagerank ----


def test_pagerank_results_and_defaults(db):
    (a, b, c), _ = chain(db, "abc")
    result = db.personalized_pagerank([a])
    assert result.algorithm == "exact" and result.approx is None
    assert result.node_ids[0] == a and len(result.node_ids) == len(result.scores) == 3
    assert sorted(result.scores, reverse=True) == result.scores
    assert sum(result.scores) == pytest.approx(1.0)
    approx = db.personalized_pagerank([a], algorithm="approx_forward_push")
    assert approx.algorithm == "approx" and approx.iterations == 0 and approx.converged
    assert approx.approx.residual_tolerance == 1e-5 and approx.approx.pushes > 0
    assert approx.node_ids == result.node_ids
    for name in ("exact", "exact_power_iteration"):
        assert db.personalized_pagerank([a], algorithm=name).algorithm == "exact"
    cut = db.personalized_pagerank([a], max_results=0)
    assert cut.node_ids == [] and cut.scores == [] and cut.iterations > 0
    dangling = db.personalized_pagerank([c, c])
    assert (dangling.node_ids, dangling.scores, dangling.iterations, dangling.converged) == ([c], [1.0], 1, True)
    equal = db.personalized_pagerank([c, b], edge_label_filter=["NOPE"])
    assert equal.node_ids == [b, c] and equal.scores == [0.5, 0.5]
    none = db.personalized_pagerank([a], max_iterations=0)
    assert (none.scores, none.converged) == ([1.0], False)


def test_pagerank_refusals(db):
    a = db.upsert_node("N", "a")
    for word in ("EXACT", "power", ""):
        with pytest.raises(ValueError, match=f"^Invalid algorithm '{word}'. Must be 'exact' or 'approx'.$"):
            db.personalized_pagerank([a], algorithm=word)
    for damping in (1.0, 0.0, float("nan")):
        with pytest.raises(VelvaRootError, match=r"damping_factor must be in \(0.0, 1.0\)"):
            db.personalized_pagerank([a], damping_factor=damping)
    assert db.personalized_pagerank([a], approx_residual_tolerance=0.0).node_ids == [a]
    with pytest.raises(VelvaRootError, match="approx_residual_tolerance must be > 0.0"):
        db.personalized_pagerank([a], algorithm="approx", approx_residual_tolerance=0.0)
    empty = db.personalized_pagerank([], algorithm="approx", damping_factor=2.0, approx_residual_tolerance=0.5)
    assert (empty.node_ids, empty.iterations, empty.converged) == ([], 0, True)
    assert (empty.approx.residual_tolerance, empty.approx.pushes, empty.approx.max_remaining_residual) == (0.5, 0, 0.0)
    assert db.personalized_pagerank([]).approx is None
    with pytest.raises(TypeError):
        db.personalized_pagerank("12")


# ---- extract_subgraph ----


def test_extract_subgraph_levels_and_edges(db):
    (a, b, c), (ab, bc) = chain(db, "abc")
    side = db.upsert_node("N", "side")
    bs = db.upsert_edge(b, side, "S")
    cs = db.upsert_edge(side, c, "R")
    sub = db.extract_subgraph(a, 2)
    assert [n.id for n in sub.nodes][:2] == [a, b]
    assert sorted(n.id for n in sub.nodes[2:]) == sorted([c, side])
    assert sorted(e.id for e in sub.edges) == sorted([ab, bc, bs])
    assert sub.edges[0].label == "R" and sub.nodes[0].labels == ["N"]
    only = db.extract_subgraph(a, 0)
    assert [n.id for n in only.nodes] == [a] and only.edges == []
    assert [n.id for n in db.extract_subgraph(a, 3, edge_label_filter=["NOPE"]).nodes] == [a]
    assert [n.id for n in db.extract_subgraph(a, 3, edge_label_filter=["NOPE", "R"]).nodes] == [a, b, c]
    both = db.extract_subgraph(c, 1, direction="both")
    assert sorted(e.id for e in both.edges) == sorted([bc, cs])
    missing = db.extract_subgraph(99, 2)
    assert missing.nodes == [] and missing.edges == []


def test_extract_subgraph_node_filter_turns_neighbours_away(db):
    a = db.upsert_node(["N", "K"], "a")
    b = db.upsert_node("N", "b")
    c = db.upsert_node(["N", "K"], "c")
    db.upsert_edge(a, b, "R")
    db.upsert_edge(b, c, "R")
    db.upsert_edge(a, c, "R")
    keep = {"labels": ["K"], "mode": "any"}
    sub = db.extract_subgraph(a, 3, node_label_filter=keep)
    assert [n.id for n in sub.nodes] == [a, c] and len(sub.edges) == 1
    assert db.extract_subgraph(b, 3, node_label_filter=keep).nodes == []
    assert db.extract_subgraph(a, 3, node_label_filter={"labels": ["Nope"], "mode": "any"}).nodes == []
    with pytest.raises((TypeError, ValueError), match="^extract_subgraph node_label_filter"):
        db.extract_subgraph(a, 3, node_label_filter=5)


# ---- export_adjacency ----


def test_export_adjacency_tables_and_edges(db):
    a = db.upsert_node(["N", "K"], "a")
    b = db.upsert_node("N", "b")
    c = db.upsert_node("K", "c")
    db.upsert_edge(b, a, "LIKES", weight=2.0)
    db.upsert_edge(a, b, "KNOWS", weight=0.5)
    db.upsert_edge(a, a, "KNOWS")
    db.upsert_edge(b, c, "KNOWS")
    exported = db.export_adjacency()
    assert exported.node_ids == [a, b, c]
    assert exported.node_labels == ["N", "K"]
    assert exported.node_label_indexes == [[0, 1], [0], [1]]
    assert exported.edge_labels == ["KNOWS", "LIKES"]
    edges = [(e.from_id, e.to_id, exported.edge_labels[e.edge_label_index], e.weight) for e in exported.edges]
    # Source ids ascending; one node's edges in the order its adjacency lists them.
    assert [e[0] for e in edges] == [a, a, b, b]
    assert sorted(edges) == [(a, a, "KNOWS", 1.0), (a, b, "KNOWS", 0.5), (b, a, "LIKES", 2.0), (b, c, "KNOWS", 1.0)]
    unweighted = db.export_adjacency(include_weights=False)
    assert [e.weight for e in unweighted.edges] == [None] * 4
    keyed = db.export_adjacency(node_label_filter={"labels": ["K"], "mode": "any"})
    assert keyed.node_ids == [a, c] and [(e.from_id, e.to_id) for e in keyed.edges] == [(a, a)]
    unknown = db.export_adjacency(edge_label_filter=["NOPE"])
    assert unknown.node_ids == [a, b, c] and unknown.edges == [] and unknown.edge_labels == []
    nothing = db.export_adjacency(node_label_filter={"labels": ["Nope"], "mode": "any"})
    assert (nothing.node_ids, nothing.node_labels, nothing.node_label_indexes, nothing.edge_labels, nothing.edges) == (
        [], [], [], [], [])


def test_export_adjacency_of_empty_database(db):
    exported = db.export_adjacency()
    assert (exported.node_ids, exported.node_labels, exported.edges) == ([], [], [])
    assert repr(exported) == "AdjacencyExport(nodes=0, edges=0)"


def test_methods_refuse_closed_database(db):
    a = db.upsert_node("N", "a")
    db.close()
    calls = [
        lambda: db.traverse(a, 1),
        lambda: db.degree(a),
        lambda: db.is_connected(a, a),
        lambda: db.connected_components(),
        lambda: db.component_of(a),
        lambda: db.personalized_pagerank([a]),
        lambda: db.extract_subgraph(a, 1),
        lambda: db.export_adjacency(),
    ]
    for call in calls:
        with pytest.raises(VelvaRootError, match="^Database is closed$"):
            call()
