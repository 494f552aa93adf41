"""Graph-row request dictionaries: the top level, patterns, return items, projections and ordering.

`graph_probe("request", obj)` parses a request object as query_graph_rows and explain_graph_rows do and
answers a line-per-field dump of the request it became; malformed requests raise the parser's error.
"""

import pytest

# The test-only module is built beside the engine, not installed: without it these tests skip.
velvaroot_testprobes = pytest.importorskip("velvaroot_testprobes")


DEFAULT_OPTIONS = (
    "options allow_full_scan=false max_intermediate_bindings=65536 max_frontier=65536 max_path_hops=16 "
    "max_paths_per_start=4096 max_page_limit=10000 max_order_materialization=65536 max_cursor_bytes=16384 "
    "max_query_bytes=1048576 include_plan=false profile=false"
)


def dump(request):
    return velvaroot_testprobes.graph_probe("request", request)


def lines(request, prefix):
    return [line for line in dump(request).splitlines() if line.startswith(prefix)]


def edge(**fields):
    return {"kind": "edge", "from": "a", "to": "b", **fields}


def test_minimal_request_takes_every_default():
    assert dump({"nodes": [{"alias": "a"}]}).splitlines() == [
        DEFAULT_OPTIONS,
        "page skip=0 limit=none effective_limit=1000 cursor=none",
        "output GraphOutputOptions { mode: Ids, compact_rows: false, include_vectors: false }",
        "at_epoch none",
        "node a labels=none ids=[] keys=[] filter=false",
        "where none",
        "return none",
    ]


class Req:
    def __init__(self, d):
        self.d = d

    def to_dict(self):
        return self.d


def test_request_object_and_none_keys():
    base = dump({"nodes": [{"alias": "a"}]})
    assert dump(Req({"nodes": [{"alias": "a"}]})) == base
    assert dump({"nodes": [{"alias": "a"}], "options": None, "output": None, "params": None, "where": None,
                 "unknown": 1}) == base
    with pytest.raises(TypeError, match=r"^graph row request must be a dict or expose to_dict\(\)$"):
        dump([1])


def test_options_page_and_output_fields():
    text = dump({
        "options": {"allow_full_scan": True, "max_frontier": 7, "max_path_hops": 3, "max_page_limit": 50,
                    "max_cursor_bytes": 99, "include_plan": True, "profile": True, "max_rows": 5},
        "skip": 4, "cursor": "tok", "at_epoch": -1,
        "output": {"mode": "projected", "compact_rows": True, "include_vectors": None},
    })
    assert ("options allow_full_scan=true max_intermediate_bindings=65536 max_frontier=7 max_path_hops=3 "
            "max_paths_per_start=4096 max_page_limit=50 max_order_materialization=65536 max_cursor_bytes=99 "
            "max_query_bytes=1048576 include_plan=true profile=true") in text
    # Without a limit the page takes the smaller of max_page_limit and 1000.
    assert "page skip=4 limit=none effective_limit=50 cursor=tok" in text
    assert "output GraphOutputOptions { mode: Projected, compact_rows: true, include_vectors: false }" in text
    assert "at_epoch -1" in text
    assert "page skip=0 limit=5 effective_limit=5" in dump({"limit": 5, "options": {"max_page_limit": 2}})


@pytest.mark.parametrize("request_dict, exc, message", [
    ({"skip": True}, TypeError, "graph row skip must be an integer, not bool"),
    ({"limit": False}, TypeError, "graph row limit must be an integer, not bool"),
    ({"at_epoch": False}, TypeError, "graph row at_epoch must be an integer, not bool"),
    ({"options": {"max_frontier": True}}, TypeError, "max_frontier must be an integer, not bool"),
    ({"options": {"max_path_hops": False}}, TypeError, "max_path_hops must be an integer, not bool"),
    ({"options": {"max_page_limit": 0}}, ValueError, "graph row limit must be > 0"),
    ({"limit": 0}, ValueError, "graph row limit must be > 0"),
    ({"output": {"mode": "IDS"}}, ValueError,
     "graph row output mode must be 'ids', 'elements', or 'projected', got 'IDS'"),
    ({"params": {"x": float("nan")}}, ValueError, "graph row param 'x' must be finite"),
    ({"params": {"a": {"b": float("inf")}}}, ValueError, "graph row param 'b' must be finite"),
    ({"params": {"x": {1, 2}}}, TypeError, "Unsupported graph row param value type: set"),
    ({"params": {"x": {"bytes": [True]}}}, TypeError, "x bytes[0] must be an integer, not bool"),
    ({"params": {"x": {"list": [1], "y": 0}}}, ValueError, "x does not accept field 'y'"),
    ({"params": {"x": {"map": {}, "y": 0}}}, ValueError, "x does not accept field 'y'"),
])
def test_top_level_errors(request_dict, exc, message):
    with pytest.raises(exc) as info:
        dump(request_dict)
    assert str(info.value) == message


@pytest.mark.parametrize("request_dict, exc", [
    ({"skip": -1}, OverflowError),
    ({"skip": "1"}, TypeError),
    ({"options": {"max_path_hops": 300}}, OverflowError),
    ({"options": 5}, TypeError),
    ({"output": []}, TypeError),
    ({"params": [1]}, TypeError),
    ({"params": {1: 2}}, TypeError),
    ({"params": {"x": {"bytes": [256]}}}, OverflowError),
    ({"params": {"x": {"bytes": "ab"}}}, TypeError),
    ({"nodes": {"alias": "a"}}, TypeError),
    ({"pieces": [5]}, TypeError),
])
def test_top_level_type_errors(request_dict, exc):
    with pytest.raises(exc):
        dump(request_dict)


def test_pattern_errors_come_before_the_limit_check():
    with pytest.raises(TypeError):
        dump({"limit": 0, "nodes": [5]})


def test_parameter_values():
    params = {"u": 5, "i": -5, "big": 2**63, "huge": 2**64, "f": 1.5, "s": "t", "b": b"\x01", "n": None,
              "t": True, "tup": (1, "a"), "bl": {"bytes": [1, 2], "y": 0}, "l": {"list": [1]},
              "m": {"map": {"k": 1}}, "lm": {"list": None, "y": 1}, "plain": {"z": [], "a": -1}}
    assert lines({"params": params}, "param ") == [
        "param b=Bytes([1])",
        "param big=UInt(9223372036854775808)",
        "param bl=Bytes([1, 2])",
        "param f=Float(1.5)",
        "param huge=Float(1.8446744073709552e19)",
        "param i=Int(-5)",
        "param l=List([UInt(1)])",
        "param lm=Map({\"list\": Null, \"y\": UInt(1)})",
        "param m=Map({\"k\": UInt(1)})",
        "param n=Null",
        "param plain=Map({\"a\": Int(-1), \"z\": List([])})",
        "param s=String(\"t\")",
        "param t=Bool(true)",
        "param tup=List([UInt(1), String(\"a\")])",
        "param u=UInt(5)",
    ]


def test_parameter_nesting_is_capped():
    deep = 1
    for _ in range(200):
        deep = [deep]
    with pytest.raises(ValueError, match="nesting exceeds 128 levels"):
        dump({"params": {"x": deep}})
    shallow = 1
    for _ in range(100):
        shallow = [shallow]
    assert lines({"params": {"x": shallow}}, "param x=List(")


def test_node_patterns():
    text = dump({"nodes": [
        {"alias": "p", "label_filter": {"labels": ["Person"]}, "keys": ["alice", {"label": "Team", "key": "x"}],
         "ids": [3, 1, 3], "filter": {"property": "age", "exists": True}},
    ]})
    assert "node p labels=all[Person] ids=[3,1,3] keys=[Person:alice,Team:x] filter=true" in text


@pytest.mark.parametrize("node, exc, message", [
    ({"alias": "a", "label": None}, ValueError, "graph row nodes[0] label is no longer supported; use label_filter"),
    ({}, ValueError, "alias is required"),
    ({"alias": "p", "keys": ["alice"]}, ValueError,
     "graph row nodes[0] keys[0] string form requires label_filter with exactly one all-mode label"),
    ({"alias": "p", "label_filter": {"labels": ["A"], "mode": "any"}, "keys": ["alice"]}, ValueError,
     "graph row nodes[0] keys[0] string form requires label_filter with exactly one all-mode label"),
    ({"alias": "p", "label_filter": {"labels": ["A", "B"], "mode": "all"}, "keys": [{"label": "A", "key": "k"}, "x"]},
     ValueError, "graph row nodes[0] keys[1] string form requires exactly one label"),
    ({"alias": "p", "keys": [{"label": "A"}]}, ValueError, "key is required"),
    ({"alias": "p", "where": {}}, ValueError, "graph row nodes[0] where is no longer supported; use filter"),
])
def test_node_pattern_errors(node, exc, message):
    with pytest.raises(exc) as info:
        dump({"nodes": [node]})
    assert str(info.value) == message


def test_node_key_item_must_be_a_dict():
    with pytest.raises(TypeError):
        dump({"nodes": [{"alias": "p", "keys": [5]}]})


def test_pieces():
    text = dump({"pieces": [
        {"kind": "edge", "from": "a", "to_alias": "b"},
        edge(alias="e", direction="both", labels=["KNOWS", "KNOWS"], from_alias=None, filter={"property": "w", "exists": True}),
        {"kind": "variable_length", "from_alias": "a", "to": "c", "min_hops": 3, "max_hops": 1,
         "path_alias": "p", "label_filter": ["R"], "direction": "incoming", "alias": "ignored"},
        {"kind": "optional", "pieces": [edge(), {"kind": "optional", "pieces": []}],
         "where": {"binding": "b"}},
    ]})
    assert text.splitlines()[4:10] == [
        "edge alias=none from=a to=b direction=out labels=[] filter=false",
        "edge alias=e from=a to=b direction=both labels=[KNOWS,KNOWS] filter=true",
        "variable_length path=p edge=none from=a to=c direction=in labels=[R] filter=false hops=3..1",
        "optional pieces=2 where=Binding(\"b\")",
        "  edge alias=none from=a to=b direction=out labels=[] filter=false",
        "  optional pieces=0 where=none",
    ]


@pytest.mark.parametrize("piece, exc, message", [
    ({"kind": "Edge"}, ValueError,
     "graph row pieces[0] kind must be 'edge', 'optional', or 'variable_length', got 'Edge'"),
    ({}, ValueError, "kind is required"),
    (edge(from_alias="a"), ValueError, "graph row pieces[0] accepts only one of from, from_alias"),
    ({"kind": "edge", "from": "a"}, ValueError, "graph row pieces[0] requires to or to_alias"),
    (edge(labels=None, label_filter=["KNOWS"]), ValueError,
     "graph row pieces[0] accepts only one of labels or label_filter"),
    (edge(labels=["KNOWS", 7]), TypeError, "graph row pieces[0] labels[1] must be str"),
    (edge(direction="OUT"), ValueError, "Invalid direction 'OUT'. Must be 'outgoing', 'incoming', or 'both'."),
    (edge(where=None), ValueError, "graph row pieces[0] where is no longer supported; use filter"),
    (edge(predicates=[]), ValueError, "graph row pieces[0] predicates are no longer supported; use filter"),
    ({"kind": "optional"}, ValueError, "graph row pieces[0] requires pieces"),
    ({"kind": "optional", "pieces": [edge(), {"kind": "optional", "pieces": [{"kind": "x"}]}]}, ValueError,
     "graph row pieces[0] pieces[1] pieces[0] kind must be 'edge', 'optional', or 'variable_length', got 'x'"),
    ({"kind": "variable_length", "from": "a", "to": "b", "max_hops": 3}, ValueError,
     "graph row pieces[0] requires min_hops"),
    ({"kind": "variable_length", "from": "a", "to": "b", "min_hops": 1}, ValueError,
     "graph row pieces[0] requires max_hops"),
    ({"kind": "variable_length", "from": "a", "to": "b", "min_hops": True, "max_hops": 1}, TypeError,
     "graph row pieces[0] min_hops must be an integer, not bool"),
    ({"kind": "optional", "pieces": [], "where": {"nope": 1}}, ValueError,
     "graph row pieces[0] where expression object must contain exactly one known discriminant"),
])
def test_piece_errors(piece, exc, message):
    with pytest.raises(exc) as info:
        dump({"pieces": [piece]})
    assert str(info.value) == message


@pytest.mark.parametrize("piece, exc", [
    ({"kind": "variable_length", "from": "a", "to": "b", "min_hops": 256, "max_hops": 1}, OverflowError),
    (edge(labels="KNOWS"), TypeError),
    (edge(labels=("KNOWS",)), TypeError),
    ({"kind": "optional", "pieces": {}}, TypeError),
    (edge(to=5), TypeError),
])
def test_piece_type_errors(piece, exc):
    with pytest.raises(exc):
        dump({"pieces": [piece]})


def test_optional_group_nesting_is_capped():
    piece = edge()
    for _ in range(200):
        piece = {"kind": "optional", "pieces": [piece]}
    with pytest.raises(ValueError, match="pattern nesting exceeds 128 levels$"):
        dump({"pieces": [piece]})


def item(projection=None, **fields):
    out = {"expr": {"binding": "n"}, **fields}
    if projection is not None:
        out["projection"] = projection
    return out


def projection_of(projection):
    (line,) = [l for l in dump({"return": [item(projection)]}).splitlines() if l.startswith("  ")]
    return line.split(" projection ", 1)[1]


@pytest.mark.parametrize("projection, shown", [
    ("auto", "auto"),
    ("id", "id_only"),
    ("id_only", "id_only"),
    ("element_id", "element(id_only)"),
    ("compact", "element(compact)"),
    ("full", "element(full)"),
    ("element", "element(full)"),
    ({"element": "id"}, "element(id_only)"),
    ({"element": "compact", "other": 1}, "element(compact)"),
    ({"selected": {"node": {"props": ["name", "age"], "vectors": "all", "key": True}}},
     "selected node(id=false labels=false key=true props=[name,age] weight=false created_at=false "
     "updated_at=false vectors=both)"),
    ({"selected": {"node": {"props": True}}},
     "selected node(id=false labels=false key=false props=all weight=false created_at=false updated_at=false "
     "vectors=none)"),
    ({"selected": {"node": {"props": "none", "vectors": "sparse"}}},
     "selected node(id=false labels=false key=false props=none weight=false created_at=false updated_at=false "
     "vectors=sparse)"),
    ({"selected": {"node": {"props": ("a",), "vectors": "dense"}}},
     "selected node(id=false labels=false key=false props=[a] weight=false created_at=false updated_at=false "
     "vectors=dense)"),
    ({"selected": {"edge": {"from": True, "to_id": True, "valid_to": True, "props": False}}},
     "selected edge(id=false from=true to=true label=false props=none weight=false created_at=false "
     "updated_at=false valid_from=false valid_to=true)"),
    ({"selected": {"path": {}}}, "selected path(node_ids=true edge_ids=true nodes=none edges=none)"),
    ({"selected": {"path": {"edge_ids": False, "nodes": {"id": True}}}},
     "selected path(node_ids=true edge_ids=false nodes=node(id=true labels=false key=false props=none "
     "weight=false created_at=false updated_at=false vectors=none) edges=none)"),
])
def test_projections(projection, shown):
    assert projection_of(projection) == shown


@pytest.mark.parametrize("projection, exc, message", [
    ("ID", ValueError, "graph row return[0] projection has unsupported value 'ID'"),
    ({"element": "auto"}, ValueError, "graph row return[0] element projection has unsupported value 'auto'"),
    ({}, ValueError, "graph row return[0] projection object must contain exactly one of 'element' or 'selected'"),
    ({"element": "full", "selected": None}, ValueError,
     "graph row return[0] projection object must contain exactly one of 'element' or 'selected'"),
    ({"selected": {"node": None}}, ValueError, "graph row return[0] selected projection requires node, edge, or path"),
    ({"selected": {"node": {}, "edge": {}}}, ValueError,
     "graph row return[0] selected projection must contain exactly one of 'node', 'edge', or 'path'"),
    ({"selected": {"node": {"vectors": "Dense"}}}, ValueError,
     "vectors selection must be 'none', 'dense', 'sparse', or 'both', got 'Dense'"),
    ({"selected": {"node": {"label": True}}}, ValueError, "selected node projection does not accept field 'label'"),
    ({"selected": {"edge": {"labels": True}}}, ValueError, "selected edge projection does not accept field 'labels'"),
    ({"selected": {"path": {"node": {}}}}, ValueError, "selected path projection does not accept field 'node'"),
    ({"selected": {"edge": {"from": True, "from_id": False}}}, ValueError,
     "selected edge projection accepts only one of 'from_id' or 'from'"),
    ({"selected": {"node": {"props": "name"}}}, ValueError,
     "props selection must be 'all', 'none', bool, or a list of keys, got 'name'"),
])
def test_projection_errors(projection, exc, message):
    with pytest.raises(exc) as info:
        dump({"return": [item(projection)]})
    assert str(info.value) == message


@pytest.mark.parametrize("projection", [5, {"element": None}, {"selected": None}, {"selected": {"node": {"props": 5}}},
                                        {"selected": {"node": {"id": 1}}}])
def test_projection_type_errors(projection):
    with pytest.raises(TypeError):
        dump({"return": [item(projection)]})


def test_return_items_and_order():
    text = dump({
        "return": [item(), {"expr": 1, "as": "one", "alias": None}, {"expr": 2, "alias": "two"}],
        "order_by": [{"expr": {"binding": "n"}, "direction": None}, {"expr": 3, "direction": "desc"}],
    })
    assert text.splitlines()[-6:] == [
        "return 3 items",
        "  Binding(\"n\") as none projection auto",
        "  UInt(1) as one projection auto",
        "  UInt(2) as two projection auto",
        "order Binding(\"n\") asc",
        "order UInt(3) desc",
    ]
    assert "return 0 items" in dump({"return": []})


@pytest.mark.parametrize("request_dict, exc, message", [
    ({"return": [{"alias": "x"}]}, ValueError, "graph row return[0] requires expr"),
    ({"return": [item(), {"expr": 1, "as": "a", "alias": "b"}]}, ValueError,
     "graph row return[1] accepts only one of 'as' or 'alias'"),
    ({"return": [{"expr": 1, "as": 5, "alias": "b"}]}, TypeError, "graph row return[0] as alias must be a string"),
    ({"return": [{"expr": 1, "alias": 5}]}, TypeError, "graph row return[0] alias must be a string"),
    ({"return": [{"expr": {"bad": 1}}]}, ValueError,
     "graph row return[0] expr expression object must contain exactly one known discriminant"),
    ({"order_by": [{"expr": {"binding": "n"}, "direction": "DESC"}]}, ValueError,
     "graph row order_by[0] direction must be 'asc' or 'desc', got 'DESC'"),
    ({"order_by": [{"direction": "asc"}]}, ValueError, "graph row order_by[0] requires expr"),
    ({"where": {"op": "and"}}, ValueError, None),
])
def test_return_and_order_errors(request_dict, exc, message):
    with pytest.raises(exc) as info:
        dump(request_dict)
    if message is not None:
        assert str(info.value) == message
    else:
        assert str(info.value).startswith("graph row where")
