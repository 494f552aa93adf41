"""Schemas from Python: declaring, reading back, checking and publishing node, edge and graph schemas, the
argument and dict errors raised before the engine is reached, and writes refused by a published schema."""

import pytest

from velvaroot import VelvaRoot, VelvaRootError


PERSON = {
    "additional_properties": "reject",
    "properties": {
        "name": {"required": True, "types": ["string"], "string_min_bytes": 1},
        "age": {"types": ["int"], "numeric_min": {"value": 0}, "enum_values": [1, 2, {"type": "uint", "value": 3}]},
    },
    "key": {"min_bytes": 2},
    "weight": {"min": {"value": 0.0, "inclusive": False}},
}


def test_schema_reads_back_as_the_dict_that_declared_it(db):
    info = db.set_node_schema("Person", PERSON)
    assert info.label == "Person"
    assert repr(info) == "NodeSchemaInfo(label='Person')"
    schema = info.schema
    assert list(schema) == ["additional_properties", "properties", "key", "label_constraints", "weight",
                            "dense_vector", "sparse_vector"]
    assert schema["additional_properties"] == "reject"
    assert list(schema["properties"]) == ["age", "name"]
    age = schema["properties"]["age"]
    assert age["enum_values"] == [1, 2, {"type": "uint", "value": 3}]
    assert age["numeric_min"] == {"value": 0, "inclusive": True}
    assert age["string_max_bytes"] is None and age["nullable"] is True
    assert schema["label_constraints"] is None and schema["dense_vector"] is None
    assert schema["weight"] == {"min": {"value": 0.0, "inclusive": False}, "max": None, "finite": True}
    # A schema read back is accepted unchanged.
    again = db.set_node_schema("Person", db.get_node_schema("Person").schema)
    assert again.schema == schema
    assert db.get_node_schema("Missing") is None
    assert [i.label for i in db.list_node_schemas()] == ["Person"]
    assert db.list_edge_schemas() == []


def test_published_schema_refuses_writes_and_reports_the_violation(db):
    db.set_node_schema("Person", PERSON)
    with pytest.raises(VelvaRootError) as err:
        db.upsert_node(["Person"], "ab", props={"name": "x", "age": 7})
    assert str(err.value) == (
        "invalid operation: schema violation: node id 1 label 'Person' (id 1) path properties.age "
        "expected one of 3 enum values; actual Int(7)")
    first = db.upsert_node(["Person"], "ab", props={"name": "x", "age": 3})
    assert first == 1  # the refused write took no id
    with pytest.raises(VelvaRootError, match="path properties.extra expected property declared"):
        db.upsert_node(["Person"], "cd", props={"name": "y", "extra": 1})
    assert db.drop_node_schema("Person") is True
    assert db.drop_node_schema("Person") is False
    db.upsert_node(["Person"], "cd", props={"extra": 1})


def test_checks_count_and_publication_refuses_existing_violations(db):
    for i in range(5):
        db.upsert_node(["Doc"], f"k{i}", props={"n": i})
    strict = {"properties": {"n": {"numeric_min": {"value": 3}}}}
    report = db.check_node_schema("Doc", strict, max_violations=2)
    assert (report.checked_records, report.violation_count, report.truncated, report.scan_limit_hit) == (5, 3, True,
                                                                                                           False)
    assert len(report.violations) == 2
    violation = report.violations[0]
    assert violation.path == "properties.n"
    assert violation.target == {"kind": "node", "id": 1, "labels": ["Doc"], "key": "k0"}
    limited = db.check_node_schema("Doc", {}, scan_limit=3)
    assert limited.checked_records == 3 and limited.scan_limit_hit
    with pytest.raises(VelvaRootError, match=r"^invalid operation: schema publication rejected: schema violation: node id 1"):
        db.set_node_schema("Doc", strict)
    with pytest.raises(VelvaRootError, match="existing data violates schema"):
        db.set_node_schema("Doc", strict, max_violations=0)
    with pytest.raises(VelvaRootError, match="existing data scan limit exceeded"):
        db.set_node_schema("Doc", {}, scan_limit=4)
    with pytest.raises(VelvaRootError, match="options.chunk_size must be positive"):
        db.set_node_schema("Doc", {}, chunk_size=0)
    assert db.get_node_schema("Doc") is None


@pytest.mark.parametrize("call, exc, message", [
    (lambda db: db.set_node_schema("L", []), TypeError, "argument 'schema'"),
    (lambda db: db.set_node_schema("L", {}, max_violations=None), TypeError, "max_violations"),
    (lambda db: db.set_node_schema("L", {}, scan_limit=-1), OverflowError, None),
    (lambda db: db.set_node_schema("L", {"other": 1}), ValueError, "node schema does not accept field 'other'"),
    (lambda db: db.set_node_schema("L", {"additional_properties": "Allow"}), ValueError,
     "additional_properties must be 'allow' or 'reject', got 'Allow'"),
    (lambda db: db.set_node_schema("L", {"properties": {"a": {"enum_values": (1,)}}}), TypeError,
     "node schema properties['a'] enum_values must be a list"),
    (lambda db: db.set_node_schema("L", {"properties": {"a": {"types": "int"}}}), TypeError,
     "node schema properties['a'] types must be a list"),
    (lambda db: db.set_node_schema("L", {"properties": {"a": {"types": ["int", "Int"]}}}), ValueError,
     "schema value type must be one of bool, int, uint, float, number, string, bytes, array, map; got 'Int'"),
    (lambda db: db.set_node_schema("L", {"properties": {"age": {"numeric_min": {}}}}), ValueError,
     "node schema properties['age'] numeric_min value is required"),
    (lambda db: db.set_node_schema("L", {"properties": {"a": {"enum_values": [2 ** 63]}}}), ValueError,
     "schema integer literals must fit signed i64"),
    (lambda db: db.set_node_schema("L", {"properties": {"a": {"enum_values": [float("nan")]}}}), ValueError,
     "schema numeric literals must be finite"),
    (lambda db: db.set_node_schema("L", {"properties": {"a": {"enum_values": [{1}]}}}), TypeError,
     "Unsupported schema literal type: set"),
    (lambda db: db.set_node_schema("L", {"properties": {"a": {"enum_values": [{"type": "uint", "value": True}]}}}),
     TypeError, "schema uint literal value must be int or str, not bool"),
    (lambda db: db.set_node_schema("L", {"properties": {"a": {"enum_values": [{"type": "uint", "value": "-0"}]}}}),
     ValueError, "schema uint literal string value must be a valid u64"),
    (lambda db: db.set_node_schema("L", {"properties": {"a": {"enum_values": [{"type": "uint", "value": 1, "note": 1}]}}}),
     ValueError, "schema uint literal does not accept field 'note'"),
    (lambda db: db.set_node_schema("L", {"sparse_vector": {"max_dimension_id": 4294967296}}), OverflowError, None),
    (lambda db: db.set_node_schema("L", {"dense_vector": {"presence": "sometimes"}}), ValueError,
     "vector presence must be 'optional', 'required', or 'forbidden', got 'sometimes'"),
    (lambda db: db.alter_graph_schema("x"), TypeError, "graph schema operations must be a list or tuple"),
    (lambda db: db.alter_graph_schema([{"kind": "SET_NODE", "label": "A"}]), ValueError,
     "graph schema operations[0] kind must be set_node, set_edge, drop_node, or drop_edge, got 'SET_NODE'"),
    (lambda db: db.alter_graph_schema([{"kind": "drop_node", "label": "A", "schema": {}}]), ValueError,
     "graph schema operations[0] schema is only accepted for set_node and set_edge operations"),
    (lambda db: db.set_graph_schema({"node_schemas": [{"label": "A", "schema": {}}, {"label": "B"}]}), ValueError,
     "graph schema node_schemas[1] schema is required"),
    (lambda db: db.set_graph_schema({"node_schemas": "A"}), TypeError,
     "graph schema node_schemas must be a list or tuple"),
])
def test_argument_and_dict_errors(db, call, exc, message):
    with pytest.raises(exc) as err:
        call(db)
    if message is not None:
        assert message in str(err.value)
    assert db.list_node_schemas() == []


def test_engine_refusals_reach_python(db):
    with pytest.raises(VelvaRootError, match="^invalid operation: label token name must not be empty$"):
        db.get_node_schema("")
    with pytest.raises(VelvaRootError, match="requires DbOptions::dense_vector to be configured"):
        db.set_node_schema("V", {"dense_vector": {"presence": "required"}})
    with pytest.raises(VelvaRootError, match="invalid schema: node schema numeric bounds define an empty range"):
        db.set_node_schema("V", {"properties": {"a": {"numeric_min": {"value": 2}, "numeric_max": {"value": 1}}}})


def test_deeply_nested_literals_are_refused_before_they_reach_the_manifest(db):
    def nested(depth):
        value = 1
        for _ in range(depth):
            value = [value]
        return value

    db.set_node_schema("N", {"properties": {"p": {"enum_values": [nested(63)]}}})
    with pytest.raises(ValueError, match="schema literals must not nest deeper than 64 levels"):
        db.set_node_schema("N", {"properties": {"p": {"enum_values": [nested(64)]}}})
    with pytest.raises(ValueError, match="schema literals must not nest deeper than 64 levels"):
        db.set_node_schema("N", {"properties": {"p": {"enum_values": [nested(100000)]}}})


def test_uint_literals_round_trip(db):
    literals = [{"type": "uint", "value": "18446744073709551615"}, {"type": "uint", "value": 2 ** 63}, (1, 2),
                bytearray(b"ab"), {"b": 1, "a": None}]
    info = db.set_node_schema("U", {"properties": {"p": {"enum_values": literals}}})
    assert info.schema["properties"]["p"]["enum_values"] == [
        {"type": "uint", "value": 18446744073709551615}, {"type": "uint", "value": 2 ** 63}, [1, 2], b"ab",
        {"a": None, "b": 1}]
    assert list(info.schema["properties"]["p"]["enum_values"][4]) == ["a", "b"]


def test_edge_schemas_and_endpoint_rules(db):
    info = db.set_edge_schema("KNOWS", {"from": {"all_of": ["Person"]}, "allow_self_loops": False,
                                        "validity": {}})
    assert info.schema["from"] == {"all_of": ["Person"], "any_of": [], "none_of": []}
    assert info.schema["to"] is None
    assert info.schema["validity"]["allow_open_ended_valid_to"] is True
    a = db.upsert_node(["Person"], "a")
    b = db.upsert_node(["City"], "b")
    with pytest.raises(VelvaRootError, match="path from.labels.all_of expected label_id 1 to be present"):
        db.upsert_edge(b, a, "KNOWS")
    with pytest.raises(VelvaRootError, match="path self_loop"):
        db.upsert_edge(a, a, "KNOWS")
    db.upsert_edge(a, b, "KNOWS")
    report = db.check_edge_schema("KNOWS", {"to": {"none_of": ["City"]}})
    assert report.violation_count == 1
    assert report.violations[0].target == {"kind": "edge", "id": 1, "label": "KNOWS", "from_id": a, "to_id": b}


def test_graph_schema_operations(db):
    db.set_node_schema("A", {})
    db.set_node_schema("B", {})
    db.set_edge_schema("E", {})
    result = db.set_graph_schema({"node_schemas": [{"label": "A", "schema": {}}]})
    assert (result.operation, result.targets_published, result.targets_dropped) == ("set", 1, 2)
    assert (result.node_schemas_dropped, result.edge_schemas_dropped) == (1, 1)
    assert [i.label for i in result.node_schemas] == ["A"]
    assert repr(result) == "GraphSchemaPublishResult(operation='set', targets_published=1, targets_dropped=2)"
    assert result.validation.operation == "set"
    with pytest.raises(VelvaRootError, match="alter_graph_schema cannot mix set and drop operations"):
        db.alter_graph_schema([{"kind": "set_node", "label": "X", "schema": {}}, {"kind": "drop_edge", "label": "E"}])
    dropped = db.alter_graph_schema(({"kind": "drop_node", "label": "Missing"},))
    assert dropped.operation == "drop"
    assert [(d.target_kind, d.label, d.action) for d in dropped.drop_targets] == [("node", "Missing", "not_found")]
    check = db.check_graph_schema_set({})
    assert (check.operation, check.entries, check.checked_records) == ("check_set", [], 0)
    with pytest.raises(VelvaRootError, match="check_graph_schema_add requires at least one schema"):
        db.check_graph_schema_add({})
    added = db.alter_graph_schema([{"kind": "set_edge", "label": "E", "schema": {}}])
    assert added.operation == "add" and [i.label for i in added.edge_schemas] == ["E"]
    everything = db.drop_graph_schema()
    assert everything.operation == "drop_all"
    assert (everything.node_schemas_dropped, everything.edge_schemas_dropped) == (1, 1)
    assert db.list_node_schemas() == [] and db.list_edge_schemas() == []


def test_schemas_survive_reopen(tmp_path):
    path = str(tmp_path / "db")
    with VelvaRoot.open(path) as db:
        db.set_node_schema("Person", PERSON)
    with VelvaRoot.open(path) as db:
        assert db.get_node_schema("Person").schema["properties"]["age"]["enum_values"][2] == {"type": "uint",
                                                                                             "value": 3}
        with pytest.raises(VelvaRootError, match="schema violation"):
            db.upsert_node(["Person"], "zz", props={})
