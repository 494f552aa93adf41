"""explain_graph_rows over a small graph: the plan dictionary's keys and their order, the logical row
operations, planner warnings, and the errors of malformed requests, unknown aliases and bad cursors.
"""

import time

import pytest

from velvaroot import VelvaRoot, VelvaRootError

PLAN_KEYS = ["columns", "effective_at_epoch", "fingerprint", "plan", "row_ops", "order", "cursor", "projection",
             "caps", "summaries", "warnings", "notes"]


@pytest.fixture
def graph(db):
    a = db.upsert_node(["Person"], "a")
    b = db.upsert_node(["Person"], "b")
    c = db.upsert_node(["Person"], "c")
    db.upsert_edge(a, b, "KNOWS")
    db.upsert_edge(b, c, "KNOWS")
    return db


def knows(**fields):
    return {"kind": "edge", "from": "a", "to": "b", "labels": ["KNOWS"], **fields}


PERSON = {"labels": ["Person"]}


def test_plan_dictionary_shape(graph):
    plan = graph.explain_graph_rows({
        "nodes": [{"alias": "a", "label_filter": PERSON}, {"alias": "b"}],
        "pieces": [knows()],
        "at_epoch": 1234,
        "return": [{"expr": {"binding": alias}, "projection": {"selected": {"node": {"id": True}}}}
                   for alias in ("a", "b")],
        "output": {"mode": "projected", "compact_rows": True},
    })
    assert list(plan) == PLAN_KEYS
    assert plan["columns"] == ["a", "b"]
    assert plan["effective_at_epoch"] == 1234
    assert len(plan["fingerprint"]) == 32 and int(plan["fingerprint"], 16) >= 0
    assert list(plan["caps"].items()) == [
        ("allow_full_scan", False), ("max_intermediate_bindings", 65536), ("max_frontier", 65536),
        ("max_path_hops", 16), ("max_paths_per_start", 4096), ("max_page_limit", 10000),
        ("max_order_materialization", 65536), ("max_cursor_bytes", 16384), ("max_query_bytes", 1048576)]
    assert plan["projection"] == {"columns": ["a", "b"], "output_mode": "projected", "include_vectors": False,
                                  "compact_rows": True}
    assert list(plan["projection"]) == ["columns", "output_mode", "include_vectors", "compact_rows"]
    assert list(plan["order"].items()) == [("explicit", False), ("items", 0), ("stable_logical_row_key", True)]
    assert list(plan["cursor"]) == ["supplied", "codec_implemented", "message"]
    assert plan["cursor"]["supplied"] is False
    assert list(plan["summaries"]) == ["validation_only", "rows_planned", "warnings"]
    for op in plan["plan"]:
        assert list(op) == ["kind", "detail", "children"]
        assert isinstance(op["children"], list)
    kinds = [op["kind"] for op in plan["plan"]]
    assert "GraphRowPhysicalPlan" in kinds and kinds[-1] == "FinalHydrationProjection"
    assert all(list(op) == ["kind", "detail"] for op in plan["row_ops"])


def test_row_ops_follow_the_request(graph):
    plain = graph.explain_graph_rows({"nodes": [{"alias": "a", "label_filter": PERSON}]})
    assert [op["kind"] for op in plain["row_ops"]] == [
        "ResidualFilter", "Order", "CursorSeek", "SkipLimit", "FinalProjection"]
    assert plain["row_ops"][0]["detail"] == "none"

    rich = graph.explain_graph_rows({
        "nodes": [{"alias": "a", "label_filter": PERSON}, {"alias": "b"}, {"alias": "c"}],
        "pieces": [knows(), {"kind": "optional", "pieces": [
            {"kind": "variable_length", "from": "b", "to": "c", "min_hops": 1, "max_hops": 2}]}],
        "where": {"op": "=", "left": 1, "right": 1},
        "order_by": [{"expr": {"node_field": {"alias": "a", "field": "id"}}, "direction": "desc"}],
        "skip": 2, "limit": 5,
    })
    by_kind = {op["kind"]: op["detail"] for op in rich["row_ops"]}
    assert list(by_kind) == ["OptionalApply", "VariableLengthPath", "ResidualFilter", "Order", "CursorSeek",
                             "SkipLimit", "FinalProjection"]
    assert by_kind["Order"].startswith("explicit_order=true; order_items=1;")
    assert by_kind["SkipLimit"].startswith("skip=2, ")
    assert rich["order"] == {"explicit": True, "items": 1, "stable_logical_row_key": True}
    # The logical steps of the optional group and its variable-length piece.
    steps = {op["kind"]: op["detail"] for op in rich["plan"]}
    assert "where_present=false;" in steps["OptionalApply"]
    assert "dependency_slots=b:Node;" in steps["OptionalApply"]
    assert steps["VariableLengthPath"].startswith(
        "piece_index=0; path=variable_length_piece_0; from=b; to=c; min_hops=1; max_hops=2; direction=Outgoing;")


def test_effective_at_epoch_defaults_to_now(graph):
    before = int(time.time() * 1000)
    plan = graph.explain_graph_rows({"nodes": [{"alias": "a", "label_filter": PERSON}]})
    after = int(time.time() * 1000)
    assert before <= plan["effective_at_epoch"] <= after


def test_planner_warnings(graph):
    plan = graph.explain_graph_rows({"nodes": [{"alias": "a", "label_filter": {"labels": ["Nobody"]}}]})
    assert "UnknownNodeLabel" in plan["warnings"]
    assert plan["warnings"] == sorted(set(plan["warnings"]))
    assert plan["summaries"]["warnings"] == plan["warnings"]
    clean = graph.explain_graph_rows({"nodes": [{"alias": "a", "label_filter": PERSON}]})
    assert "UnknownNodeLabel" not in clean["warnings"]


@pytest.mark.parametrize("request_dict, exc, message", [
    ([1], TypeError, "graph row request must be a dict or expose to_dict()"),
    ({"limit": 0}, ValueError, "graph row limit must be > 0"),
    ({"pieces": [{"kind": "Edge"}]}, ValueError,
     "graph row pieces[0] kind must be 'edge', 'optional', or 'variable_length', got 'Edge'"),
])
def test_malformed_requests_fail_before_the_engine(graph, db_path, request_dict, exc, message):
    with pytest.raises(exc) as info:
        graph.explain_graph_rows(request_dict)
    assert str(info.value) == message
    closed = VelvaRoot.open(db_path + "-closed")
    closed.close()
    with pytest.raises(exc) as info:
        closed.explain_graph_rows(request=request_dict)
    assert str(info.value) == message


def test_engine_errors(graph):
    with pytest.raises(VelvaRootError, match="graph row expression references unknown alias 'zz'$"):
        graph.explain_graph_rows({"nodes": [{"alias": "a", "ids": [1]}], "where": {"binding": "zz"}})
    with pytest.raises(VelvaRootError, match="unknown node alias 'c'$"):
        graph.explain_graph_rows({"nodes": [{"alias": "a", "ids": [1]}, {"alias": "b"}],
                                  "pieces": [{"kind": "edge", "from": "b", "to": "c"}]})
    with pytest.raises(VelvaRootError, match="cursor"):
        graph.explain_graph_rows({"nodes": [{"alias": "a", "ids": [1]}], "cursor": "not-a-token"})
    with pytest.raises(VelvaRootError, match="^Database is closed$"):
        graph.close()
        graph.explain_graph_rows({"nodes": [{"alias": "a", "ids": [1]}]})
