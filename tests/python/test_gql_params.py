"""GQL call options and parameters from Python: which values become which parameter kinds, which keys
are read at all, and the size limits with their exact messages."""

import math

import pytest

from velvaroot import VelvaRootError

# The test-only module is built beside the engine, not installed: without it these tests skip.
velvaroot_testprobes = pytest.importorskip("velvaroot_testprobes")

probe = velvaroot_testprobes.conversion_probe


def params(values, referenced, **limits):
    return probe("gql_params", values, referenced, limits)


class Indexable:
    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n


class Floaty:
    def __float__(self):
        return 2.5


@pytest.mark.parametrize(
    "value, tagged",
    [
        (None, ("Null", None)),
        (True, ("Bool", True)),
        (False, ("Bool", False)),
        (0, ("UInt", 0)),
        (5, ("UInt", 5)),
        (-1, ("Int", -1)),
        (-5, ("Int", -5)),
        (2**63, ("UInt", 2**63)),
        (2**64 - 1, ("UInt", 2**64 - 1)),
        (2**64, ("Float", float(2**64))),
        (-(2**63) - 1, ("Float", float(-(2**63) - 1))),
        (-1.0, ("Float", -1.0)),
        (Indexable(-7), ("Int", -7)),
        (Floaty(), ("Float", 2.5)),
        ("é", ("String", "é")),
        (b"\x00\xff", ("Bytes", b"\x00\xff")),
        ([1, "a"], ("List", [("UInt", 1), ("String", "a")])),
        ((1, "a"), ("List", [("UInt", 1), ("String", "a")])),
        ({"b": 1, "a": [None]}, ("Map", [("a", ("List", [("Null", None)])), ("b", ("UInt", 1))])),
    ],
)
def test_each_python_value_becomes_its_kind(value, tagged):
    assert params({"p": value}, ["p"]) == {"p": tagged}


@pytest.mark.parametrize(
    "value, error, message",
    [
        (math.inf, ValueError, "GQL numeric params must be finite"),
        (math.nan, ValueError, "GQL numeric params must be finite"),
        (10**400, TypeError, "Unsupported GQL param value type: int"),
        (bytearray(b"x"), TypeError, "Unsupported GQL param value type: bytearray"),
        ({1, 2}, TypeError, "Unsupported GQL param value type: set"),
        ([{1: "x"}], TypeError, "GQL parameter '$p' map keys must be strings"),
    ],
)
def test_refused_values(value, error, message):
    with pytest.raises(error) as raised:
        params({"p": value}, ["p"])
    assert str(raised.value) == message


def test_only_referenced_keys_are_read():
    values = {"p": 1, "other": {1, 2}, "huge": "x" * 10_000_000}
    assert params(values, ["p"]) == {"p": ("UInt", 1)}
    # No referenced names: params is not read at all; absent names are left for the engine to report.
    assert params(values, []) == {}
    assert params(values, ["missing", "p"]) == {"p": ("UInt", 1)}
    assert params(None, ["p"]) == {}
    # A key whose value is None is present.
    assert params({"p": None}, ["p"]) == {"p": ("Null", None)}


@pytest.mark.parametrize(
    "values, referenced, limits, message",
    [
        ({"p": "abc"}, ["p"], {"max_param_bytes": 3}, None),
        ({"p": "abcd"}, ["p"], {"max_param_bytes": 3}, "GQL parameter '$p' string is 4 bytes, exceeding max_param_bytes of 3"),
        # UTF-8 bytes count, not characters.
        ({"p": "éé"}, ["p"], {"max_param_bytes": 3}, "GQL parameter '$p' string is 4 bytes, exceeding max_param_bytes of 3"),
        ({"p": b"abcd"}, ["p"], {"max_param_bytes": 3}, "GQL parameter '$p' bytes is 4 bytes, exceeding max_param_bytes of 3"),
        ({"p": {"abcd": 1}}, ["p"], {"max_param_bytes": 3}, "GQL parameter '$p' map key is 4 bytes, exceeding max_param_bytes of 3"),
        # The total runs over the referenced parameters in name order and fails on the second.
        (
            {"a": "xx", "b": "yy"},
            ["a", "b"],
            {"max_param_bytes": 3},
            "Referenced GQL parameters contain more than max_param_bytes=3 total string/bytes/map-key bytes",
        ),
        ({"p": [[1, 2], [3, 4]]}, ["p"], {"max_literal_items": 6}, None),
        (
            {"p": [[1, 2], [3, 4, 5]]},
            ["p"],
            {"max_literal_items": 6},
            "Referenced GQL parameters contain more than max_literal_items=6 total list/map items",
        ),
        ({"p": (1, 2, 3)}, ["p"], {"max_literal_items": 2}, "GQL parameter '$p' list contains 3 items, exceeding max_literal_items of 2"),
        ({"p": {"a": 1, "b": 2, "c": 3}}, ["p"], {"max_literal_items": 2}, "GQL parameter '$p' map contains 3 items, exceeding max_literal_items of 2"),
        ({"p": [[1]]}, ["p"], {"max_ast_depth": 2}, None),
        ({"p": [[[1]]]}, ["p"], {"max_ast_depth": 2}, "GQL parameter '$p' nested list/map depth exceeds max_ast_depth of 2"),
        ({"p": [{"k": []}]}, ["p"], {"max_ast_depth": 2}, "GQL parameter '$p' nested list/map depth exceeds max_ast_depth of 2"),
    ],
)
def test_size_limits(values, referenced, limits, message):
    if message is None:
        params(values, referenced, **limits)
        return
    with pytest.raises(ValueError) as raised:
        params(values, referenced, **limits)
    assert str(raised.value) == message


def test_deep_and_self_containing_values_are_refused_not_a_crash():
    deep = []
    for _ in range(100_000):
        deep = [deep]
    with pytest.raises(ValueError, match="nested list/map depth exceeds max_ast_depth of 1022"):
        params({"p": deep}, ["p"], max_ast_depth=2**64 - 1)
    looped = []
    looped.append(looped)
    with pytest.raises(ValueError, match="nested list/map depth exceeds max_ast_depth of 256"):
        params({"p": looped}, ["p"])


def test_a_lone_surrogate_raises_the_interpreters_error():
    with pytest.raises(UnicodeEncodeError):
        params({"p": "\ud800"}, ["p"])


def test_options_defaults_given_values_and_mode():
    defaults = probe("gql_options", {})
    assert defaults["mode"] == "auto" and defaults["max_rows"] == 10000 and defaults["max_path_hops"] == 16
    assert defaults["cursor"] is None and defaults["include_plan"] is False
    given = probe("gql_options", {"mode": "read_only", "max_rows": 0, "cursor": "c", "max_path_hops": 3,
                                  "include_plan": True, "max_ast_depth": None})
    assert (given["mode"], given["max_rows"], given["cursor"], given["max_path_hops"], given["include_plan"]) == (
        "read_only", 0, "c", 3, True)
    assert given["max_ast_depth"] == 256
    with pytest.raises(VelvaRootError) as raised:
        probe("gql_options", {"mode": "READ_ONLY"})
    assert str(raised.value) == "GQL mode must be 'auto' or 'read_only', got 'READ_ONLY'"


@pytest.mark.parametrize(
    "value",
    [None, True, 0, -3, 2**64 - 1, 1.5, "é", b"\x00", [], {}, [1, [2, {"z": None, "a": b""}]], {"b": 1, "a": 2}],
)
def test_result_values_come_back_as_plain_python(value):
    back = probe("gql_value", value)
    assert back == value and type(back) is type(value)
    if isinstance(value, dict):
        assert list(back) == sorted(value)  # maps come back in key order


def test_result_elements_carry_only_their_fields_in_a_fixed_order():
    node, edge, ids_only, full, caps = probe("gql_elements")
    assert list(node) == ["id", "labels", "props", "weight", "sparse_vector"]
    assert node["id"] == 7 and node["labels"] == ["Person"] and node["weight"] == 0.10000000149011612
    assert list(node["props"]) == ["a", "b"] and node["props"]["b"] == [2**63]
    assert node["sparse_vector"] == [(3, 0.5)]
    assert edge == {"id": 9, "from_id": 7, "to_id": 8, "props": {}, "valid_to": -1}
    assert list(edge) == ["id", "from_id", "to_id", "props", "valid_to"]
    assert ids_only == {"node_ids": [7, 8], "edge_ids": [9]}
    assert list(full) == ["node_ids", "edge_ids", "nodes", "edges"]
    assert full["nodes"] == [node] and full["edges"] == [edge]
    assert list(caps.items()) == [("allow_full_scan", False), ("max_rows", 10000), ("max_intermediate_bindings", 65536),
                                  ("max_skip", 100000), ("max_query_bytes", 1048576), ("max_param_bytes", 1048576),
                                  ("max_ast_depth", 256), ("max_literal_items", 10000)]


MUTATION_KEYS = ["rows_matched", "mutation_rows", "mutation_ops", "nodes_created", "nodes_updated", "nodes_deleted",
                 "edges_created", "edges_updated", "edges_deleted", "labels_added", "labels_removed",
                 "properties_set", "properties_removed", "skipped_null_targets", "duplicate_targets", "db_hits",
                 "elapsed_us", "warnings"]


def test_write_statement_statistics_dicts():
    mutation = probe("gql_stats", "mutation")
    assert list(mutation) == MUTATION_KEYS
    # Every counter lands under its own name (the record's values are 1, 2, ... in field order).
    assert [mutation[k] for k in MUTATION_KEYS[:15]] == list(range(1, 16))
    assert mutation["db_hits"] == 2**64 - 1 and mutation["elapsed_us"] is None
    assert mutation["warnings"] == ["w1", "w2"]

    schema = probe("gql_stats", "schema")
    assert list(schema.items()) == [("operation", "alter_graph_type"), ("targets_checked", 1), ("targets_published", 2),
                                    ("targets_dropped", 3), ("checked_records", 4), ("violation_count", 2**64 - 1),
                                    ("truncated", True), ("scan_limit_hit", True), ("elapsed_us", None),
                                    ("warnings", ["w1", "w2"])]
    index = probe("gql_stats", "index")
    assert list(index.items()) == [("operation", "show_property_indexes"), ("indexes_ensured", 1),
                                   ("indexes_dropped", 2), ("indexes_returned", 2**64 - 1), ("elapsed_us", 17),
                                   ("warnings", ["w1", "w2"])]
    empty = probe("gql_stats", "empty_index")
    assert empty["warnings"] == [] and empty["elapsed_us"] is None
