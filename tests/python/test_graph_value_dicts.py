"""Graph-row output values as Python sees them: nodes, edges and paths as dicts of a fixed key order with
only the fields the value carries, ids as ints, everything else as its plain Python counterpart.

Pages of graph-row queries hand values back this way; until those methods exist, the test-only module's
`graph_probe("value", description)` builds an output value from a description (see graph_probe.cpp) and
converts it.
"""

import math
import struct

import pytest

# The test-only module is built beside the engine, not installed: without it these tests skip.
velvaroot_testprobes = pytest.importorskip("velvaroot_testprobes")



def out(description):
    return velvaroot_testprobes.graph_probe("value", description)


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


FULL_NODE = {
    "sparse_vector": [(3, 0.5), (9, 0.1)],
    "dense_vector": [0.1, -2.0],
    "updated_at": 20,
    "created_at": -10,
    "weight": 0.1,
    "props": {"b": 1, "a": "x"},
    "key": "k1",
    "labels": ["Person", "Admin"],
    "id": 7,
}

FULL_EDGE = {
    "valid_to": 9,
    "valid_from": 8,
    "updated_at": 7,
    "created_at": 6,
    "weight": 1.5,
    "props": {},
    "label": "KNOWS",
    "to": 2,
    "from": 1,
    "id": 70,
}


def test_node_dict_keys_in_order_with_values_widened():
    d = out(("node", FULL_NODE))
    assert list(d) == [
        "id",
        "labels",
        "key",
        "props",
        "weight",
        "created_at",
        "updated_at",
        "dense_vector",
        "sparse_vector",
    ]
    assert d["id"] == 7
    assert d["labels"] == ["Person", "Admin"]
    assert d["key"] == "k1"
    assert d["props"] == {"a": "x", "b": 1}
    assert d["weight"] == 0.10000000149011612
    assert (d["created_at"], d["updated_at"]) == (-10, 20)
    assert d["dense_vector"] == [f32(0.1), -2.0]
    assert d["sparse_vector"] == [(3, 0.5), (9, f32(0.1))]
    assert all(type(entry) is tuple for entry in d["sparse_vector"])


def test_edge_dict_names_its_endpoints_from_id_and_to_id():
    d = out(("edge", FULL_EDGE))
    assert list(d) == [
        "id",
        "from_id",
        "to_id",
        "label",
        "props",
        "weight",
        "created_at",
        "updated_at",
        "valid_from",
        "valid_to",
    ]
    assert [d[k] for k in d] == [70, 1, 2, "KNOWS", {}, 1.5, 6, 7, 8, 9]


@pytest.mark.parametrize(
    "description, expected",
    [
        # Fields a projection left out are absent, never None; an empty map is still a map.
        (("node", {"id": 1}), {"id": 1}),
        (("node", {}), {}),
        (("node", {"id": 1, "props": {}}), {"id": 1, "props": {}}),
        (("node", {"labels": [], "weight": 2.0}), {"labels": [], "weight": 2.0}),
        (("edge", {"id": 5, "to": 3}), {"id": 5, "to_id": 3}),
        (("edge", {}), {}),
        (("path", {"node_ids": [4]}), {"node_ids": [4], "edge_ids": []}),
        (
            ("path", {"node_ids": [1, 2], "edge_ids": [9], "nodes": [{"id": 1}, {"id": 2, "key": "b"}]}),
            {"node_ids": [1, 2], "edge_ids": [9], "nodes": [{"id": 1}, {"id": 2, "key": "b"}]},
        ),
        (
            ("path", {"node_ids": [1, 2], "edge_ids": [9], "edges": [{"id": 9, "from": 1, "to": 2}]}),
            {"node_ids": [1, 2], "edge_ids": [9], "edges": [{"id": 9, "from_id": 1, "to_id": 2}]},
        ),
        # Nodes inside properties and lists convert at any depth.
        (
            ("node", {"id": 1, "props": {"friends": [("node", {"id": 2}), ("node", {"id": 3, "key": "c"})]}}),
            {"id": 1, "props": {"friends": [{"id": 2}, {"id": 3, "key": "c"}]}},
        ),
        (
            [("edge", {"id": 1}), {"p": ("path", {"node_ids": [5], "nodes": [{"props": {"x": [None]}}]})}],
            [{"id": 1}, {"p": {"node_ids": [5], "edge_ids": [], "nodes": [{"props": {"x": [None]}}]}}],
        ),
    ],
)
def test_element_dicts_hold_only_what_the_value_carries(description, expected):
    assert out(description) == expected


def test_path_dict_key_order():
    d = out(("path", {"edges": [{}], "nodes": [{}, {}], "edge_ids": [1], "node_ids": [1, 2]}))
    assert list(d) == ["node_ids", "edge_ids", "nodes", "edges"]


@pytest.mark.parametrize(
    "description, expected",
    [
        (None, None),
        (True, True),
        (-(2**63), -(2**63)),
        (("uint", 2**64 - 1), 2**64 - 1),
        (("node_id", 5), 5),
        (("edge_id", 2**64 - 1), 2**64 - 1),
        (-0.0, -0.0),
        ("h\u00e9", "h\u00e9"),
        (b"\x00\xff", b"\x00\xff"),
        ([1, [2, [None]]], [1, [2, [None]]]),
    ],
)
def test_plain_values(description, expected):
    got = out(description)
    assert got == expected
    assert type(got) is type(expected)


def test_maps_list_their_keys_in_ascending_byte_order():
    assert list(out({"b": 1, "\u00e9": 2, "a": 3, "B": 4})) == ["B", "a", "b", "\u00e9"]


def test_non_finite_floats_pass_through():
    got = out([math.nan, math.inf])
    assert math.isnan(got[0]) and got[1] == math.inf
    assert math.copysign(1.0, out(-0.0)) == -1.0


def test_deep_values_convert_and_a_runaway_one_is_refused():
    def nested(levels):
        value = None
        for _ in range(levels):
            value = [value]
        return value

    # A stored property may nest far deeper than graph-row values; it still comes back whole.
    deep = out(("node", {"props": {"p": nested(1000)}}))
    depth = 0
    value = deep["props"]["p"]
    while value is not None:
        value = value[0]
        depth += 1
    assert depth == 1000
    with pytest.raises(ValueError, match="^graph value nesting exceeds 1154 levels$"):
        out(nested(3000))
