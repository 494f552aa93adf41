"""Result classes of reads, writes, graph algorithms and schema checks: immutable snapshots with typed
attributes in declaration order, exact reprs, IdArray's sequence protocol and the page results' length
and truth.

The operations that produce these objects are not in this build yet, so each object is built from its
stored fields through the test-only module velvaroot_testprobes."""

import math

import pytest

import velvaroot

# The test-only module is built beside the engine, not installed: without it these tests skip.
velvaroot_testprobes = pytest.importorskip("velvaroot_testprobes")

probe = velvaroot_testprobes.conversion_probe

U64_MAX = 2**64 - 1
I64_MIN = -(2**63)


def make(class_name, **fields):
    return probe("result", class_name, fields)


NODE = dict(
    id=U64_MAX, labels=["Person", "Admin"], key="alice", created_at=I64_MIN, updated_at=17, weight=0.5,
    dense_vector=[0.1, -2.0], sparse_vector=[(3, 0.25), (7, -1.0)], props={"age": 31, "tags": ["a", None]},
)
EDGE = dict(
    id=4, from_id=1, to_id=2, label="KNOWS", created_at=10, updated_at=11, weight=1.5, valid_from=-3,
    valid_to=2**63 - 1, props={"since": 2020},
)
VIOLATION_ON_NODE = dict(path="key", message="too long", target=dict(kind="node", id=1, labels=["P"], key="k"))
VIOLATION_ON_EDGE = dict(path="weight", message="missing",
                         target=dict(kind="edge", id=2, label="E", from_id=3, to_id=4))
REPORT = dict(checked_records=12, violation_count=1, truncated=True, scan_limit_hit=False,
              violations=[VIOLATION_ON_NODE])
ENTRY = dict(target_kind="node", label="P", report=REPORT)

# (class, stored fields, every attribute in declaration order with the value it reads back, repr).
# Values compare with their exact Python type: an int attribute never reads back as a float or a bool.
CASES = [
    (
        "NodeView", NODE,
        dict(id=U64_MAX, labels=["Person", "Admin"], key="alice", created_at=I64_MIN, updated_at=17, weight=0.5,
             dense_vector=[0.10000000149011612, -2.0], sparse_vector=[(3, 0.25), (7, -1.0)],
             props={"age": 31, "tags": ["a", None]}),
        "NodeView(id=18446744073709551615, labels=[\"Person\", \"Admin\"], key='alice')",
    ),
    (
        "NodeView", dict(id=1, labels=["L"], key="k"),
        dict(id=1, labels=["L"], key="k", created_at=0, updated_at=0, weight=0.0, dense_vector=None,
             sparse_vector=None, props={}),
        "NodeView(id=1, labels=[\"L\"], key='k')",
    ),
    (
        "EdgeView", EDGE,
        dict(id=4, from_id=1, to_id=2, label="KNOWS", created_at=10, updated_at=11, weight=1.5, valid_from=-3,
             valid_to=2**63 - 1, props={"since": 2020}),
        "EdgeView(id=4, 1->2, label='KNOWS')",
    ),
    ("IdArray", dict(ids=[5, 7, 9]), dict(), "IdArray(len=3)"),
    (
        "Subgraph", dict(nodes=[NODE, NODE], edges=[EDGE]),
        dict(nodes=None, edges=None),  # lists of views: checked by the nested-record test
        "Subgraph(nodes=2, edges=1)",
    ),
    (
        "ExportEdge", dict(from_id=1, to_id=2, edge_label_index=2**32 - 1, weight=1.0),
        dict(from_id=1, to_id=2, edge_label_index=2**32 - 1, weight=1.0),
        "ExportEdge(from=1, to=2, edge_label_index=4294967295, weight=Some(1.0))",
    ),
    (
        "ExportEdge", dict(from_id=1, to_id=2),
        dict(from_id=1, to_id=2, edge_label_index=0, weight=None),
        "ExportEdge(from=1, to=2, edge_label_index=0, weight=None)",
    ),
    (
        "AdjacencyExport",
        dict(node_ids=[10, 11], node_labels=["A", "B"], node_label_indexes=[[0], [0, 1]], edge_labels=["E"],
             edges=[dict(from_id=10, to_id=11)]),
        dict(node_ids=[10, 11], node_labels=["A", "B"], node_label_indexes=[[0], [0, 1]], edge_labels=["E"],
             edges=None),
        "AdjacencyExport(nodes=2, edges=1)",
    ),
    (
        "ShortestPath", dict(nodes=[1, 2, 3], edges=[8, 9], total_cost=3.0),
        dict(nodes=[1, 2, 3], edges=[8, 9], total_cost=3.0),
        "ShortestPath(nodes=3, edges=2, cost=3.0000)",
    ),
    (
        "IdPageResult", dict(items=[1, 2, 3], next_cursor=3),
        dict(items=None, next_cursor=3),
        "IdPageResult(count=3, has_next=true)",
    ),
    ("NodePageResult", dict(items=[NODE] * 3, next_cursor=9), dict(items=None, next_cursor=9),
     "NodePageResult(count=3, has_next=true)"),
    ("EdgePageResult", dict(items=[EDGE]), dict(items=None, next_cursor=None),
     "EdgePageResult(count=1, has_next=false)"),
    ("NeighborPageResult", dict(), dict(items=[], next_cursor=None), "NeighborPageResult(count=0, has_next=false)"),
    ("TraversalPageResult", dict(next_cursor=dict(depth=1, last_node_id=2)), dict(items=[], next_cursor=None),
     "TraversalPageResult(count=0, has_next=true)"),
    ("PropertyRangePageResult", dict(items=[4]), dict(items=None, next_cursor=None),
     "PropertyRangePageResult(count=1, has_next=false)"),
    ("PropertyRangePageResult", dict(next_cursor=dict(value=2.5, node_id=3, domain="float")),
     dict(items=None, next_cursor=None), "PropertyRangePageResult(count=0, has_next=true)"),
    (
        "NeighborEntry",
        dict(node_id=2, edge_id=3, label="it's", weight=0.25, valid_from=1, valid_to=2),
        dict(node_id=2, edge_id=3, label="it's", weight=0.25, valid_from=1, valid_to=2),
        "NeighborEntry(node_id=2, edge_id=3, label='it's')",
    ),
    (
        "TraversalHit", dict(node_id=5, depth=2**32 - 1, via_edge_id=9, score=0.5),
        dict(node_id=5, depth=2**32 - 1, via_edge_id=9, score=0.5),
        "TraversalHit(node_id=5, depth=4294967295, via_edge_id=Some(9))",
    ),
    (
        "TraversalHit", dict(node_id=5),
        dict(node_id=5, depth=0, via_edge_id=None, score=None),
        "TraversalHit(node_id=5, depth=0, via_edge_id=None)",
    ),
    ("PatchResult", dict(), dict(node_ids=[], edge_ids=[]), "PatchResult(nodes=0, edges=0)"),
    ("PatchResult", dict(node_ids=[1, 2], edge_ids=[U64_MAX]), dict(node_ids=[1, 2], edge_ids=[U64_MAX]),
     "PatchResult(nodes=2, edges=1)"),
    (
        "TxnCommitResult", dict(),
        dict(node_ids=[], edge_ids=[], node_aliases={}, edge_aliases={}),
        "TxnCommitResult(nodes=0, edges=0)",
    ),
    (
        "TxnCommitResult",
        dict(node_ids=[1, 2, 3], edge_ids=[4], node_aliases={"a": 1, "b": 3}, edge_aliases={"e": 4}),
        dict(node_ids=[1, 2, 3], edge_ids=[4], node_aliases={"a": 1, "b": 3}, edge_aliases={"e": 4}),
        "TxnCommitResult(nodes=3, edges=1)",
    ),
    (
        "PprApproxMeta", dict(residual_tolerance=1.0, pushes=7, max_remaining_residual=1e-7),
        dict(residual_tolerance=1.0, pushes=7, max_remaining_residual=1e-7),
        "PprApproxMeta(residual_tolerance=1, pushes=7, max_remaining_residual=0.0000001)",
    ),
    (
        "PprResult",
        dict(node_ids=[3, 1], scores=[0.75, 0.25], iterations=12, converged=True, algorithm="exact"),
        dict(node_ids=[3, 1], scores=[0.75, 0.25], iterations=12, converged=True, algorithm="exact", approx=None),
        "PprResult(nodes=2, iterations=12, converged=true, algorithm='exact')",
    ),
    ("VectorHit", dict(node_id=8, score=1.0), dict(node_id=8, score=1.0), "VectorHit(node_id=8, score=1.0000)"),
    ("VectorHit", dict(node_id=8, score=0.123456), dict(node_id=8, score=0.123456),
     "VectorHit(node_id=8, score=0.1235)"),
    ("NodeLabelInfo", dict(label='Pe"r', label_id=3), dict(label='Pe"r', label_id=3),
     "NodeLabelInfo(label='Pe\"r', label_id=3)"),
    ("EdgeLabelInfo", dict(label="KNOWS", label_id=2**32 - 1), dict(label="KNOWS", label_id=2**32 - 1),
     "EdgeLabelInfo(label='KNOWS', label_id=4294967295)"),
    (
        "NodePropertyIndexInfo",
        dict(index_id=4, label="Person", fields=[{"key": "age", "source": "property"}], kind="range", state="ready"),
        dict(index_id=4, label="Person", fields=[{"key": "age", "source": "property"}], kind="range", state="ready",
             last_error=None, compound=False),
        "NodePropertyIndexInfo(index_id=4, label='Person', fields=[{\"key\": \"age\", \"source\": \"property\"}], "
        "kind='range', state='ready', compound=false)",
    ),
    (
        "EdgePropertyIndexInfo",
        dict(index_id=5, label="E", kind="equality", state="failed", last_error="disk full", compound=True,
             fields=[{"source": "metadata", "field": "created_at"}, {"key": 'q"t', "source": "property"}]),
        dict(index_id=5, label="E",
             fields=[{"field": "created_at", "source": "metadata"}, {"key": 'q"t', "source": "property"}],
             kind="equality", state="failed", last_error="disk full", compound=True),
        "EdgePropertyIndexInfo(index_id=5, label='E', fields=[{\"field\": \"created_at\", \"source\": \"metadata\"}, "
        "{\"key\": \"q\\\"t\", \"source\": \"property\"}], kind='equality', state='failed', compound=true)",
    ),
    (
        "EdgePropertyIndexInfo", dict(index_id=6, label="E", kind="range", state="building"),
        dict(index_id=6, label="E", fields=[], kind="range", state="building", last_error=None, compound=False),
        "EdgePropertyIndexInfo(index_id=6, label='E', fields=[], kind='range', state='building', compound=false)",
    ),
    (
        "SchemaViolation", VIOLATION_ON_NODE,
        dict(path="key", message="too long", target={"kind": "node", "id": 1, "labels": ["P"], "key": "k"}),
        "SchemaViolation(path='key', message='too long')",
    ),
    (
        "SchemaViolation", VIOLATION_ON_EDGE,
        dict(path="weight", message="missing",
             target={"kind": "edge", "id": 2, "label": "E", "from_id": 3, "to_id": 4}),
        "SchemaViolation(path='weight', message='missing')",
    ),
    (
        "SchemaValidationReport", REPORT,
        dict(checked_records=12, violation_count=1, truncated=True, scan_limit_hit=False, violations=None),
        "SchemaValidationReport(checked_records=12, violation_count=1, truncated=true, scan_limit_hit=false)",
    ),
    (
        "GraphSchemaValidationReportEntry", ENTRY,
        dict(target_kind="node", label="P", report=None),
        "GraphSchemaValidationReportEntry(target_kind='node', label='P')",
    ),
    (
        "GraphSchemaCheckReport",
        dict(operation="check_set", checked_records=40, violation_count=2, scan_limit_hit=True, entries=[ENTRY]),
        dict(operation="check_set", checked_records=40, violation_count=2, truncated=False, scan_limit_hit=True,
             entries=None),
        "GraphSchemaCheckReport(operation='check_set', entries=1, checked_records=40, violation_count=2)",
    ),
    (
        "GraphSchemaCheckReport", dict(operation="add"),
        dict(operation="add", checked_records=0, violation_count=0, truncated=False, scan_limit_hit=False, entries=[]),
        "GraphSchemaCheckReport(operation='add', entries=0, checked_records=0, violation_count=0)",
    ),
    (
        "GraphSchemaDropTargetResult", dict(target_kind="edge", label="E", action="not_found"),
        dict(target_kind="edge", label="E", action="not_found"),
        "GraphSchemaDropTargetResult(target_kind='edge', label='E', action='not_found')",
    ),
]

CASE_IDS = [f"{case[0]}-{i}" for i, case in enumerate(CASES)]

# Computed attributes that hold nested records, listed with the class each element (or value) has.
NESTED = {
    ("Subgraph", "nodes"): "NodeView",
    ("Subgraph", "edges"): "EdgeView",
    ("AdjacencyExport", "edges"): "ExportEdge",
    ("IdPageResult", "items"): "IdArray",
    ("NodePageResult", "items"): "NodeView",
    ("EdgePageResult", "items"): "EdgeView",
    ("PropertyRangePageResult", "items"): "IdArray",
    ("TraversalPageResult", "next_cursor"): "TraversalCursor",
    ("PropertyRangePageResult", "next_cursor"): "PropertyRangeCursor",
    ("SchemaValidationReport", "violations"): "SchemaViolation",
    ("GraphSchemaValidationReportEntry", "report"): "SchemaValidationReport",
    ("GraphSchemaCheckReport", "entries"): "GraphSchemaValidationReportEntry",
}


def assert_same_typed(actual, expected):
    """Equal, and of the same Python type all the way down (1 == 1.0 == True would hide a wrong type)."""
    assert type(actual) is type(expected), (actual, expected)
    if isinstance(expected, (list, tuple)):
        assert len(actual) == len(expected)
        for a, e in zip(actual, expected):
            assert_same_typed(a, e)
    elif isinstance(expected, dict):
        assert list(actual) == list(expected)
        for key in expected:
            assert_same_typed(actual[key], expected[key])
    else:
        assert actual == expected


def public_names(cls):
    return [name for name in vars(cls) if not name.startswith("_")]


@pytest.mark.parametrize("name, fields, attributes, text", CASES, ids=CASE_IDS)
def test_attributes_and_repr(name, fields, attributes, text):
    obj = make(name, **fields)
    assert type(obj) is getattr(velvaroot, name)
    assert repr(obj) == text
    extra = ["to_list"] if name == "IdArray" else []
    assert public_names(type(obj)) == list(attributes) + extra
    for attribute, expected in attributes.items():
        value = getattr(obj, attribute)
        if expected is None and (name, attribute) in NESTED:
            continue
        if attribute.endswith("_aliases"):
            # Hash maps: the key order is not defined.
            value, expected = dict(sorted(value.items())), dict(sorted(expected.items()))
        assert_same_typed(value, expected)


@pytest.mark.parametrize("name, fields, attributes, text", CASES, ids=CASE_IDS)
def test_attributes_are_read_only(name, fields, attributes, text):
    obj = make(name, **fields)
    assert not hasattr(obj, "__dict__")
    for attribute in attributes:
        before = repr(getattr(obj, attribute))
        with pytest.raises(AttributeError):
            setattr(obj, attribute, 1)
        with pytest.raises(AttributeError):
            delattr(obj, attribute)
        assert repr(getattr(obj, attribute)) == before
    with pytest.raises(AttributeError):
        obj.extra = 1


@pytest.mark.parametrize("name, fields, attributes, text", CASES, ids=CASE_IDS)
def test_every_read_builds_a_new_object(name, fields, attributes, text):
    obj = make(name, **fields)
    for attribute in attributes:
        first, second = getattr(obj, attribute), getattr(obj, attribute)
        if first is None:
            continue
        if isinstance(first, (list, dict)) or (name, attribute) in NESTED:
            assert first is not second
            snapshot = repr(second)
            if isinstance(first, list):
                first.append("changed")
            elif isinstance(first, dict):
                first["changed"] = True
            assert repr(getattr(obj, attribute)) == snapshot


@pytest.mark.parametrize("owner, attribute", sorted(NESTED))
def test_nested_records_are_instances_of_their_class(owner, attribute):
    fields = next(case[1] for case in CASES if case[0] == owner and (owner, attribute) in NESTED
                  and case[1].get(attribute))
    value = getattr(make(owner, **fields), attribute)
    elements = value if isinstance(value, list) else [value]
    assert elements and all(type(e) is getattr(velvaroot, NESTED[owner, attribute]) for e in elements)
    assert len(elements) == (len(fields[attribute]) if isinstance(value, list) else 1)


def test_nested_views_carry_their_records():
    subgraph = make("Subgraph", nodes=[NODE], edges=[EDGE])
    [node], [edge] = subgraph.nodes, subgraph.edges
    assert (node.id, node.labels, node.key, node.props) == (U64_MAX, ["Person", "Admin"], "alice", NODE["props"])
    assert (edge.id, edge.from_id, edge.to_id, edge.label) == (4, 1, 2, "KNOWS")
    report = make("GraphSchemaCheckReport", entries=[ENTRY]).entries[0].report
    assert (report.checked_records, report.truncated) == (12, True)
    assert report.violations[0].target == {"kind": "node", "id": 1, "labels": ["P"], "key": "k"}
    export = make("AdjacencyExport", edges=[dict(from_id=1, to_id=2, edge_label_index=3, weight=0.5)])
    assert repr(export.edges[0]) == "ExportEdge(from=1, to=2, edge_label_index=3, weight=Some(0.5))"


def test_violation_targets_hold_only_their_kinds_keys():
    node_target = make("SchemaViolation", **VIOLATION_ON_NODE).target
    edge_target = make("SchemaViolation", **VIOLATION_ON_EDGE).target
    assert not {"label", "from_id", "to_id"} & set(node_target)
    assert not {"labels", "key"} & set(edge_target)


def test_ppr_approx_meta_is_a_new_copy_on_each_read():
    result = make("PprResult", node_ids=[1], scores=[1.0], algorithm="approx",
                  approx=dict(residual_tolerance=1e-4, pushes=3, max_remaining_residual=5e-5))
    first, second = result.approx, result.approx
    assert type(first) is velvaroot.PprApproxMeta and first is not second
    assert (first.residual_tolerance, first.pushes, first.max_remaining_residual) == (1e-4, 3, 5e-5)
    assert repr(second) == "PprApproxMeta(residual_tolerance=0.0001, pushes=3, max_remaining_residual=0.00005)"
    assert len(result.node_ids) == len(result.scores)


def test_page_cursor_objects_are_new_on_each_read():
    traversal = make("TraversalPageResult", next_cursor=dict(depth=2, last_node_id=10))
    first, second = traversal.next_cursor, traversal.next_cursor
    assert type(first) is velvaroot.TraversalCursor and first is not second
    assert repr(first) == "TraversalCursor(depth=2, last_node_id=10)"
    ranged = make("PropertyRangePageResult", items=[3], next_cursor=dict(value=U64_MAX, node_id=3, domain="uint"))
    cursor = ranged.next_cursor
    assert type(cursor) is velvaroot.PropertyRangeCursor and cursor is not ranged.next_cursor
    assert (cursor.value, cursor.node_id, cursor.domain) == (U64_MAX, 3, "uint")


@pytest.mark.parametrize("value", ["5", None, [1], math.inf, math.nan])
def test_range_cursor_holding_another_kind_refuses_domain_and_repr(value):
    cursor = make("PropertyRangePageResult", next_cursor=dict(value=value, node_id=1)).next_cursor
    message = "^property range cursor must use Int, UInt, or finite Float values$"
    with pytest.raises(ValueError, match=message):
        cursor.domain
    with pytest.raises(ValueError, match=message):
        repr(cursor)
    assert cursor.node_id == 1


# ---- Representation details ----


@pytest.mark.parametrize(
    "name, fields, expected",
    [
        # Labels are quoted and escaped; the key stands unescaped between the template's quotes.
        ("NodeView", dict(id=1, labels=["A", 'B"c', "t\tn\n\\"], key='k"e\'y'),
         "NodeView(id=1, labels=[\"A\", \"B\\\"c\", \"t\\tn\\n\\\\\"], key='k\"e'y')"),
        ("NodeView", dict(id=1, labels=["\x01"], key=""), "NodeView(id=1, labels=[\"\\u{1}\"], key='')"),
        ("NodeView", dict(id=0), "NodeView(id=0, labels=[], key='')"),
        ("EdgeView", dict(id=1, from_id=U64_MAX, to_id=0, label="a'b"),
         f"EdgeView(id=1, {U64_MAX}->0, label='a'b')"),
        ("ShortestPath", dict(total_cost=0.1), "ShortestPath(nodes=0, edges=0, cost=0.1000)"),
        ("ShortestPath", dict(total_cost=2.71828), "ShortestPath(nodes=0, edges=0, cost=2.7183)"),
        ("ShortestPath", dict(total_cost=-0.00004), "ShortestPath(nodes=0, edges=0, cost=-0.0000)"),
        ("ShortestPath", dict(total_cost=math.inf), "ShortestPath(nodes=0, edges=0, cost=inf)"),
        ("ShortestPath", dict(total_cost=math.nan), "ShortestPath(nodes=0, edges=0, cost=NaN)"),
        ("ExportEdge", dict(weight=1e16), "ExportEdge(from=0, to=0, edge_label_index=0, weight=Some(1e16))"),
        ("ExportEdge", dict(weight=1.5e-5), "ExportEdge(from=0, to=0, edge_label_index=0, weight=Some(1.5e-5))"),
        ("ExportEdge", dict(weight=-2.25), "ExportEdge(from=0, to=0, edge_label_index=0, weight=Some(-2.25))"),
        ("VectorHit", dict(score=0.5), "VectorHit(node_id=0, score=0.5000)"),
        ("VectorHit", dict(score=-math.inf), "VectorHit(node_id=0, score=-inf)"),
        ("PprApproxMeta", dict(residual_tolerance=0.0001, max_remaining_residual=math.nan),
         "PprApproxMeta(residual_tolerance=0.0001, pushes=0, max_remaining_residual=NaN)"),
        ("PprApproxMeta", dict(residual_tolerance=1e20, max_remaining_residual=-math.inf),
         "PprApproxMeta(residual_tolerance=100000000000000000000, pushes=0, max_remaining_residual=-inf)"),
        ("PprResult", dict(iterations=2**32 - 1, algorithm="approx"),
         "PprResult(nodes=0, iterations=4294967295, converged=false, algorithm='approx')"),
        ("SchemaViolation", dict(path="a'b", message='say "x"', target=dict(kind="node")),
         "SchemaViolation(path='a'b', message='say \"x\"')"),
        ("NodeLabelInfo", dict(label="a'b"), "NodeLabelInfo(label='a'b', label_id=0)"),
    ],
)
def test_repr_rendering(name, fields, expected):
    assert repr(make(name, **fields)) == expected


# ---- IdArray and its iterator ----


@pytest.fixture
def ids():
    return make("IdArray", ids=[5, 7, 9])


@pytest.mark.parametrize("index, expected", [(0, 5), (2, 9), (-1, 9), (-3, 5), (True, 7)])
def test_id_array_indexing(ids, index, expected):
    value = ids[index]
    assert type(value) is int and value == expected


@pytest.mark.parametrize("index", [3, -4, 2**62, -(2**62)])
def test_id_array_index_out_of_range(ids, index):
    with pytest.raises(IndexError, match="^index out of range$"):
        ids[index]


@pytest.mark.parametrize(
    "index, error, message",
    [
        (slice(0, 1), TypeError, "argument 'index': 'slice' object cannot be interpreted as an integer"),
        (1.0, TypeError, "argument 'index': 'float' object cannot be interpreted as an integer"),
        ("1", TypeError, "argument 'index': 'str' object cannot be interpreted as an integer"),
        (2**63, OverflowError, None),
    ],
)
def test_id_array_index_refusals(ids, index, error, message):
    with pytest.raises(error) as info:
        ids[index]
    assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message


# A value that cannot be an id (negative, wider than 64 bits, not an integer at all) is simply not a member.
@pytest.mark.parametrize("value, member", [(5, True), (7, True), (9, True), (8, False), (U64_MAX, False),
                                           (True, False), (2**64, False), (-1, False), (-(2**70), False),
                                           (7.0, False), ("7", False), (None, False), (b"7", False)])
def test_id_array_membership(ids, value, member):
    assert (value in ids) is member
    assert (value not in ids) is not member


class IndexLike:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def test_id_array_membership_and_equality_accept_index_objects(ids):
    assert IndexLike(7) in ids
    assert IndexLike(-7) not in ids
    assert ids == [IndexLike(5), 7, IndexLike(9)]


class BrokenIndex:
    def __index__(self):
        raise ValueError("broken __index__")


def test_id_array_membership_passes_on_an_index_that_fails(ids):
    # The value claims to be an integer and fails to say which: that is its fault, not a non-member.
    with pytest.raises(ValueError, match="^broken __index__$"):
        BrokenIndex() in ids


@pytest.mark.parametrize(
    "other, equal",
    [
        ([5, 7, 9], True),
        ((5, 7, 9), True),
        (range(5, 10, 2), True),
        ([9, 7, 5], False),
        ([5, 7], False),
        ([5, 7, 9, 11], False),
        ("579", False),
        (5, False),
        (None, False),
        ([5, -7, 9], False),
        ([5, 7, 9.0], False),
        ({5: 0, 7: 0, 9: 0}, False),
        ({5, 7, 9}, False),
    ],
)
def test_id_array_equality(ids, other, equal):
    assert (ids == other) is equal
    assert (other == ids) is equal
    assert (ids != other) is (not equal)


def test_id_arrays_compare_by_content():
    assert make("IdArray", ids=[1, 2]) == make("IdArray", ids=[1, 2])
    assert make("IdArray", ids=[1, 2]) != make("IdArray", ids=[2, 1])
    assert make("IdArray", ids=[]) == make("IdArray")


class EqualsEverything:
    def __eq__(self, other):
        return True


class BrokenEquality:
    def __eq__(self, other):
        raise ZeroDivisionError("no answer")


@pytest.mark.parametrize("other", [EqualsEverything(), BrokenEquality()])
def test_id_array_equality_answers_first_and_never_defers(other):
    ids = make("IdArray", ids=[1])
    # IdArray's own answer comes first and is never NotImplemented, so the other operand's __eq__ is not
    # consulted when the array stands on the left.
    assert (ids == other) is False
    assert (ids != other) is True


@pytest.mark.parametrize("compare", [lambda a: a < a, lambda a: a <= [1], lambda a: a > (1,), lambda a: a >= a])
def test_id_array_has_no_ordering(compare):
    with pytest.raises(TypeError, match="not supported between instances"):
        compare(make("IdArray", ids=[1]))


def test_id_array_is_unhashable(ids):
    with pytest.raises(TypeError, match="unhashable"):
        hash(ids)


def test_empty_id_array():
    empty = make("IdArray", ids=[])
    assert (len(empty), bool(empty), empty.to_list(), list(empty)) == (0, False, [], [])
    for index in (0, -1):
        with pytest.raises(IndexError, match="^index out of range$"):
            empty[index]
    assert empty == [] and empty == ()


def test_id_array_len_truth_and_to_list(ids):
    assert (len(ids), bool(ids)) == (3, True)
    first = ids.to_list()
    assert first == [5, 7, 9] and all(type(i) is int for i in first)
    first.append(1)
    assert ids.to_list() == [5, 7, 9] and ids.to_list() is not ids.to_list()
    assert velvaroot.IdArray.to_list.__doc__ == "Materialize as a plain Python list."
    assert make("IdArray", ids=[U64_MAX]).to_list() == [U64_MAX]


def test_id_array_iterators_keep_their_own_positions(ids):
    first = iter(ids)
    assert type(first) is velvaroot.IdArrayIter and iter(first) is first
    assert next(first) == 5
    second = iter(ids)
    assert list(second) == [5, 7, 9]
    assert list(first) == [7, 9]
    # An exhausted iterator stays exhausted.
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(first)
    assert list(iter(ids)) == ids.to_list()
    assert repr(first).startswith("<builtins.IdArrayIter object at ")


def test_id_array_iterator_outlives_its_array():
    iterator = iter(make("IdArray", ids=list(range(1000))))
    assert sum(iterator) == sum(range(1000))


def test_id_page_items_share_one_buffer_and_compare_equal():
    page = make("IdPageResult", items=[1, 2, 3])
    first, second = page.items, page.items
    assert first is not second and first == second and first == [1, 2, 3]
    iterator = iter(first)
    del first, second, page
    assert list(iterator) == [1, 2, 3]


# ---- Page results ----

PAGE_CLASSES = ["IdPageResult", "NodePageResult", "EdgePageResult", "NeighborPageResult", "TraversalPageResult",
                "PropertyRangePageResult"]
ITEM_OF = {
    "IdPageResult": 4, "NodePageResult": NODE, "EdgePageResult": EDGE, "PropertyRangePageResult": 4,
    "NeighborPageResult": dict(node_id=1, edge_id=2, label="E"), "TraversalPageResult": dict(node_id=1),
}
CURSOR_OF = {
    "IdPageResult": 7, "NodePageResult": 7, "EdgePageResult": 7, "NeighborPageResult": 7,
    "TraversalPageResult": dict(depth=1, last_node_id=7), "PropertyRangePageResult": dict(value=-5, node_id=7),
}


@pytest.mark.parametrize("name", PAGE_CLASSES)
@pytest.mark.parametrize("count", [0, 1, 3])
@pytest.mark.parametrize("has_next", [False, True])
def test_page_length_truth_and_repr(name, count, has_next):
    fields = dict(items=[ITEM_OF[name]] * count)
    if has_next:
        fields["next_cursor"] = CURSOR_OF[name]
    page = make(name, **fields)
    # Truth follows the items only: an empty page is falsy even when more pages follow.
    assert (len(page), bool(page)) == (count, count > 0)
    assert len(page.items) == count
    assert (page.next_cursor is not None) is has_next
    assert repr(page) == f"{name}(count={count}, has_next={'true' if has_next else 'false'})"
