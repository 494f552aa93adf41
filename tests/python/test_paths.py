"""shortest_path and all_shortest_paths: arguments, results, weights and their refusals.

The searches themselves are checked against a model in the C++ tests; here the Python surface: what each
argument accepts, what comes back, and which engine refusals reach the caller as VelvaRootError.
"""

import pytest

from velvaroot import VelvaRoot, VelvaRootError

WEIGHT_REFUSAL = (
    "invalid operation: invalid edge weight (negative, NaN, or infinite); "
    "Dijkstra requires finite non-negative weights"
)


DB_OPTIONS = dict(memtable_flush_threshold=4096, compact_after_n_flushes=1000)


@pytest.fixture
def diamond(db):
    """a -> b -> d and a -> c -> d (weights 1), a -> d direct (weight 5), d -> e (weight 1)."""
    ids = {name: db.upsert_node("N", name) for name in "abcde"}
    edges = {
        "ab": db.upsert_edge(ids["a"], ids["b"], "R", props={"cost": 1}),
        "bd": db.upsert_edge(ids["b"], ids["d"], "R", props={"cost": 1}),
        "ac": db.upsert_edge(ids["a"], ids["c"], "R", props={"cost": 1}),
        "cd": db.upsert_edge(ids["c"], ids["d"], "R", props={"cost": 1}),
        "ad": db.upsert_edge(ids["a"], ids["d"], "S", weight=5.0, props={"cost": 5}),
        "de": db.upsert_edge(ids["d"], ids["e"], "R", props={"cost": 1}),
    }
    return ids, edges


def test_unweighted_path_counts_edges(db, diamond):
    ids, edges = diamond
    path = db.shortest_path(ids["a"], ids["e"])
    assert path.nodes == [ids["a"], ids["d"], ids["e"]]
    assert path.edges == [edges["ad"], edges["de"]]
    assert path.total_cost == 2.0
    assert repr(path) == "ShortestPath(nodes=3, edges=2, cost=2.0000)"
    # Only R edges: the direct S edge is filtered out.
    path = db.shortest_path(ids["a"], ids["e"], edge_label_filter=["R"])
    assert len(path.edges) == 3 and path.total_cost == 3.0


def test_direction_and_depth_bound(db, diamond):
    ids, _ = diamond
    assert db.shortest_path(ids["e"], ids["a"]) is None
    assert db.shortest_path(ids["e"], ids["a"], direction="incoming").nodes[0] == ids["e"]
    assert db.shortest_path(ids["e"], ids["a"], direction="both").total_cost == 2.0
    assert db.shortest_path(ids["a"], ids["e"], max_depth=1) is None
    assert db.shortest_path(ids["a"], ids["e"], max_depth=2).total_cost == 2.0


def test_weighted_by_stored_weight_and_property(db, diamond):
    ids, edges = diamond
    path = db.shortest_path(ids["a"], ids["d"], weight_field="weight")
    assert path.total_cost == 2.0 and len(path.edges) == 2
    path = db.shortest_path(ids["a"], ids["d"], weight_field="cost")
    assert path.total_cost == 2.0
    # A hop bound makes the dear direct edge the only candidate.
    path = db.shortest_path(ids["a"], ids["d"], weight_field="weight", max_depth=1)
    assert path.edges == [edges["ad"]] and path.total_cost == 5.0
    assert db.shortest_path(ids["a"], ids["d"], weight_field="weight", max_cost=2.0) is not None
    assert db.shortest_path(ids["a"], ids["d"], weight_field="weight", max_cost=1.9) is None
    # Without a weight field max_cost plays no part.
    assert db.shortest_path(ids["a"], ids["d"], max_cost=0.0).total_cost == 1.0


def test_all_shortest_paths(db, diamond):
    ids, edges = diamond
    paths = db.all_shortest_paths(ids["a"], ids["d"], edge_label_filter=["R"])
    assert sorted(p.edges for p in paths) == sorted([[edges["ab"], edges["bd"]], [edges["ac"], edges["cd"]]])
    assert all(p.total_cost == 2.0 for p in paths)
    assert len(db.all_shortest_paths(ids["a"], ids["d"], edge_label_filter=["R"], max_paths=1)) == 1
    assert len(db.all_shortest_paths(ids["a"], ids["d"], edge_label_filter=["R"], max_paths=0)) == 2
    weighted = db.all_shortest_paths(ids["a"], ids["e"], weight_field="cost")
    assert len(weighted) == 2 and all(p.total_cost == 3.0 for p in weighted)
    bounded = db.all_shortest_paths(ids["a"], ids["e"], weight_field="cost", max_depth=2)
    assert [p.edges for p in bounded] == [[edges["ad"], edges["de"]]] and bounded[0].total_cost == 6.0
    assert db.all_shortest_paths(ids["e"], ids["a"]) == []


def test_default_max_paths_is_one_hundred(db):
    # a -> {m0..m119} -> z: 120 shortest paths of two edges.
    a = db.upsert_node("N", "a")
    z = db.upsert_node("N", "z")
    for i in range(120):
        m = db.upsert_node("N", f"m{i}")
        db.upsert_edge(a, m, "R")
        db.upsert_edge(m, z, "R")
    assert len(db.all_shortest_paths(a, z)) == 100
    assert len(db.all_shortest_paths(a, z, max_paths=0)) == 120


def test_same_node_and_invisible_endpoints(db, diamond):
    ids, _ = diamond
    path = db.shortest_path(ids["a"], ids["a"], edge_label_filter=["Nope"], max_depth=0, weight_field="x")
    assert (path.nodes, path.edges, path.total_cost) == ([ids["a"]], [], 0.0)
    assert [p.nodes for p in db.all_shortest_paths(ids["a"], ids["a"])] == [[ids["a"]]]
    assert db.shortest_path(ids["a"], ids["e"], edge_label_filter=["Nope"]) is None
    assert db.shortest_path(ids["a"], 999_999) is None
    db.delete_node(ids["e"])
    assert db.shortest_path(ids["a"], ids["e"]) is None
    assert db.shortest_path(ids["e"], ids["e"]) is None
    assert db.all_shortest_paths(ids["e"], ids["e"]) == []


def test_prune_hidden_middle_node_is_avoided(db):
    a = db.upsert_node("N", "a")
    light = db.upsert_node("Light", "m", weight=0.1)
    heavy1 = db.upsert_node("N", "h1")
    heavy2 = db.upsert_node("N", "h2")
    z = db.upsert_node("N", "z")
    db.upsert_edge(a, light, "R")
    db.upsert_edge(light, z, "R")
    db.upsert_edge(a, heavy1, "R")
    db.upsert_edge(heavy1, heavy2, "R")
    db.upsert_edge(heavy2, z, "R")
    assert db.shortest_path(a, z).nodes == [a, light, z]
    db.set_prune_policy("light", max_weight=0.5, label="Light")
    assert db.shortest_path(a, z).nodes == [a, heavy1, heavy2, z]
    assert db.shortest_path(a, light) is None


def test_validity_at_epoch(db):
    a = db.upsert_node("N", "a")
    b = db.upsert_node("N", "b")
    db.upsert_edge(a, b, "R", valid_from=1000, valid_to=2000)
    assert db.shortest_path(a, b, at_epoch=1000) is not None
    assert db.shortest_path(a, b, at_epoch=1999) is not None
    assert db.shortest_path(a, b, at_epoch=2000) is None
    assert db.shortest_path(a, b, at_epoch=999) is None


@pytest.mark.parametrize(
    "props, field, message",
    [
        ({}, "cost", "invalid operation: edge {edge} has no property 'cost'"),
        ({"cost": "3"}, "cost", "invalid operation: weight field 'cost' is not numeric on edge {edge}"),
        ({"cost": True}, "cost", "invalid operation: weight field 'cost' is not numeric on edge {edge}"),
        ({"cost": -3}, "cost", WEIGHT_REFUSAL),
        ({"cost": float("nan")}, "cost", WEIGHT_REFUSAL),
        ({"cost": float("inf")}, "cost", WEIGHT_REFUSAL),
        ({"weight": -1.0}, "Weight", "invalid operation: edge {edge} has no property 'Weight'"),
    ],
)
def test_bad_weights_fail_the_call(db, props, field, message):
    a = db.upsert_node("N", "a")
    b = db.upsert_node("N", "b")
    c = db.upsert_node("N", "c")
    edge = db.upsert_edge(a, b, "R", props=props)
    db.upsert_edge(b, c, "R", props={"cost": 1})
    for call in (
        lambda: db.shortest_path(a, c, weight_field=field),
        lambda: db.shortest_path(a, c, weight_field=field, max_depth=3),
        lambda: db.all_shortest_paths(a, c, weight_field=field),
        lambda: db.all_shortest_paths(a, c, weight_field=field, max_depth=3),
    ):
        with pytest.raises(VelvaRootError) as raised:
            call()
        assert str(raised.value) == message.format(edge=edge)


def test_stored_weight_ignores_a_weight_property_and_refuses_negatives(db):
    a = db.upsert_node("N", "a")
    b = db.upsert_node("N", "b")
    db.upsert_edge(a, b, "R", weight=2.5, props={"weight": "not a number"})
    assert db.shortest_path(a, b, weight_field="weight").total_cost == 2.5
    c = db.upsert_node("N", "c")
    db.upsert_edge(b, c, "R", weight=-1.0)
    with pytest.raises(VelvaRootError, match="Dijkstra requires finite non-negative weights"):
        db.shortest_path(a, c, weight_field="weight")


def test_argument_errors(db, diamond):
    ids, _ = diamond
    a, d = ids["a"], ids["d"]
    with pytest.raises(ValueError, match=r"Invalid direction 'Both'\. Must be 'outgoing', 'incoming', or 'both'\."):
        db.shortest_path(a, d, direction="Both")
    with pytest.raises(TypeError, match="argument 'edge_label_filter'"):
        db.shortest_path(a, d, edge_label_filter="R")
    with pytest.raises(TypeError, match="argument 'edge_label_filter'"):
        db.all_shortest_paths(a, d, edge_label_filter=[1])
    with pytest.raises(OverflowError):
        db.shortest_path(a, d, max_depth=-1)
    with pytest.raises(OverflowError):
        db.shortest_path(a, d, max_depth=2**32)
    with pytest.raises(TypeError, match="argument 'weight_field'"):
        db.shortest_path(a, d, weight_field=3)
    with pytest.raises(TypeError, match="argument 'max_cost'"):
        db.shortest_path(a, d, max_cost="1")
    with pytest.raises(TypeError, match="argument 'from_id'"):
        db.shortest_path("a", d)
    with pytest.raises(TypeError, match="unexpected keyword argument 'max_paths'"):
        db.shortest_path(a, d, max_paths=1)
    with pytest.raises(VelvaRootError, match="label token name must not be empty"):
        db.shortest_path(a, d, edge_label_filter=["R", ""])
    assert db.shortest_path(a, d, edge_label_filter=("R", "Unknown")).total_cost == 2.0
    assert db.shortest_path(a, d, max_depth=4294967295) is not None


def test_closed_database(db, diamond):
    ids, _ = diamond
    db.close()
    with pytest.raises(VelvaRootError, match="^Database is closed$"):
        db.shortest_path(ids["a"], ids["d"])
    with pytest.raises(VelvaRootError, match="^Database is closed$"):
        db.all_shortest_paths(ids["a"], ids["d"])


def test_paths_over_flushed_and_fresh_data(tmp_path):
    db = VelvaRoot.open(str(tmp_path / "db"), compact_after_n_flushes=1000)
    chain = [db.upsert_node("N", f"n{i}") for i in range(6)]
    edges = [db.upsert_edge(chain[i], chain[i + 1], "R", props={"cost": i}) for i in range(3)]
    db.flush()
    edges += [db.upsert_edge(chain[i], chain[i + 1], "R", props={"cost": i}) for i in range(3, 5)]
    path = db.shortest_path(chain[0], chain[5], weight_field="cost")
    assert path.edges == edges and path.total_cost == 10.0
    db.delete_edge(edges[1])
    assert db.shortest_path(chain[0], chain[5]) is None
    db.close()
