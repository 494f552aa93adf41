"""Lookups by id, key and edge triple over data spread across the memtable and segments."""

import pytest

from velvaroot import EdgeView, NodeView, VelvaRoot, VelvaRootError


@pytest.fixture
def spread(db):
    """Three generations: two flushed segments and the memtable, with an update and a delete on top."""
    ann = db.upsert_node("Person", "ann", props={"v": 1})
    bob = db.upsert_node("Person", "bob")
    knows = db.upsert_edge(ann, bob, "KNOWS", props={"since": 1})
    db.flush()
    cid = db.upsert_node(["City", "Place"], "oslo")
    lives = db.upsert_edge(bob, cid, "LIVES_IN")
    db.flush()
    db.upsert_node("Person", "ann", props={"v": 2})  # newest version only in the memtable
    doomed = db.upsert_node("Person", "doomed")
    db.flush()
    db.delete_node(doomed)
    return {"db": db, "ann": ann, "bob": bob, "oslo": cid, "knows": knows, "lives": lives, "doomed": doomed}


def test_reads_see_the_newest_version_across_sources(spread):
    db = spread["db"]
    ann = db.get_node(spread["ann"])
    assert isinstance(ann, NodeView) and ann.props == {"v": 2} and ann.labels == ["Person"]
    assert db.get_node(spread["doomed"]) is None
    nodes = db.get_nodes([spread["oslo"], spread["doomed"], 999, spread["ann"], spread["oslo"]])
    assert [n.key if n else None for n in nodes] == ["oslo", None, None, "ann", "oslo"]
    assert nodes[0] is not nodes[4]
    assert nodes[0].labels == ["City", "Place"]

    edges = db.get_edges([spread["lives"], 12345, spread["knows"]])
    assert [e.label if e else None for e in edges] == ["LIVES_IN", None, "KNOWS"]
    knows = edges[2]
    assert isinstance(knows, EdgeView)
    assert (knows.from_id, knows.to_id, knows.props) == (spread["ann"], spread["bob"], {"since": 1})
    assert db.get_nodes([]) == [] and db.get_edges(()) == []
    assert db.get_nodes(range(0)) == []


# Every method that takes a sequence of ids, each as (call, the IdArray it is given, a check of the answer).
ID_ARRAY_ARGUMENTS = [
    ("get_nodes", lambda db, ids: [n.key for n in db.get_nodes(ids)], "Person", ["ann", "bob"]),
    ("get_edges", lambda db, ids: [e.label for e in db.get_edges(ids)], "KNOWS", ["KNOWS"]),
    ("degrees", lambda db, ids: sorted(db.degrees(ids).values()), "Person", [1, 1]),
    ("personalized_pagerank", lambda db, ids: len(db.personalized_pagerank(ids).node_ids), "Person", 3),
]


@pytest.mark.parametrize("call, read, expected", [case[1:] for case in ID_ARRAY_ARGUMENTS],
                         ids=[case[0] for case in ID_ARRAY_ARGUMENTS])
def test_an_id_array_the_module_returned_is_taken_as_ids(spread, call, read, expected):
    db = spread["db"]
    ids = db.edges_by_label(read) if read == "KNOWS" else db.nodes_by_labels([read])
    assert type(ids).__name__ == "IdArray" and len(ids) > 0
    answer = call(db, ids)
    assert answer == expected
    # The same answer as for the plain list of those ids.
    assert answer == call(db, ids.to_list())


def test_graph_patch_deletes_the_ids_of_an_id_array(spread):
    db = spread["db"]
    db.graph_patch({"delete_edge_ids": db.edges_by_label("LIVES_IN"), "delete_node_ids": db.nodes_by_labels(["City"])})
    assert db.get_node(spread["oslo"]) is None and db.get_edge(spread["lives"]) is None
    assert db.get_node(spread["bob"]) is not None


def test_key_lookups(spread):
    db = spread["db"]
    assert db.get_node_by_key("Person", "ann").id == spread["ann"]
    assert db.get_node_by_key("Place", "oslo").id == spread["oslo"]
    assert db.get_node_by_key("Person", "ANN") is None
    assert db.get_node_by_key("Person", "doomed") is None
    assert db.get_node_by_key("NoSuchLabel", "ann") is None
    assert db.get_node_by_key("KNOWS", "ann") is None  # an edge label is not a node label

    found = db.get_nodes_by_keys(
        [
            {"labels": "Person", "key": "ann"},
            {"labels": ["Person"], "key": "ann", "extra": 1},
            {"labels": ("Ghost",), "key": "ann"},
            {"labels": ["City"], "key": "oslo"},
            {"labels": ["Person"], "key": "doomed"},
        ]
    )
    assert [n.id if n else None for n in found] == [spread["ann"], spread["ann"], None, spread["oslo"], None]
    assert found[0] is not found[1]
    assert db.get_nodes_by_keys([]) == []


def test_triple_lookups_follow_direction(spread):
    db = spread["db"]
    ann, bob = spread["ann"], spread["bob"]
    assert db.get_edge_by_triple(ann, bob, "KNOWS").id == spread["knows"]
    assert db.get_edge_by_triple(bob, ann, "KNOWS") is None
    assert db.get_edge_by_triple(ann, bob, "Person") is None  # only a node label
    assert db.get_edge_by_triple(ann, bob, "NEVER") is None
    db.delete_edge(spread["knows"])
    assert db.get_edge_by_triple(ann, bob, "KNOWS") is None
    db.flush()
    assert db.get_edge_by_triple(ann, bob, "KNOWS") is None and db.get_edge(spread["knows"]) is None


def test_triple_lookup_survives_deleting_one_of_parallel_edges(db):
    """Parallel edges share a triple: deleting the one the lookup names leaves the triple answerable by the
    newest edge still there, in the memtable and after a flush."""
    a, b = db.upsert_node("P", "a"), db.upsert_node("P", "b")
    first, second, third = (db.upsert_edge(a, b, "R", props={"n": n}) for n in range(3))
    assert db.get_edge_by_triple(a, b, "R").id == third
    db.delete_edge(third)
    assert db.get_edge_by_triple(a, b, "R").id == second
    db.delete_edge(second)
    assert db.get_edge_by_triple(a, b, "R").id == first
    db.flush()
    assert db.get_edge_by_triple(a, b, "R").id == first
    db.delete_edge(first)
    assert db.get_edge_by_triple(a, b, "R") is None


def test_labels_read_in_label_token_order(db):
    db.ensure_node_label("Zeta")
    node_id = db.upsert_node(["Alpha", "Zeta", "Mid"], "k")
    assert db.get_node(node_id).labels == ["Zeta", "Alpha", "Mid"]


@pytest.mark.parametrize(
    "label, message",
    [
        ("", "invalid operation: label token name must not be empty"),
        (" Person", "invalid operation: label token name must not contain leading or trailing whitespace"),
        ("Per\x01son", "invalid operation: label token name must not contain ASCII control characters or NUL"),
        ("x" * 256, "invalid operation: label token name must be at most 255 UTF-8 bytes, got 256"),
    ],
)
def test_malformed_label_names_fail_every_lookup(db, label, message):
    db.upsert_node("Person", "ann")
    for call in [
        lambda: db.get_node_by_key(label, "ann"),
        lambda: db.get_nodes_by_keys([{"labels": "Person", "key": "ann"}, {"labels": label, "key": "ann"}]),
        lambda: db.get_edge_by_triple(1, 1, label),
    ]:
        with pytest.raises(VelvaRootError) as info:
            call()
        assert str(info.value) == message


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda db: db.get_node(-1), OverflowError, None),
        (lambda db: db.get_node(2**64), OverflowError, None),
        (lambda db: db.get_node("7"), TypeError, "argument 'id': "),
        (lambda db: db.get_edge(1.0), TypeError, "argument 'id': "),
        (lambda db: db.get_nodes("12"), TypeError, "argument 'ids': a str is not accepted as a sequence of ints"),
        (lambda db: db.get_nodes(7), TypeError, "argument 'ids': 'int' object cannot be converted to 'Sequence'"),
        (lambda db: db.get_edges({1, 2}), TypeError, "argument 'ids': 'set' object cannot be converted to 'Sequence'"),
        (lambda db: db.get_nodes([1, "2"]), TypeError, "argument 'ids': "),
        (lambda db: db.get_nodes([1, -2]), OverflowError, None),
        (lambda db: db.get_node_by_key("P", 1), TypeError, "argument 'key': 'int' object cannot be converted to 'str'"),
        (lambda db: db.get_edge_by_triple(1, 2, None), TypeError, "argument 'label': "),
        (lambda db: db.get_nodes_by_keys(({"labels": "A", "key": "a"},)), TypeError,
         "argument 'keys': 'tuple' object cannot be converted to 'list'"),
        (lambda db: db.get_nodes_by_keys(["x"]), TypeError,
         "get_nodes_by_keys[0] must be a dict with 'labels' and 'key'"),
        (lambda db: db.get_nodes_by_keys([{"labels": "A", "key": "a"}, 5]), TypeError,
         "get_nodes_by_keys[1] must be a dict with 'labels' and 'key'"),
        (lambda db: db.get_nodes_by_keys([{"key": "a"}]), ValueError, "node key query requires labels"),
        (lambda db: db.get_nodes_by_keys([{"labels": "A"}]), ValueError, "node key query requires key"),
        (lambda db: db.get_nodes_by_keys([{"labels": ["A", "B"], "key": "a"}]), ValueError,
         "node key query labels must contain exactly one label"),
        (lambda db: db.get_nodes_by_keys([{"labels": [], "key": "a"}]), ValueError,
         "node key query labels must contain exactly one label"),
        (lambda db: db.get_nodes_by_keys([{"labels": {"A"}, "key": "a"}]), TypeError,
         "node key query labels must be str or a sequence of str"),
        (lambda db: db.get_nodes_by_keys([{"labels": "A", "key": 1}]), TypeError,
         "'int' object cannot be converted to 'str'"),
    ],
)
def test_argument_refusals(db, call, exc, message):
    with pytest.raises(exc) as info:
        call(db)
    assert type(info.value) is exc
    if message is None:
        assert not str(info.value).startswith("argument ")
    elif message.endswith(": "):
        assert str(info.value).startswith(message)
    else:
        assert str(info.value) == message


def test_closed_database(tmp_path):
    db = VelvaRoot.open(str(tmp_path / "db"))
    db.close()
    for call in [lambda: db.get_node(1), lambda: db.get_edges([1]), lambda: db.get_node_by_key("P", "k"),
                 lambda: db.get_nodes_by_keys([]), lambda: db.get_edge_by_triple(1, 2, "E")]:
        with pytest.raises(VelvaRootError, match="^Database is closed$"):
            call()
    # Malformed key queries are reported before the closed database is noticed.
    with pytest.raises(TypeError):
        db.get_nodes_by_keys(["x"])


def test_missing_records_read_as_none_on_a_new_database(db):
    assert db.get_node(1) is None and db.get_edge(1) is None
    assert db.get_nodes([1, 2]) == [None, None]
    assert db.get_node_by_key("Person", "ann") is None
    assert db.get_edge_by_triple(1, 2, "E") is None


def test_random_writes_read_back_like_a_plain_model(tmp_path):
    """Seeded random upserts, deletes and flushes; every lookup route is checked against a dict model."""
    import random

    seed = random.randrange(2**32)
    rng = random.Random(seed)
    labels, keys = ["A", "B", "C"], [f"k{i}" for i in range(8)]
    nodes = {}  # (label, key) -> (id, props)
    edges = {}  # edge id -> (from, to, label)
    ever_nodes, ever_edges = set(), set()
    with VelvaRoot.open(str(tmp_path / "db")) as db:
        for step in range(300):
            roll = rng.random()
            if roll < 0.5:
                label, key = rng.choice(labels), rng.choice(keys)
                props = {"step": step}
                node_id = db.upsert_node(label, key, props=props)
                if (label, key) in nodes:
                    assert nodes[(label, key)][0] == node_id, f"seed {seed}"
                nodes[(label, key)] = (node_id, props)
                ever_nodes.add(node_id)
            elif roll < 0.7 and len(nodes) >= 2:
                (a, _), (b, _) = rng.sample(sorted(nodes.values(), key=lambda v: v[0]), 2)
                label = rng.choice(["X", "Y"])
                edge_id = db.upsert_edge(a, b, label)
                edges[edge_id] = (a, b, label)
                ever_edges.add(edge_id)
            elif roll < 0.85 and nodes:
                ident = rng.choice(sorted(nodes))
                node_id = nodes.pop(ident)[0]
                db.delete_node(node_id)
                edges = {e: v for e, v in edges.items() if node_id not in v[:2]}
            else:
                db.flush()

        by_id = {node_id: (label, key, props) for (label, key), (node_id, props) in nodes.items()}
        ids = sorted(ever_nodes)
        for node_id, view in zip(ids, db.get_nodes(ids)):
            if node_id in by_id:
                label, key, props = by_id[node_id]
                assert view is not None, f"seed {seed}: node {node_id} lost"
                assert (view.labels, view.key, view.props) == ([label], key, props), f"seed {seed}"
            else:
                assert view is None, f"seed {seed}: deleted node {node_id} visible"
        queries = [{"labels": label, "key": key} for label in labels for key in keys]
        found = db.get_nodes_by_keys(queries)
        for query, view in zip(queries, found):
            expected = nodes.get((query["labels"], query["key"]))
            assert (view.id if view else None) == (expected[0] if expected else None), f"seed {seed}: {query}"
        edge_ids = sorted(ever_edges)
        for edge_id, view in zip(edge_ids, db.get_edges(edge_ids)):
            if edge_id in edges:
                assert view is not None and (view.from_id, view.to_id, view.label) == edges[edge_id], f"seed {seed}"
            else:
                assert view is None, f"seed {seed}: edge {edge_id} of a deleted node visible"
