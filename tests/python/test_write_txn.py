"""Write transactions: begin, staging, references, stage lists, reads through the staged state, commit and
rollback, conflicts, and the transaction's life next to its database's."""

import gc
import os
import random
import re
import threading
import time

import pytest

from velvaroot import VelvaRoot, VelvaRootError, WriteTxn

CLOSED = "^transaction is closed$"
NODE_REF_SHAPE = "node ref must be exactly one of {'id'}, {'labels', 'key'}, or {'local'}"
EDGE_REF_SHAPE = "edge ref must be exactly one of {'id'}, {'from', 'to', 'label'}, or {'local'}"


# Two dimensions, so that staged nodes may carry dense vectors.
DB_OPTIONS = dict(dense_vector_dimension=2)


def commit_nodes(db, *keys, label="Person"):
    """Commits one node per key and returns their ids in order."""
    txn = db.begin_write_txn()
    for key in keys:
        txn.upsert_node_as(key, label, key)
    result = txn.commit()
    return [result.node_aliases[key] for key in keys]


def read_node(db, label, key):
    """The committed node as a fresh transaction sees it."""
    return db.begin_write_txn().get_node_by_key(label, key)


# ---- The class and its methods ----------------------------------------------------------------------

SIGNATURES = [
    ("upsert_node", "($self, labels, key, *, props=None, weight=1.0, dense_vector=None, sparse_vector=None)"),
    (
        "upsert_node_as",
        "($self, alias, labels, key, *, props=None, weight=1.0, dense_vector=None, sparse_vector=None)",
    ),
    ("add_node_label", "($self, target, label)"),
    ("remove_node_label", "($self, target, label)"),
    ("upsert_edge", "($self, from_ref, to_ref, label, *, props=None, weight=1.0, valid_from=None, valid_to=None)"),
    (
        "upsert_edge_as",
        "($self, alias, from_ref, to_ref, label, *, props=None, weight=1.0, valid_from=None, valid_to=None)",
    ),
    ("delete_node", "($self, target)"),
    ("delete_edge", "($self, target)"),
    ("invalidate_edge", "($self, target, valid_to)"),
    ("stage", "($self, operations)"),
    ("get_node", "($self, target)"),
    ("get_edge", "($self, target)"),
    ("get_node_by_key", "($self, label, key)"),
    ("get_edge_by_triple", "($self, from_ref, to_ref, label)"),
    ("commit", "($self)"),
    ("rollback", "($self)"),
]


def test_method_table_order_and_signatures():
    methods = [name for name, value in vars(WriteTxn).items() if callable(value) and not name.startswith("__")]
    assert methods == [name for name, _ in SIGNATURES]
    for name, signature in SIGNATURES:
        method = getattr(WriteTxn, name)
        assert method.__text_signature__ == signature, name
        assert "Returns:" in method.__doc__, name
    assert VelvaRoot.begin_write_txn.__text_signature__ == "($self)"
    with pytest.raises(TypeError, match="No constructor defined for WriteTxn"):
        WriteTxn()


def test_methods_without_parameters_refuse_arguments(db):
    txn = db.begin_write_txn()
    for call in (lambda: db.begin_write_txn(1), lambda: txn.commit(1), lambda: txn.rollback(1)):
        with pytest.raises(TypeError, match="takes no arguments"):
            call()
    # None of them ran: the transaction is still open.
    assert txn.get_node({"id": 1}) is None


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda t: t.upsert_node(), "WriteTxn.upsert_node() missing 2 required positional arguments: 'labels' and 'key'"),
        (lambda t: t.upsert_node("A", "k", 1), "WriteTxn.upsert_node() takes 2 positional arguments but 3 were given"),
        (lambda t: t.delete_node({"id": 1}, x=2), "WriteTxn.delete_node() got an unexpected keyword argument 'x'"),
        (lambda t: t.get_node({"id": 1}, target={}), "WriteTxn.get_node() got multiple values for argument 'target'"),
        (lambda t: t.upsert_node("A", 5), "argument 'key': 'int' object cannot be converted to 'str'"),
        (lambda t: t.upsert_node_as(5, "A", "k"), "argument 'alias': 'int' object cannot be converted to 'str'"),
        (lambda t: t.upsert_node("A", "k", props=[1]), "argument 'props': 'list' object cannot be converted to 'dict'"),
        (lambda t: t.delete_node(5), "argument 'target': 'int' object cannot be converted to 'dict'"),
        (lambda t: t.get_edge([1]), "argument 'target': 'list' object cannot be converted to 'dict'"),
        (lambda t: t.get_node_by_key(None, "k"), "argument 'label': 'NoneType' object cannot be converted to 'str'"),
        (lambda t: t.stage({"op": "upsert_node"}), "argument 'operations': 'dict' object cannot be converted to 'list'"),
        (lambda t: t.upsert_edge({"id": 1}, 2, "E"), "argument 'to_ref': 'int' object cannot be converted to 'dict'"),
        (lambda t: t.upsert_node(5, "k"), "transaction upsert_node labels must be str or a sequence of str"),
        (lambda t: t.upsert_node_as("a", {"A"}, "k"), "transaction upsert_node_as labels must be str or a sequence of str"),
        (lambda t: t.upsert_node(["A", 1], "k"), "transaction upsert_node labels must be str or a sequence of str"),
        # Declared arguments are converted first, then labels, then the property map, which has no prefix.
        (lambda t: t.upsert_node(5, 6), "argument 'key': 'int' object cannot be converted to 'str'"),
        (lambda t: t.upsert_node(5, "k", props={"x": object()}), "transaction upsert_node labels must be str or a sequence of str"),
        (lambda t: t.upsert_node("A", "k", props={"x": object()}), "Unsupported property value type: object"),
        (lambda t: t.upsert_edge({}, {"id": 1}, "E", props={"x": object()}), None),
    ],
)
def test_argument_type_errors(db, call, message):
    with pytest.raises((TypeError, ValueError)) as info:
        call(db.begin_write_txn())
    if message is None:
        # References are parsed before the property map is converted.
        assert type(info.value) is ValueError and str(info.value) == NODE_REF_SHAPE
    else:
        assert type(info.value) is TypeError and str(info.value) == message


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda t: t.upsert_node("A", "k", weight=None), "weight"),
        (lambda t: t.upsert_node("A", "k", weight="x"), "weight"),
        (lambda t: t.upsert_node("A", "k", dense_vector="abc"), "dense_vector"),
        (lambda t: t.upsert_node("A", "k", sparse_vector=[[1, 0.5]]), "sparse_vector"),
        (lambda t: t.upsert_edge({"id": 1}, {"id": 2}, "E", valid_from=1.5), "valid_from"),
        (lambda t: t.invalidate_edge({"id": 1}, None), "valid_to"),
    ],
)
def test_numeric_argument_errors_name_their_argument(db, call, name):
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        call(db.begin_write_txn())


def test_empty_label_list_refused_by_upsert_node_only(db):
    txn = db.begin_write_txn()
    with pytest.raises(ValueError, match="^transaction upsert_node labels must not be empty$"):
        txn.upsert_node([], "k")
    # upsert_node_as leaves it to the staged node's validation.
    with pytest.raises(VelvaRootError, match="node label set must contain at least one label"):
        txn.upsert_node_as("a", [], "k")
    with pytest.raises(OverflowError):
        txn.delete_node({"id": -1})


# ---- Begin, commit, rollback and the closed state ---------------------------------------------------


def test_begin_on_a_closed_database(db):
    db.close()
    with pytest.raises(VelvaRootError, match="^Database is closed$"):
        db.begin_write_txn()


@pytest.mark.parametrize("first", ["commit", "rollback"])
@pytest.mark.parametrize("second", ["commit", "rollback"])
def test_second_end_is_refused(db, first, second):
    txn = db.begin_write_txn()
    txn.upsert_node("A", "k")
    assert (getattr(txn, first)() is None) == (first == "rollback")
    with pytest.raises(VelvaRootError, match=CLOSED):
        getattr(txn, second)()
    # Only a commit writes.
    assert (read_node(db, "A", "k") is not None) == (first == "commit")


# Every staging and reading method, with valid arguments.
VALID_CALLS = [
    lambda t: t.upsert_node("A", "k"),
    lambda t: t.upsert_node_as("a", "A", "k"),
    lambda t: t.add_node_label({"id": 1}, "B"),
    lambda t: t.remove_node_label({"id": 1}, "B"),
    lambda t: t.upsert_edge({"id": 1}, {"id": 2}, "E"),
    lambda t: t.upsert_edge_as("e", {"id": 1}, {"id": 2}, "E"),
    lambda t: t.delete_node({"id": 1}),
    lambda t: t.delete_edge({"id": 1}),
    lambda t: t.invalidate_edge({"id": 1}, 5),
    lambda t: t.stage([]),
    lambda t: t.get_node({"id": 1}),
    lambda t: t.get_edge({"id": 1}),
    lambda t: t.get_node_by_key("A", "k"),
    lambda t: t.get_edge_by_triple({"id": 1}, {"id": 2}, "E"),
    lambda t: t.commit(),
    lambda t: t.rollback(),
]


@pytest.mark.parametrize("end", ["commit", "rollback"])
def test_every_method_refuses_a_closed_transaction_after_checking_arguments(db, end):
    txn = db.begin_write_txn()
    getattr(txn, end)()
    for call in VALID_CALLS:
        with pytest.raises(VelvaRootError, match=CLOSED):
            call(txn)
    # Malformed arguments are reported first, also on a closed transaction.
    with pytest.raises(TypeError, match="missing 2 required positional arguments"):
        txn.upsert_node()
    with pytest.raises(ValueError, match="^node key ref labels must contain exactly one label$"):
        txn.delete_node({"labels": ["A", "B"], "key": "k"})
    with pytest.raises(ValueError, match="^transaction operation missing 'op'$"):
        txn.stage([{}])


def test_dropping_an_open_transaction_discards_it(db):
    txn = db.begin_write_txn()
    txn.upsert_node("A", "k")
    del txn
    gc.collect()
    assert read_node(db, "A", "k") is None


def test_empty_commit_returns_empty_result(db):
    result = db.begin_write_txn().commit()
    assert (result.node_ids, result.edge_ids, result.node_aliases, result.edge_aliases) == ([], [], {}, {})
    assert repr(result) == "TxnCommitResult(nodes=0, edges=0)"


# ---- Staging and its returned references ------------------------------------------------------------


def test_upserts_return_references_that_are_accepted_back(db):
    txn = db.begin_write_txn()
    assert txn.upsert_node("A", "k") == {"labels": ["A"], "key": "k"}
    # Several labels: the node is named by its first one.
    assert txn.upsert_node(("B", "C"), "k2", props={"x": 1}) == {"labels": ["B"], "key": "k2"}
    assert txn.upsert_node_as("a", ["A"], "k3") == {"local": "a"}
    edge = txn.upsert_edge({"local": "a"}, {"labels": "A", "key": "k", "x": 1}, "E")
    assert edge == {"from": {"local": "a"}, "to": {"labels": ["A"], "key": "k"}, "label": "E"}
    assert txn.upsert_edge_as("e", {"local": "a"}, {"labels": ["B"], "key": "k2"}, "F") == {"local": "e"}
    # An edge alias may equal a node alias.
    assert txn.upsert_edge_as("a", {"labels": ["A"], "key": "k"}, {"local": "a"}, "G") == {"local": "a"}
    # The returned references name what was staged.
    assert txn.get_node({"labels": ["A"], "key": "k"})["key"] == "k"
    assert txn.get_edge(edge)["label"] == "E"
    assert txn.get_edge({"local": "e"})["label"] == "F"
    assert txn.get_edge({"local": "a"})["label"] == "G"


def test_duplicate_aliases_are_refused_per_kind(db):
    txn = db.begin_write_txn()
    txn.upsert_node_as("a", "A", "k1")
    with pytest.raises(VelvaRootError, match=r"^invalid operation: duplicate transaction node alias 'a'$"):
        txn.upsert_node_as("a", "A", "k2")
    txn.upsert_edge_as("e", {"local": "a"}, {"local": "a"}, "E")
    with pytest.raises(VelvaRootError, match=r"^invalid operation: duplicate transaction edge alias 'e'$"):
        txn.upsert_edge_as("e", {"local": "a"}, {"local": "a"}, "E")
    # The refusals staged nothing: k2 is unknown and the commit writes one node and one edge.
    assert txn.get_node_by_key("A", "k2") is None
    result = txn.commit()
    assert len(result.node_ids) == 1 and len(result.edge_ids) == 1


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda t: t.upsert_node(["A", "A"], "k"), "node label set contains duplicate label 'A'"),
        (lambda t: t.upsert_node("", "k"), "label token name must not be empty"),
        (lambda t: t.upsert_node("A", "x" * 65536), "node key must be at most 65535 UTF-8 bytes, got 65536"),
        (lambda t: t.upsert_node([f"L{i}" for i in range(11)], "k"), "node label set must contain at most 10 labels"),
        (lambda t: t.upsert_edge({"local": "nope"}, {"id": 1}, "E"), "unknown transaction node local ref"),
        (lambda t: t.add_node_label({"id": 123456}, "B"), "transaction node target does not exist"),
        (lambda t: t.add_node_label({"local": "a"}, ""), "label token name must not be empty"),
        (lambda t: t.remove_node_label({"local": "a"}, "A"), "cannot remove the last node label"),
        (lambda t: t.upsert_node_as("a", "B", "k9"), "duplicate transaction node alias 'a'"),
        (
            lambda t: t.upsert_node(["A", "B"], "k1"),
            "node key conflict for key 'k1': requested label memberships resolve to different transaction nodes",
        ),
    ],
)
def test_a_refused_single_operation_leaves_the_transaction_as_before(db, call, message):
    txn = db.begin_write_txn()
    txn.upsert_node_as("a", "A", "k0", props={"v": 1})
    txn.upsert_node("A", "k1")
    txn.upsert_node("B", "k1", props={"other": True})

    def state():
        return (txn.get_node({"local": "a"}), txn.get_node_by_key("A", "k1"), txn.get_node_by_key("B", "k1"))

    before = state()
    with pytest.raises(VelvaRootError, match=re.escape(message)):
        call(txn)
    assert state() == before
    assert txn.get_node_by_key("A", "k") is None
    # The transaction is still open and commits exactly what was staged before the refusal.
    result = txn.commit()
    assert len(result.node_ids) == 3 and result.edge_ids == []
    assert read_node(db, "B", "k1")["labels"] == ["B"]


def test_label_changes(db):
    (node_id,) = commit_nodes(db, "ann")
    txn = db.begin_write_txn()
    target = {"id": node_id}
    assert txn.add_node_label(target, "Person") is False
    assert txn.remove_node_label(target, "Robot") is False
    assert txn.add_node_label(target, "Admin") is True
    assert txn.get_node(target)["labels"] == ["Person", "Admin"]
    assert txn.remove_node_label(target, "Person") is True
    assert txn.get_node(target)["labels"] == ["Admin"]
    # The removed (label, key) pair no longer names the node inside the transaction.
    assert txn.get_node_by_key("Person", "ann") is None
    assert txn.get_node_by_key("Admin", "ann")["id"] == node_id
    with pytest.raises(VelvaRootError, match="cannot remove the last node label"):
        txn.remove_node_label(target, "Admin")
    # A staged node keeps answering to its alias after a label change.
    txn.upsert_node_as("b", "X", "bob")
    assert txn.add_node_label({"local": "b"}, "Y") is True
    assert txn.get_node({"local": "b"})["labels"] == ["X", "Y"]
    result = txn.commit()
    assert read_node(db, "Admin", "ann")["labels"] == ["Admin"]
    assert read_node(db, "Y", "bob")["id"] == result.node_aliases["b"]


# ---- Reference dictionaries -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "ref, error, message",
    [
        ({"labels": ["A", "B"], "key": "k"}, ValueError, "node key ref labels must contain exactly one label"),
        ({"labels": ["A", "B"]}, ValueError, "node key ref labels must contain exactly one label"),
        ({"labels": []}, ValueError, "node key ref labels must contain exactly one label"),
        ({"labels": ["A"]}, ValueError, "node key ref requires key"),
        ({"key": "k"}, ValueError, "node key ref requires labels"),
        ({"key": "k", "local": "a"}, ValueError, NODE_REF_SHAPE),
        ({"id": 1, "local": "a"}, ValueError, NODE_REF_SHAPE),
        ({"id": 1, "key": "k"}, ValueError, NODE_REF_SHAPE),
        ({"labels": "A", "key": "k", "id": 1}, ValueError, NODE_REF_SHAPE),
        ({}, ValueError, NODE_REF_SHAPE),
        ({"x": 1}, ValueError, NODE_REF_SHAPE),
        ({"local": None}, TypeError, "'NoneType' object cannot be converted to 'str'"),
        ({"labels": 5, "key": "k"}, TypeError, "node key ref labels must be str or a sequence of str"),
        ({"labels": ["A"], "key": 5}, TypeError, "'int' object cannot be converted to 'str'"),
        ({"id": None}, TypeError, None),
        ({"id": "5"}, TypeError, None),
        ({"id": -1}, OverflowError, None),
        ({"id": 2**64}, OverflowError, None),
    ],
)
def test_node_reference_errors(db, ref, error, message):
    txn = db.begin_write_txn()
    for call in (txn.get_node, txn.delete_node, lambda r: txn.upsert_edge(r, {"id": 1}, "E")):
        with pytest.raises(error) as info:
            call(ref)
        assert type(info.value) is error
        if message is not None:
            assert str(info.value) == message


@pytest.mark.parametrize(
    "ref, error, message",
    [
        ({"from": {"id": 1}, "to": {"id": 2}}, ValueError, "edge ref requires label"),
        ({"to": {"id": 2}, "label": "X"}, ValueError, "edge ref requires from"),
        ({"from": {"id": 1}, "label": "X"}, ValueError, "edge ref requires to"),
        ({"label": "X"}, ValueError, "edge ref requires from"),
        ({"id": 3, "label": "X"}, ValueError, EDGE_REF_SHAPE),
        ({"id": 3, "local": "e"}, ValueError, EDGE_REF_SHAPE),
        ({"from": {"id": 1}, "to": {"id": 2}, "label": "X", "id": 3}, ValueError, EDGE_REF_SHAPE),
        ({"label": "X", "local": "e"}, ValueError, EDGE_REF_SHAPE),
        ({}, ValueError, EDGE_REF_SHAPE),
        ({"from": 1, "to": {"id": 2}, "label": "X"}, TypeError, "'int' object cannot be converted to 'dict'"),
        # The endpoints are read in order, each with the node reference rules.
        ({"from": {"id": 1}, "to": {"key": "k"}, "label": "X"}, ValueError, "node key ref requires labels"),
        ({"from": {}, "to": 5, "label": "X"}, ValueError, NODE_REF_SHAPE),
        ({"from": {"id": 1}, "to": {"id": 2}, "label": 5}, TypeError, "'int' object cannot be converted to 'str'"),
        ({"local": 5}, TypeError, "'int' object cannot be converted to 'str'"),
    ],
)
def test_edge_reference_errors(db, ref, error, message):
    txn = db.begin_write_txn()
    for call in (txn.get_edge, txn.delete_edge, lambda r: txn.invalidate_edge(r, 1)):
        with pytest.raises(error) as info:
            call(ref)
        assert type(info.value) is error
        assert str(info.value) == message


def test_references_ignore_unknown_keys(db):
    (node_id,) = commit_nodes(db, "ann")
    txn = db.begin_write_txn()
    assert txn.get_node({"id": node_id, "extra": 1})["key"] == "ann"
    assert txn.get_node({"labels": "Person", "key": "ann", "x": None})["id"] == node_id
    assert txn.get_node({"id": True}) == txn.get_node({"id": 1})


# ---- Stage lists ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "op, error, message",
    [
        ({}, ValueError, "transaction operation missing 'op'"),
        ({"op": 5}, TypeError, "'int' object cannot be converted to 'str'"),
        ({"op": "add_node_label"}, ValueError, "invalid transaction op 'add_node_label'"),
        ({"op": "Upsert_Node"}, ValueError, "invalid transaction op 'Upsert_Node'"),
        ({"op": "upsert_node", "key": "k"}, ValueError, "upsert_node requires labels"),
        ({"op": "upsert_node", "labels": None, "key": "k"}, ValueError, "upsert_node requires labels"),
        ({"op": "upsert_node", "labels": "A", "key": "k"}, TypeError, "upsert_node labels must be a sequence of str, not str"),
        ({"op": "upsert_node", "labels": [1], "key": "k"}, TypeError, "upsert_node labels must be a sequence of str"),
        ({"op": "upsert_node", "labels": ["A"]}, ValueError, "upsert_node requires key"),
        ({"op": "upsert_node", "labels": ["A"], "key": None}, TypeError, None),
        ({"op": "upsert_node", "labels": ["A"], "key": "k", "alias": None}, TypeError, None),
        ({"op": "upsert_node", "labels": ["A"], "key": "k", "dense_vector": None}, TypeError, None),
        ({"op": "upsert_node", "labels": ["A"], "key": "k", "sparse_vector": None}, TypeError, None),
        ({"op": "upsert_node", "labels": ["A"], "key": "k", "weight": None}, TypeError, None),
        ({"op": "upsert_node", "labels": ["A"], "key": "k", "props": [1]}, TypeError, None),
        ({"op": "upsert_node", "labels": ["A"], "key": "k", "sparse_vector": [(1, 0.5, 2)]}, ValueError, None),
        ({"op": "upsert_node", "labels": ["A"], "key": "k", "sparse_vector": [(-1, 0.5)]}, OverflowError, None),
        ({"op": "upsert_edge", "to": {"id": 1}, "label": "E"}, ValueError, "upsert_edge requires from"),
        ({"op": "upsert_edge", "from": {"id": 1}, "label": "E"}, ValueError, "upsert_edge requires to"),
        ({"op": "upsert_edge", "from": {"id": 1}, "to": {"id": 2}}, ValueError, "upsert_edge requires label"),
        ({"op": "upsert_edge", "from": 1, "to": {"id": 2}, "label": "E"}, TypeError, None),
        ({"op": "upsert_edge", "from": {"id": 1}, "to": {"id": 2}, "label": "E", "valid_from": 1.5}, TypeError, None),
        ({"op": "upsert_edge", "from": {"id": 1}, "to": {"id": 2}, "label": "E", "valid_to": 2**63}, OverflowError, None),
        ({"op": "delete_node"}, ValueError, "delete_node requires target"),
        ({"op": "delete_node", "target": {"key": "k"}}, ValueError, "node key ref requires labels"),
        ({"op": "delete_edge"}, ValueError, "delete_edge requires target"),
        ({"op": "delete_edge", "target": {"label": "E"}}, ValueError, "edge ref requires from"),
        ({"op": "invalidate_edge", "valid_to": 1}, ValueError, "invalidate_edge requires target"),
        ({"op": "invalidate_edge", "target": {"id": 3}}, ValueError, "invalidate_edge requires valid_to"),
        ({"op": "invalidate_edge", "target": {"id": 3}, "valid_to": None}, TypeError, None),
    ],
)
def test_malformed_operation_stages_nothing(db, op, error, message):
    txn = db.begin_write_txn()
    first = {"op": "upsert_node", "labels": ["A"], "key": "first"}
    with pytest.raises(error) as info:
        txn.stage([first, op])
    assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message
    assert txn.get_node_by_key("A", "first") is None
    assert txn.commit().node_ids == []


def test_stage_element_must_be_a_dict(db):
    txn = db.begin_write_txn()
    with pytest.raises(TypeError, match=r"^'list' object cannot be converted to 'dict'$"):
        txn.stage([["op", "upsert_node"]])


def test_stage_list_with_aliases_commits_as_one(db):
    (existing,) = commit_nodes(db, "ann")
    txn = db.begin_write_txn()
    assert txn.stage([]) is None
    ops = [
        {"op": "upsert_node", "alias": "n", "labels": ["Person"], "key": "bob", "props": {"age": 3}, "typo": 1},
        {"op": "upsert_node", "labels": ["Person"], "key": "cy", "weight": 2, "dense_vector": [1, 2],
         "sparse_vector": [(3, 0.5)]},
        {"op": "upsert_edge", "alias": "e", "from": {"local": "n"}, "to": {"id": existing}, "label": "KNOWS",
         "valid_from": 10, "valid_to": None},
        {"op": "upsert_edge", "from": {"labels": ["Person"], "key": "cy"}, "to": {"local": "n"}, "label": "KNOWS"},
    ]
    assert txn.stage(ops) is None
    cy = txn.get_node_by_key("Person", "cy")
    assert (cy["weight"], cy["dense_vector"], cy["sparse_vector"]) == (2.0, [1.0, 2.0], [(3, 0.5)])
    edge = txn.get_edge({"local": "e"})
    assert (edge["from"], edge["to"], edge["valid_from"]) == ({"local": "n"}, {"id": existing}, 10)
    result = txn.commit()
    assert len(result.node_ids) == 2 and len(result.edge_ids) == 2
    assert set(result.node_aliases) == {"n"} and set(result.edge_aliases) == {"e"}
    bob = read_node(db, "Person", "bob")
    assert (bob["id"], bob["props"]) == (result.node_aliases["n"], {"age": 3})
    assert db.begin_write_txn().get_edge({"id": result.edge_aliases["e"]})["to"] == {"id": existing}


def test_stage_refused_by_the_engine_stages_nothing_of_its_list(db):
    txn = db.begin_write_txn()
    txn.upsert_node_as("a", "A", "before")
    good = {"op": "upsert_node", "alias": "b", "labels": ["A"], "key": "k1"}
    for bad in (
        {"op": "upsert_node", "alias": "a", "labels": ["A"], "key": "k2"},
        {"op": "upsert_node", "labels": ["A", "A"], "key": "k2"},
        {"op": "upsert_edge", "from": {"local": "missing"}, "to": {"local": "b"}, "label": "E"},
        {"op": "upsert_node", "labels": [], "key": "k2"},
    ):
        with pytest.raises(VelvaRootError, match="^invalid operation: "):
            txn.stage([good, bad])
        # Neither the first operation nor its alias stayed behind.
        assert txn.get_node_by_key("A", "k1") is None
        with pytest.raises(VelvaRootError, match="unknown transaction node local ref"):
            txn.get_node({"local": "b"})
    # The alias of the failed lists is free again, and the transaction commits what was staged before.
    txn.stage([good])
    result = txn.commit()
    assert set(result.node_aliases) == {"a", "b"} and len(result.node_ids) == 2


def test_stage_and_methods_take_the_same_slots(db):
    """Un-aliased upserts are named by slots the two routes share; a refused list gives its slots back."""
    txn = db.begin_write_txn()
    txn.upsert_node("A", "k0")
    with pytest.raises(VelvaRootError):
        txn.stage([{"op": "upsert_node", "labels": ["A"], "key": "k1"},
                   {"op": "upsert_node", "labels": ["A", "A"], "key": "k2"}])
    txn.stage([{"op": "upsert_node", "labels": ["A"], "key": "k1"}])
    txn.upsert_edge({"labels": ["A"], "key": "k0"}, {"labels": ["A"], "key": "k1"}, "E")
    edge = txn.get_edge_by_triple({"labels": ["A"], "key": "k0"}, {"labels": ["A"], "key": "k1"}, "E")
    assert edge is not None and edge["local"] is None
    result = txn.commit()
    assert len(result.node_ids) == 2 and len(result.edge_ids) == 1
    assert result.node_aliases == {} and result.edge_aliases == {}


@pytest.mark.parametrize("seed", [1, 2, 3, 4, 5])
def test_random_staging_matches_a_plain_model(db, seed):
    """Random upserts, deletes, refused operations and stage lists; after each call every key reads as the
    model says, and the commit writes exactly the model."""
    rng = random.Random(seed)
    keys = [f"k{i}" for i in range(6)]
    existing = dict(zip(keys[:3], commit_nodes(db, *keys[:3], label="P")))
    model = {key: ({} if key in existing else None) for key in keys}
    txn = db.begin_write_txn()

    def random_op():
        key = rng.choice(keys)
        if rng.random() < 0.7:
            value = {"v": rng.randrange(1000)}
            return {"op": "upsert_node", "labels": ["P"], "key": key, "props": value}, (key, value)
        return {"op": "delete_node", "target": {"labels": ["P"], "key": key}}, (key, None)

    bad = {"op": "upsert_node", "labels": ["P", "P"], "key": "k0"}
    for step in range(60):
        choice = rng.random()
        if choice < 0.5:
            op, (key, value) = random_op()
            if op["op"] == "upsert_node":
                assert txn.upsert_node("P", key, props=op["props"]) == {"labels": ["P"], "key": key}
            else:
                assert txn.delete_node(op["target"]) is None
            model[key] = value
        elif choice < 0.8:
            pairs = [random_op() for _ in range(rng.randrange(1, 4))]
            ops = [op for op, _ in pairs]
            if rng.random() < 0.3:
                ops.insert(rng.randrange(len(ops) + 1), bad)
                with pytest.raises(VelvaRootError):
                    txn.stage(ops)
            else:
                txn.stage(ops)
                for _, (key, value) in pairs:
                    model[key] = value
        else:
            with pytest.raises(VelvaRootError):
                txn.upsert_node(["P", "P"], rng.choice(keys))
        for key in keys:
            view = txn.get_node_by_key("P", key)
            context = f"seed {seed}, step {step}, key {key}"
            if model[key] is None:
                assert view is None, context
            else:
                assert view is not None and view["props"] == model[key], context
    txn.commit()
    reader = db.begin_write_txn()
    for key in keys:
        view = reader.get_node_by_key("P", key)
        assert (None if view is None else view["props"]) == model[key], f"seed {seed}, key {key}"
        # A node of the snapshot keeps its identity, also when deleted and upserted again.
        if view is not None and key in existing:
            assert view["id"] == existing[key], f"seed {seed}, key {key}"


def test_reupsert_after_two_deletes_reads_as_it_commits(db):
    (node_id,) = commit_nodes(db, "ann")
    txn = db.begin_write_txn()
    txn.delete_node({"id": node_id})
    txn.delete_node({"labels": ["Person"], "key": "ann"})
    txn.upsert_node("Person", "ann")
    staged = txn.get_node_by_key("Person", "ann")["id"]
    txn.commit()
    assert staged == read_node(db, "Person", "ann")["id"] == node_id


# ---- Reads through the staged state ----------------------------------------------------------------


def test_reads_of_a_staged_node_by_every_name(db):
    txn = db.begin_write_txn()
    txn.upsert_node_as("a", ["A", "B"], "k", props={"n": 1}, weight=0.1, dense_vector=(1, 2),
                       sparse_vector=[(7, 0.25)])
    expected = {
        "id": None,
        "local": "a",
        "labels": ["A", "B"],
        "key": "k",
        "props": {"n": 1},
        "created_at": None,
        "updated_at": None,
        "weight": 0.10000000149011612,
        "dense_vector": [1.0, 2.0],
        "sparse_vector": [(7, 0.25)],
    }
    by_alias = txn.get_node({"local": "a"})
    assert by_alias == expected and list(by_alias) == list(expected)
    # Every name of the node reads the same view, alias included.
    for label in ("A", "B"):
        assert txn.get_node_by_key(label, "k") == expected
        assert txn.get_node({"labels": [label], "key": "k"}) == expected


def test_reads_see_staged_changes_over_the_snapshot_only(db):
    ann, bob = commit_nodes(db, "ann", "bob")
    txn = db.begin_write_txn()
    snapshot_ann = txn.get_node({"id": ann})
    assert snapshot_ann["created_at"] is not None and snapshot_ann["local"] is None
    txn.upsert_node("Person", "ann", props={"v": 2})
    staged = txn.get_node({"id": ann})
    assert (staged["id"], staged["props"], staged["created_at"]) == (ann, {"v": 2}, snapshot_ann["created_at"])
    assert staged["updated_at"] is None
    # Outside the transaction nothing has changed yet.
    assert read_node(db, "Person", "ann")["props"] == {}
    txn.delete_node({"id": bob})
    assert txn.get_node({"id": bob}) is None
    assert txn.get_node_by_key("Person", "bob") is None
    # A node committed by someone else after begin is not seen.
    commit_nodes(db, "cy")
    assert txn.get_node_by_key("Person", "cy") is None
    assert read_node(db, "Person", "cy") is not None
    # Absent things are None; an unknown alias or bad label name is an error.
    assert txn.get_node({"id": 123456789}) is None
    assert txn.get_node_by_key("Nobody", "k") is None
    assert txn.get_edge({"id": 123456789}) is None
    with pytest.raises(VelvaRootError, match=r"^invalid operation: unknown transaction node local ref "):
        txn.get_node({"local": "missing"})
    with pytest.raises(VelvaRootError, match=r"^invalid operation: unknown transaction edge local ref "):
        txn.get_edge({"local": "missing"})
    with pytest.raises(VelvaRootError, match="^invalid operation: label token name must not be empty$"):
        txn.get_node_by_key("", "k")
    txn.commit()
    assert read_node(db, "Person", "ann")["props"] == {"v": 2}
    assert read_node(db, "Person", "bob") is None


def test_edge_reads(db):
    ann, bob = commit_nodes(db, "ann", "bob")
    txn = db.begin_write_txn()
    txn.upsert_node_as("a", "Person", "cy")
    staged = txn.upsert_edge({"local": "a"}, {"id": bob}, "KNOWS", props={"w": 1}, weight=2.5, valid_to=99)
    view = txn.get_edge(staged)
    assert list(view) == ["id", "local", "from", "to", "label", "props", "created_at", "updated_at", "weight",
                          "valid_from", "valid_to"]
    assert (view["id"], view["from"], view["to"], view["props"], view["weight"], view["valid_to"]) == (
        None, {"local": "a"}, {"id": bob}, {"w": 1}, 2.5, 99)
    assert txn.get_edge_by_triple({"local": "a"}, {"labels": "Person", "key": "bob"}, "KNOWS") == view
    assert txn.get_edge_by_triple({"id": bob}, {"local": "a"}, "KNOWS") is None
    # A staged edge disappears with its endpoint.
    txn.delete_node({"local": "a"})
    assert txn.get_edge(staged) is None
    txn.rollback()

    first = db.begin_write_txn()
    first.upsert_edge_as("e", {"id": ann}, {"id": bob}, "KNOWS", valid_from=5)
    edge_id = first.commit().edge_aliases["e"]
    txn = db.begin_write_txn()
    stored = txn.get_edge({"id": edge_id})
    assert (stored["from"], stored["to"], stored["valid_from"], stored["local"]) == ({"id": ann}, {"id": bob}, 5, None)
    assert stored["created_at"] is not None
    txn.invalidate_edge({"id": edge_id}, 1234)
    assert txn.get_edge({"id": edge_id})["valid_to"] == 1234
    txn.delete_edge({"from": {"id": ann}, "to": {"id": bob}, "label": "KNOWS"})
    assert txn.get_edge({"id": edge_id}) is None
    txn.commit()
    assert db.begin_write_txn().get_edge({"id": edge_id}) is None


@pytest.mark.parametrize("uniqueness", [False, True])
def test_edge_upsert_of_an_existing_triple_follows_edge_uniqueness(tmp_path, uniqueness):
    db = VelvaRoot.open(str(tmp_path / "db"), edge_uniqueness=uniqueness)
    try:
        ann, bob = commit_nodes(db, "ann", "bob")
        first = db.begin_write_txn()
        first.upsert_edge_as("e", {"id": ann}, {"id": bob}, "KNOWS", valid_from=7)
        existing = first.commit().edge_aliases["e"]
        txn = db.begin_write_txn()
        triple = txn.upsert_edge({"id": ann}, {"labels": ["Person"], "key": "bob"}, "KNOWS", props={"n": 2})
        view = txn.get_edge(triple)
        assert view["props"] == {"n": 2}
        assert view["id"] == (existing if uniqueness else None)
        result = txn.commit()
        assert (result.edge_ids == [existing]) == uniqueness
    finally:
        db.close()


# ---- Commit results and conflicts -------------------------------------------------------------------


def test_commit_result_maps_aliases_only(db):
    txn = db.begin_write_txn()
    txn.upsert_node("A", "plain")
    txn.upsert_node_as("n", "A", "named")
    txn.upsert_edge_as("e", {"local": "n"}, {"labels": ["A"], "key": "plain"}, "E")
    txn.upsert_edge({"local": "n"}, {"local": "n"}, "SELF")
    result = txn.commit()
    assert len(result.node_ids) == 2 and len(result.edge_ids) == 2
    assert list(result.node_aliases) == ["n"] and list(result.edge_aliases) == ["e"]
    assert result.node_aliases["n"] in result.node_ids and result.edge_aliases["e"] in result.edge_ids
    assert repr(result) == "TxnCommitResult(nodes=2, edges=2)"
    assert read_node(db, "A", "named")["id"] == result.node_aliases["n"]


def test_conflict_when_a_key_appeared_after_begin(db):
    txn = db.begin_write_txn()
    txn.upsert_node("Person", "dup")
    commit_nodes(db, "dup")
    with pytest.raises(VelvaRootError) as info:
        txn.commit()
    assert re.fullmatch(r"transaction conflict: node key \(\d+, dup\) appeared after transaction begin", str(info.value))
    # A failed commit closes the transaction and wrote nothing of it.
    with pytest.raises(VelvaRootError, match=CLOSED):
        txn.commit()
    assert read_node(db, "Person", "dup")["props"] == {}


def test_conflict_when_a_node_changed_after_begin(db):
    (ann,) = commit_nodes(db, "ann")
    txn = db.begin_write_txn()
    txn.upsert_node("Person", "ann", props={"mine": True})
    other = db.begin_write_txn()
    other.upsert_node("Person", "ann", props={"theirs": True})
    other.commit()
    with pytest.raises(VelvaRootError, match=rf"^transaction conflict: node {ann} changed after transaction begin$"):
        txn.commit()
    assert read_node(db, "Person", "ann")["props"] == {"theirs": True}


# ---- The transaction next to its database -----------------------------------------------------------


@pytest.mark.parametrize("force", [False, True])
def test_transaction_outliving_its_database_close(db, force):
    (ann,) = commit_nodes(db, "ann")
    db.flush()
    (bob,) = commit_nodes(db, "bob")
    txn = db.begin_write_txn()
    db.close(force=force)
    # Staging and reads work against the kept snapshot (a segment and a memtable); the commit is refused
    # cleanly and closes the transaction.
    txn.upsert_node("Person", "cy")
    assert txn.get_node_by_key("Person", "cy")["key"] == "cy"
    assert txn.get_node({"id": ann})["key"] == "ann"
    assert txn.get_node_by_key("Person", "bob")["id"] == bob
    with pytest.raises(VelvaRootError, match="^database is closed$"):
        txn.commit()
    with pytest.raises(VelvaRootError, match=CLOSED):
        txn.get_node({"id": ann})


def os_thread_count():
    return len(os.listdir("/proc/self/task"))


def wait_for_thread_count(expected, timeout=10.0):
    deadline = time.monotonic() + timeout
    while os_thread_count() != expected and time.monotonic() < deadline:
        time.sleep(0.01)
    return os_thread_count()


@pytest.mark.parametrize("end", ["commit", "rollback", "drop"])
def test_dropped_database_closes_when_its_last_transaction_goes(tmp_path, end):
    path = str(tmp_path / "db")
    # A first cycle starts whatever the process keeps running between databases (the CPU pool).
    warm = VelvaRoot.open(path)
    commit_nodes(warm, "warm")
    warm.close()
    baseline = os_thread_count()

    db = VelvaRoot.open(path)
    txn = db.begin_write_txn()
    txn.upsert_node("Person", "orphan")
    del db
    gc.collect()
    # The transaction still holds the engine: its threads are running.
    assert os_thread_count() > baseline
    if end == "commit":
        assert len(txn.commit().node_ids) == 1
    elif end == "rollback":
        txn.rollback()
    else:
        del txn
        gc.collect()
    # The last holder let go: the engine closed and its threads are gone.
    assert wait_for_thread_count(baseline) == baseline
    reopened = VelvaRoot.open(path)
    try:
        assert (read_node(reopened, "Person", "orphan") is not None) == (end == "commit")
        assert read_node(reopened, "Person", "warm") is not None
    finally:
        reopened.close()


def test_transactions_racing_with_close(tmp_path):
    """Begins and commits racing with close() either succeed or fail with a closed-database error."""
    db = VelvaRoot.open(str(tmp_path / "db"))
    outcomes = set()
    started = threading.Event()

    def work(worker):
        for i in range(10_000):
            try:
                txn = db.begin_write_txn()
                txn.upsert_node("W", f"{worker}-{i}")
                txn.commit()
            except VelvaRootError as error:
                outcomes.add(str(error))
                return
            started.set()

    threads = [threading.Thread(target=work, args=(w,)) for w in range(3)]
    for thread in threads:
        thread.start()
    started.wait(timeout=30)
    db.close()
    for thread in threads:
        thread.join(timeout=60)
        assert not thread.is_alive()
    assert outcomes and outcomes <= {"Database is closed", "database is closed"}


# ---- Threads ---------------------------------------------------------------------------------------


def test_threads_stage_into_one_transaction(db):
    txn = db.begin_write_txn()
    errors = []

    def stage(worker):
        try:
            for i in range(200):
                if i % 2:
                    txn.upsert_node("T", f"{worker}-{i}", props={"i": i})
                else:
                    txn.stage([{"op": "upsert_node", "alias": f"{worker}-{i}", "labels": ["T"], "key": f"{worker}-{i}"}])
                assert txn.get_node_by_key("T", f"{worker}-{i}")["key"] == f"{worker}-{i}"
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=stage, args=(w,)) for w in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    result = txn.commit()
    assert len(result.node_ids) == 800 and len(result.node_aliases) == 400


def test_commit_racing_with_staging_threads(db):
    """Calls racing with a commit either land before it or see a closed transaction; nothing hangs."""
    txn = db.begin_write_txn()
    staged_before_close = []
    outcomes = []
    start = threading.Barrier(4)

    def stage(worker):
        start.wait()
        for i in range(500):
            key = f"{worker}-{i}"
            try:
                txn.upsert_node("R", key)
            except VelvaRootError as error:
                outcomes.append(str(error))
                return
            staged_before_close.append(key)

    threads = [threading.Thread(target=stage, args=(w,)) for w in range(3)]
    for thread in threads:
        thread.start()
    start.wait()
    time.sleep(0.005)
    result = txn.commit()
    for thread in threads:
        thread.join(timeout=30)
        assert not thread.is_alive()
    assert set(outcomes) <= {"transaction is closed"}
    # Every call that returned before the commit took the transaction is in it, and nothing else.
    assert len(result.node_ids) == len(staged_before_close)
    reader = db.begin_write_txn()
    assert all(reader.get_node_by_key("R", key) is not None for key in staged_before_close)
