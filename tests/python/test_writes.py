"""Node and edge writes: identity by (label, key), replacement, limits, label changes, deletes, invalidation,
batches, graph patches and the label catalogue."""

import math

import pytest

from velvaroot import EdgeLabelInfo, NodeLabelInfo, PatchResult, VelvaRoot, VelvaRootError


def refused(call, message):
    with pytest.raises(VelvaRootError) as info:
        call()
    assert str(info.value) == message


# ---- Identity and replacement ----


def test_label_and_key_identify_a_node(db):
    first = db.upsert_node("Person", "ann")
    assert db.upsert_node(["Person"], "ann") == first
    assert db.upsert_node(("Person",), "ann") == first
    assert db.upsert_node("Person", "Ann") != first  # keys are exact bytes
    assert db.upsert_node("City", "ann") != first  # and belong to one label
    assert db.get_node_by_key("Person", "ann").id == first


def test_upsert_replaces_everything_but_id_key_and_created_at(db):
    node_id = db.upsert_node(["Person", "Admin"], "ann", props={"a": 1, "b": [1, 2]}, weight=2)
    before = db.get_node(node_id)
    assert before.weight == 2.0 and before.props == {"a": 1, "b": [1, 2]}
    db.flush()  # the old version now lives in a segment
    assert db.upsert_node("Person", "ann", props={"c": "x"}) == node_id
    after = db.get_node(node_id)
    assert after.props == {"c": "x"}
    assert after.labels == ["Person"]
    assert after.weight == 1.0
    assert after.key == "ann" and after.created_at == before.created_at
    assert after.updated_at >= before.updated_at


def test_weights_are_stored_as_32_bit_floats(db):
    node_id = db.upsert_node("P", "a", weight=0.1)
    assert db.get_node(node_id).weight == 0.10000000149011612


def test_a_key_held_by_two_nodes_under_the_requested_labels_is_a_conflict(db):
    a = db.upsert_node("A", "k")
    b = db.upsert_node("B", "k")
    with pytest.raises(VelvaRootError) as info:
        db.upsert_node(["A", "B"], "k")
    low, high = sorted([a, b])
    assert str(info.value) in (
        f"invalid operation: node key conflict for key 'k': requested label memberships resolve to node IDs {low} and {high}",
        f"invalid operation: node key conflict for key 'k': requested label memberships resolve to node IDs {high} and {low}",
    )
    assert db.get_node(a).labels == ["A"] and db.get_node(b).labels == ["B"]


# ---- Limits and engine refusals ----


def test_limits_of_labels_and_keys(db):
    assert db.upsert_node([f"L{i}" for i in range(10)], "ten") > 0
    assert db.upsert_node("x" * 255, "long label") > 0
    assert db.upsert_node("P", "k" * 65535) > 0
    assert db.upsert_node("P", "\u00e9" * 32767) > 0  # 65534 bytes

    refused(lambda: db.upsert_node([f"L{i}" for i in range(11)], "k"),
            "invalid operation: node label set must contain at most 10 labels")
    refused(lambda: db.upsert_node([], "k"), "invalid operation: node label set must contain at least one label")
    refused(lambda: db.upsert_node(["A", "A"], "k"), "invalid operation: node label set contains duplicate label 'A'")
    refused(lambda: db.upsert_node("x" * 256, "k"),
            "invalid operation: label token name must be at most 255 UTF-8 bytes, got 256")
    refused(lambda: db.upsert_node("", "k"), "invalid operation: label token name must not be empty")
    refused(lambda: db.upsert_node(" P", "k"),
            "invalid operation: label token name must not contain leading or trailing whitespace")
    refused(lambda: db.upsert_node("P\x00", "k"),
            "invalid operation: label token name must not contain ASCII control characters or NUL")
    refused(lambda: db.upsert_node("P", "k" * 65536), "invalid operation: node key must be at most 65535 UTF-8 bytes, got 65536")
    refused(lambda: db.upsert_node("P", "\u00e9" * 32768), "invalid operation: node key must be at most 65535 UTF-8 bytes, got 65536")
    # Nothing refused was written, labels included.
    assert [info.label for info in db.list_node_labels()] == [f"L{i}" for i in range(10)] + ["x" * 255, "P"]


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda db: db.upsert_node(5, "a"), TypeError, "upsert_node labels must be str or a sequence of str"),
        (lambda db: db.upsert_node(["P", 5], "a"), TypeError, "upsert_node labels must be str or a sequence of str"),
        (lambda db: db.upsert_node({"P"}, "a"), TypeError, "upsert_node labels must be str or a sequence of str"),
        # The key is converted before the labels are parsed.
        (lambda db: db.upsert_node(5, 7), TypeError, "argument 'key': 'int' object cannot be converted to 'str'"),
        (lambda db: db.upsert_node("P", "a", props=[1]), TypeError, "argument 'props': 'list' object cannot be converted to 'dict'"),
        (lambda db: db.upsert_node("P", "a", props={1: 2}), TypeError, "'int' object cannot be converted to 'str'"),
        (lambda db: db.upsert_node("P", "a", sparse_vector=[(1, 0.5, 2)]), TypeError,
         "argument 'sparse_vector': expected tuple of length 2, but got tuple of length 3"),
        (lambda db: db.upsert_node("P", "a", sparse_vector=[[1, 0.5]]), TypeError,
         "argument 'sparse_vector': 'list' object cannot be converted to 'tuple'"),
        (lambda db: db.upsert_edge(1, 2, 3), TypeError, "argument 'label': 'int' object cannot be converted to 'str'"),
        (lambda db: db.delete_node("7"), TypeError, None),
        (lambda db: db.add_node_label(1, None), TypeError, "argument 'label': 'NoneType' object cannot be converted to 'str'"),
    ],
)
def test_argument_refusals(db, call, exc, message):
    with pytest.raises(exc) as info:
        call(db)
    if message is not None:
        assert str(info.value) == message
    else:
        assert str(info.value).startswith("argument 'id': ")


@pytest.mark.parametrize(
    "call, exc, prefix",
    [
        (lambda db: db.upsert_node("P", "a", weight=None), TypeError, "argument 'weight': "),
        (lambda db: db.upsert_node("P", "a", dense_vector="abc"), TypeError, "argument 'dense_vector': "),
        (lambda db: db.upsert_node("P", "a", sparse_vector=[(-1, 0.5)]), OverflowError, ""),
        (lambda db: db.upsert_node("P", "a", sparse_vector=[(2**32, 0.5)]), OverflowError, ""),
        (lambda db: db.upsert_edge(-1, 2, "E"), OverflowError, ""),
        (lambda db: db.upsert_edge(1, 2, "E", valid_from=1.5), TypeError, "argument 'valid_from': "),
        (lambda db: db.invalidate_edge(1, None), TypeError, "argument 'valid_to': "),
        (lambda db: db.get_node_label(-1), OverflowError, ""),
        (lambda db: db.get_node_label(2**32), OverflowError, ""),
        (lambda db: db.get_edge_label("1"), TypeError, "argument 'label_id': "),
    ],
)
def test_conversion_failures_name_the_argument_only_for_type_errors(db, call, exc, prefix):
    with pytest.raises(exc) as info:
        call(db)
    assert type(info.value) is exc
    assert str(info.value).startswith(prefix)
    if not prefix:
        assert not str(info.value).startswith("argument ")


def test_big_weights_and_vectors_reach_the_engine(db):
    node_id = db.upsert_node("P", "a", weight=2, sparse_vector=[(3, 0.5), (7, 1)])
    node = db.get_node(node_id)
    assert node.weight == 2.0
    assert node.sparse_vector == [(3, 0.5), (7, 1.0)]


@pytest.mark.parametrize(
    "given, stored", [(1e39, math.inf), (-1e300, -math.inf), (3.4028234663852886e38, 3.4028234663852886e38)]
)
def test_weights_beyond_the_float_range_become_infinite(db, given, stored):
    node = db.get_node(db.upsert_node("P", "w", weight=given))
    assert node.weight == stored


# ---- Label changes, deletes, invalidation ----


def test_add_and_remove_node_labels(db):
    node_id = db.upsert_node("A", "k")
    assert db.add_node_label(node_id, "A") is False
    assert db.add_node_label(node_id, "B") is True
    assert db.get_node(node_id).labels == ["A", "B"]
    assert db.get_node_by_key("B", "k").id == node_id
    assert db.remove_node_label(node_id, "C") is False
    assert db.remove_node_label(node_id, "A") is True
    assert db.get_node_by_key("A", "k") is None
    refused(lambda: db.remove_node_label(node_id, "B"), "invalid operation: cannot remove the last node label")
    refused(lambda: db.add_node_label(999, "B"), "invalid operation: node 999 does not exist")


def test_delete_node_takes_its_edges_along(db):
    a, b, c = (db.upsert_node("N", key) for key in "abc")
    ab = db.upsert_edge(a, b, "E")
    bc = db.upsert_edge(b, c, "E")
    db.flush()
    assert db.delete_node(a) is None
    assert db.get_node(a) is None and db.get_edge(ab) is None
    assert db.get_edge(bc) is not None
    assert db.get_node_by_key("N", "a") is None
    db.flush()
    gone, kept = db.get_nodes([a, b])
    assert gone is None and kept.id == b
    assert db.get_edge(ab) is None and db.get_edge_by_triple(a, b, "E") is None
    assert db.delete_edge(bc) is None
    assert db.get_edge(bc) is None
    # Deleting what is not there is not an error.
    assert db.delete_node(a) is None and db.delete_edge(12345) is None


def test_invalidate_edge_returns_the_new_version(db):
    a, b = db.upsert_node("N", "a"), db.upsert_node("N", "b")
    edge_id = db.upsert_edge(a, b, "KNOWS", props={"w": 1}, valid_from=100)
    changed = db.invalidate_edge(edge_id, 5000)
    assert changed.id == edge_id and changed.label == "KNOWS" and changed.valid_to == 5000
    assert changed.valid_from == 100 and changed.props == {"w": 1}
    again = db.get_edge(edge_id)
    assert again.valid_to == 5000  # still readable by id once invalidated
    assert db.invalidate_edge(99999, 5000) is None


def test_edge_uniqueness_replaces_the_edge_of_a_triple(tmp_path):
    with VelvaRoot.open(str(tmp_path / "unique"), edge_uniqueness=True) as db:
        a, b = db.upsert_node("N", "a"), db.upsert_node("N", "b")
        first = db.upsert_edge(a, b, "E", props={"v": 1})
        assert db.upsert_edge(a, b, "E", props={"v": 2}) == first
        assert db.get_edge(first).props == {"v": 2}
        assert db.upsert_edge(b, a, "E") != first
        assert db.upsert_edge(a, b, "F") != first
    with VelvaRoot.open(str(tmp_path / "plain")) as db:
        a, b = db.upsert_node("N", "a"), db.upsert_node("N", "b")
        assert db.upsert_edge(a, b, "E") != db.upsert_edge(a, b, "E")


# ---- Batches ----


def test_batch_returns_ids_in_input_order(db):
    existing = db.upsert_node("P", "b")
    ids = db.batch_upsert_nodes(
        [
            {"labels": ["P"], "key": "a", "props": None, "ignored": 1},
            {"labels": ("P",), "key": "b", "weight": 3, "props": {"x": 1}},
        ]
    )
    assert ids[1] == existing and len(ids) == 2
    node = db.get_node(ids[0])
    assert node.props == {} and node.weight == 1.0 and node.dense_vector is None
    assert db.get_node(existing).weight == 3.0
    edge_ids = db.batch_upsert_edges([{"from_id": ids[0], "to_id": ids[1], "label": "E", "valid_from": None}])
    assert db.get_edge(edge_ids[0]).label == "E"
    assert db.batch_upsert_nodes([]) == [] and db.batch_upsert_edges([]) == []


def test_a_batch_is_written_whole_or_not_at_all(db):
    with pytest.raises(ValueError):
        db.batch_upsert_nodes([{"labels": ["P"], "key": "a"}, {"labels": ["P"]}])
    with pytest.raises(VelvaRootError):
        db.batch_upsert_nodes([{"labels": ["P"], "key": "a"}, {"labels": [f"L{i}" for i in range(11)], "key": "b"}])
    assert db.get_node_by_key("P", "a") is None
    a = db.upsert_node("P", "a")
    with pytest.raises(VelvaRootError):
        db.batch_upsert_edges([{"from_id": a, "to_id": a, "label": "SELF"}, {"from_id": a, "to_id": a, "label": ""}])
    assert db.get_edge_by_triple(a, a, "SELF") is None


NODE_INPUT_REFUSALS = [
    ([{"labels": "Person", "key": "a"}], TypeError, "Node input labels must be a sequence of str, not str"),
    ([{"labels": ["P", 1], "key": "a"}], TypeError, "Node input labels must be a sequence of str"),
    ([{"key": "a"}], ValueError, "Node input requires labels"),
    ([{"labels": None, "key": "a"}], ValueError, "Node input requires labels"),
    ([{"labels": ["P"]}], ValueError, "Node input missing 'key'"),
    ([{"labels": ["P"], "key": None}], TypeError, "'NoneType' object cannot be converted to 'str'"),
    (["not a dict"], TypeError, "'str' object cannot be converted to 'dict'"),
    ([{"labels": ["P"], "key": "a", "props": [1]}], TypeError, "'list' object cannot be converted to 'dict'"),
    ([{"labels": ["P"], "key": "a", "dense_vector": None}], TypeError, None),
    ([{"labels": ["P"], "key": "a", "weight": None}], TypeError, None),
    ([{"labels": ["P"], "key": "a", "sparse_vector": [[3, 0.5]]}], TypeError, None),
    ([{"labels": ["P"], "key": "a", "sparse_vector": [(3, 0.5, 1)]}], ValueError,
     "expected tuple of length 2, but got tuple of length 3"),
    ([{"labels": ["P"], "key": "a", "sparse_vector": [(-1, 0.5)]}], OverflowError, None),
]


@pytest.mark.parametrize("nodes, exc, message", NODE_INPUT_REFUSALS)
def test_node_input_refusals(db, nodes, exc, message):
    with pytest.raises(exc) as info:
        db.batch_upsert_nodes(nodes)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message


EDGE_INPUT_REFUSALS = [
    ([{"to_id": 1, "label": "E"}], ValueError, "Edge input missing 'from_id'"),
    ([{"from_id": 1, "label": "E"}], ValueError, "Edge input missing 'to_id'"),
    ([{"from_id": 1, "to_id": 2}], ValueError, "Edge input missing 'label'"),
    ([{"from_id": -1, "to_id": 2, "label": "E"}], OverflowError, None),
    ([{"from_id": 1, "to_id": 2, "label": 3}], TypeError, "'int' object cannot be converted to 'str'"),
    ([{"from_id": 1, "to_id": 2, "label": "E", "valid_from": 1.5}], TypeError, None),
    ([{"from_id": 1, "to_id": 2, "label": "E", "weight": "x"}], TypeError, None),
]


@pytest.mark.parametrize("edges, exc, message", EDGE_INPUT_REFUSALS)
def test_edge_input_refusals(db, edges, exc, message):
    with pytest.raises(exc) as info:
        db.batch_upsert_edges(edges)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize("method, name", [("batch_upsert_nodes", "nodes"), ("batch_upsert_edges", "edges")])
def test_batches_take_only_lists(db, method, name):
    with pytest.raises(TypeError) as info:
        getattr(db, method)(())
    assert str(info.value) == f"argument '{name}': 'tuple' object cannot be converted to 'list'"


def test_edge_input_takes_true_as_node_one(db):
    one = db.upsert_node("N", "one")
    assert one == 1
    (edge_id,) = db.batch_upsert_edges([{"from_id": True, "to_id": 1, "label": "SELF"}])
    assert db.get_edge(edge_id).from_id == 1


# ---- Graph patches ----


def test_graph_patch_writes_everything_as_one_commit(db):
    a, b, c = (db.upsert_node("N", key) for key in "abc")
    ab = db.upsert_edge(a, b, "E")
    bc = db.upsert_edge(b, c, "E")
    result = db.graph_patch(
        {
            "upsert_nodes": [{"labels": ["N"], "key": "d"}, {"labels": ["N"], "key": "a", "props": {"v": 2}}],
            "upsert_edges": [{"from_id": a, "to_id": c, "label": "F"}],
            "invalidate_edges": [{"edge_id": ab, "valid_to": 777}],
            "delete_edge_ids": (bc,),
            "delete_node_ids": [c],
        }
    )
    assert isinstance(result, PatchResult)
    assert len(result.node_ids) == 2 and result.node_ids[1] == a
    assert len(result.edge_ids) == 1
    assert db.get_node(a).props == {"v": 2}
    assert db.get_node_by_key("N", "d").id == result.node_ids[0]
    assert db.get_edge(ab).valid_to == 777
    assert db.get_edge(bc) is None and db.get_node(c) is None
    # The new edge touched the deleted node, so it went with it.
    assert db.get_edge(result.edge_ids[0]) is None

    empty = db.graph_patch({})
    assert empty.node_ids == [] and empty.edge_ids == []
    assert db.graph_patch({"upsert_nodes": None}).node_ids == []


def test_a_refused_patch_writes_nothing(db):
    with pytest.raises(VelvaRootError):
        db.graph_patch({"upsert_nodes": [{"labels": ["N"], "key": "a"}, {"labels": [], "key": "b"}]})
    assert db.get_node_by_key("N", "a") is None


@pytest.mark.parametrize(
    "patch, exc, message",
    [
        ({"invalidate_edges": [{"edge_id": 1}]}, ValueError, "Missing 'valid_to'"),
        ({"invalidate_edges": [{"valid_to": 5}]}, ValueError, "Missing 'edge_id'"),
        ({"invalidate_edges": ["x"]}, TypeError, "'str' object cannot be converted to 'dict'"),
        ({"invalidate_edges": ({"edge_id": 1, "valid_to": 5},)}, TypeError, "'tuple' object cannot be converted to 'list'"),
        ({"upsert_nodes": {}}, TypeError, "'dict' object cannot be converted to 'list'"),
        ({"upsert_edges": [{"from_id": 1, "to_id": 2}]}, ValueError, "Edge input missing 'label'"),
        ({"delete_node_ids": "12"}, TypeError, None),
        ({"delete_edge_ids": 12}, TypeError, None),
        ({"delete_edge_ids": [-1]}, OverflowError, None),
    ],
)
def test_graph_patch_refusals(db, patch, exc, message):
    with pytest.raises(exc) as info:
        db.graph_patch(patch)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message


def test_graph_patch_takes_only_a_dict(db):
    with pytest.raises(TypeError) as info:
        db.graph_patch([])
    assert str(info.value) == "argument 'patch': 'list' object cannot be converted to 'dict'"


# ---- Label catalogue ----


def test_label_catalogue(db):
    assert db.list_node_labels() == [] and db.get_node_label_id("Person") is None
    token = db.ensure_node_label("Person")
    assert db.ensure_node_label("Person") == token
    assert db.get_node_label_id("Person") == token and db.get_node_label(token) == "Person"
    assert db.get_edge_label_id("Person") is None  # separate spaces
    edge_token = db.ensure_edge_label("Person")
    assert db.get_edge_label(edge_token) == "Person"
    assert db.get_node_label(0) is None and db.get_node_label(token + 100) is None

    db.upsert_node("Implicit", "k")
    db.ensure_node_label("b")
    db.ensure_node_label("a")
    infos = db.list_node_labels()
    assert all(isinstance(info, NodeLabelInfo) for info in infos)
    assert [info.label for info in infos] == ["Person", "Implicit", "b", "a"]  # by token, not by name
    assert [info.label_id for info in infos] == sorted(info.label_id for info in infos)
    edges = db.list_edge_labels()
    assert len(edges) == 1 and isinstance(edges[0], EdgeLabelInfo) and edges[0].label_id == edge_token


def test_label_name_rules_apply_to_catalogue_reads(db):
    refused(lambda: db.get_node_label_id(""), "invalid operation: label token name must not be empty")
    refused(lambda: db.get_node_label_id(" Person"),
            "invalid operation: label token name must not contain leading or trailing whitespace")
    refused(lambda: db.get_edge_label_id("x" * 256),
            "invalid operation: label token name must be at most 255 UTF-8 bytes, got 256")
    refused(lambda: db.ensure_edge_label(""), "invalid operation: label token name must not be empty")
    assert db.get_node_label_id("Missing") is None


# ---- Closed database ----


def test_closed_database_refuses_valid_calls_and_still_reports_bad_arguments(tmp_path):
    db = VelvaRoot.open(str(tmp_path / "db"))
    db.close()
    for call in [
        lambda: db.upsert_node("P", "a"),
        lambda: db.upsert_edge(1, 2, "E"),
        lambda: db.delete_node(1),
        lambda: db.invalidate_edge(1, 5),
        lambda: db.batch_upsert_nodes([]),
        lambda: db.graph_patch({}),
        lambda: db.ensure_node_label("P"),
        lambda: db.list_edge_labels(),
        lambda: db.get_node_label(1),
    ]:
        refused(call, "Database is closed")
    with pytest.raises(TypeError):
        db.upsert_node("P", 7)
    with pytest.raises(ValueError):
        db.batch_upsert_nodes([{"labels": ["P"]}])


def test_text_signatures():
    assert VelvaRoot.upsert_node.__text_signature__ == (
        "($self, labels, key, *, props=None, weight=1.0, dense_vector=None, sparse_vector=None)"
    )
    assert VelvaRoot.upsert_edge.__text_signature__ == (
        "($self, from_id, to_id, label, *, props=None, weight=1.0, valid_from=None, valid_to=None)"
    )
    assert VelvaRoot.upsert_node.__doc__.startswith("Insert a node, or replace")
    names = [name for name in vars(VelvaRoot) if not name.startswith("__")]
    order = ["ensure_node_label", "ensure_edge_label", "get_node_label_id", "get_edge_label_id", "get_node_label",
             "get_edge_label", "list_node_labels", "list_edge_labels", "upsert_node", "add_node_label",
             "remove_node_label", "upsert_edge", "get_node", "get_edge", "get_node_by_key", "get_edge_by_triple",
             "delete_node", "delete_edge", "invalidate_edge", "batch_upsert_nodes", "batch_upsert_edges", "get_nodes",
             "get_nodes_by_keys", "get_edges", "graph_patch", "batch_upsert_nodes_binary", "batch_upsert_edges_binary"]
    present = [name for name in names if name in order]
    assert present == order
