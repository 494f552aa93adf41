"""Graph pipeline request dictionaries: the top level, options, every stage kind, endpoints, nested requests,
and the statistics and limits dictionaries of pipeline results.

`pipeline_probe("request", obj)` parses a request object as query_graph_pipeline and explain_graph_pipeline
do and answers the one-line text form of the request it became; malformed requests raise the parser's
error. `pipeline_probe("caps", obj)` answers the limits dictionary of the parsed options, and
`pipeline_probe("stats", profiled)` the statistics dictionary of a page with known counters.
"""

import math

import pytest

# The test-only module is built beside the engine, not installed: without it these tests skip.
velvaroot_testprobes = pytest.importorskip("velvaroot_testprobes")


DEFAULT_OPTIONS = (
    "GraphPipelineOptions { allow_full_scan: false, max_rows: 10000, max_pipeline_rows: 65536, max_groups: 65536, "
    "max_collect_items: 65536, max_union_branches: 16, max_subquery_invocations: 4096, max_subquery_depth: 2, "
    "max_shortest_path_pairs: 4096, max_intermediate_bindings: 65536, max_frontier: 65536, max_path_hops: 16, "
    "max_paths_per_start: 4096, max_order_materialization: 65536, max_skip: 100000, max_cursor_bytes: 16384, "
    "max_query_bytes: 1048576, max_param_bytes: 1048576, max_ast_depth: 256, max_literal_items: 10000, "
    "include_plan: false, profile: false }"
)
OUTPUT = "GraphOutputOptions { mode: Ids, compact_rows: false, include_vectors: false }"


def text(request):
    return velvaroot_testprobes.pipeline_probe("request", request)


def request_with(*stages, **top):
    return {"stages": list(stages), **top}


def stage_text(stage):
    """The text of the one stage of a request holding only it."""
    whole = text(request_with(stage))
    prefix = "GraphPipelineQuery { stages: ["
    suffix = "], params: {}, at_epoch: None, page: GraphPageRequest { skip: 0, limit: Some(10000), cursor: None }"
    assert whole.startswith(prefix)
    end = whole.rindex(suffix)
    return whole[len(prefix) : end]


def path_stage(**fields):
    return {"kind": "shortest_path", "output_path_alias": "p", "from": "a", "to": "b", "min_hops": 1, "max_hops": 3,
            **fields}


def test_minimal_request_takes_every_default():
    assert text({"stages": []}) == (
        "GraphPipelineQuery { stages: [], params: {}, at_epoch: None, page: GraphPageRequest { skip: 0, "
        "limit: Some(10000), cursor: None }, output: " + OUTPUT + ", options: " + DEFAULT_OPTIONS + " }"
    )


@pytest.mark.parametrize(
    "request_dict, page",
    [
        ({"limit": 5}, "skip: 0, limit: Some(5), cursor: None"),
        ({"options": {"max_rows": 0}, "limit": 5}, "skip: 0, limit: Some(5), cursor: None"),
        ({"options": {"max_rows": 7}}, "skip: 0, limit: Some(7), cursor: None"),
        ({"options": {"max_rows": None}, "limit": None}, "skip: 0, limit: Some(10000), cursor: None"),
        ({"skip": 3, "cursor": "vrr34p1_x"}, 'skip: 3, limit: Some(10000), cursor: Some("vrr34p1_x")'),
    ],
)
def test_page_takes_its_limit_from_max_rows_unless_given(request_dict, page):
    assert f"page: GraphPageRequest {{ {page} }}" in text(request_with(**request_dict))


def test_options_are_read_in_full_and_unknown_keys_are_ignored():
    options = {"allow_full_scan": True, "max_rows": 1, "max_pipeline_rows": 2, "max_groups": 3, "max_collect_items": 4,
               "max_union_branches": 5, "max_subquery_invocations": 6, "max_subquery_depth": 7,
               "max_shortest_path_pairs": 8, "max_intermediate_bindings": 9, "max_frontier": 10, "max_path_hops": 255,
               "max_paths_per_start": 12, "max_order_materialization": 13, "max_skip": 14, "max_cursor_bytes": 15,
               "max_query_bytes": 16, "max_param_bytes": 17, "max_ast_depth": 0, "max_literal_items": 19,
               "include_plan": True, "profile": True, "no_such_option": object()}
    assert text(request_with(options=options, unknown_top_level=1)).endswith(
        "options: GraphPipelineOptions { allow_full_scan: true, max_rows: 1, max_pipeline_rows: 2, max_groups: 3, "
        "max_collect_items: 4, max_union_branches: 5, max_subquery_invocations: 6, max_subquery_depth: 7, "
        "max_shortest_path_pairs: 8, max_intermediate_bindings: 9, max_frontier: 10, max_path_hops: 255, "
        "max_paths_per_start: 12, max_order_materialization: 13, max_skip: 14, max_cursor_bytes: 15, "
        "max_query_bytes: 16, max_param_bytes: 17, max_ast_depth: 0, max_literal_items: 19, include_plan: true, "
        "profile: true } }"
    )


@pytest.mark.parametrize(
    "request_dict, error, message",
    [
        ({}, ValueError, "graph pipeline request requires stages"),
        ({"stages": None}, ValueError, "graph pipeline request requires stages"),
        ({"stages": ({"kind": "return"},)}, TypeError, "'tuple' object cannot be converted to 'list'"),
        ({"stages": [], "options": {"max_rows": 0}}, ValueError, "graph pipeline limit must be > 0"),
        ({"stages": [], "limit": 0}, ValueError, "graph pipeline limit must be > 0"),
        ({"stages": [], "limit": True}, TypeError, "graph pipeline limit must be an integer, not bool"),
        ({"stages": [], "skip": False}, TypeError, "graph pipeline skip must be an integer, not bool"),
        ({"stages": [], "options": []}, TypeError, "'list' object cannot be converted to 'dict'"),
        ({"stages": [], "options": {"max_rows": True}}, TypeError, "max_rows must be an integer, not bool"),
        ({"stages": [], "options": {"max_path_hops": 256}}, OverflowError, None),
        ({"stages": [], "options": {"max_skip": -1}}, OverflowError, None),
        ({"stages": [], "options": {"profile": 1}}, TypeError, "'int' object cannot be converted to 'bool'"),
        ({"stages": [5]}, TypeError, "'int' object cannot be converted to 'dict'"),
        ({"stages": [{}]}, ValueError, "kind is required"),
        ({"stages": [{"kind": None}]}, ValueError, "kind is required"),
        ({"stages": [{"kind": "Match"}]}, ValueError,
         "graph pipeline stages[0] kind must be 'match', 'project', 'with', 'return', 'shortest_path', 'call', or "
         "'union', got 'Match'"),
        ({"stages": [{"kind": "return"}, {"kind": "unwind"}]}, ValueError,
         "graph pipeline stages[1] kind must be 'match', 'project', 'with', 'return', 'shortest_path', 'call', or "
         "'union', got 'unwind'"),
        ({"stages": [], "at_epoch": True}, TypeError, "graph pipeline at_epoch must be an integer, not bool"),
    ],
)
def test_top_level_refusals(request_dict, error, message):
    with pytest.raises(error) as caught:
        text(request_dict)
    if message is not None:
        assert str(caught.value) == message


def test_request_objects_are_dicts_or_expose_to_dict():
    class Request:
        def to_dict(self):
            return {"stages": [{"kind": "return"}]}

    class Listy:
        def to_dict(self):
            return []

    class Broken:
        def to_dict(self):
            raise KeyError("inside to_dict")

    class Subclass(dict):
        pass

    assert "Project(GraphProjectStage { kind: Return" in text(Request())
    assert text(Subclass(stages=[])) == text({"stages": []})
    with pytest.raises(TypeError, match=r"^'list' object cannot be converted to 'dict'$"):
        text(Listy())
    with pytest.raises(KeyError, match="inside to_dict"):
        text(Broken())
    with pytest.raises(TypeError, match=r"^graph pipeline request must be a dict or expose to_dict\(\)$"):
        text([])


def test_match_stage():
    assert stage_text({"kind": "match", "nodes": [{"alias": "a", "label_filter": {"labels": ["Person"]}}],
                       "pieces": [{"kind": "edge", "from": "a", "to": "b", "alias": "e"}],
                       "optional": True, "where": {"param": "w"},
                       "optional_candidate_where": True, "ignored": 1}) == (
        'Match(GraphPipelineMatchStage { optional: true, nodes: [GraphNodePattern { alias: "a", label_filter: '
        'Some(NodeLabelFilter { labels: ["Person"], mode: All }), ids: [], keys: [], filter: None }], pieces: '
        '[Edge(GraphEdgePattern { alias: Some("e"), from_alias: "a", to_alias: "b", direction: Outgoing, '
        'label_filter: [], filter: None })], where_: Some(Param("w")), optional_candidate_where: Some(Bool(true)) })'
    )
    # Everything defaults; the candidate filter is read without optional (the compiler decides).
    assert stage_text({"kind": "match", "nodes": None, "optional_candidate_where": 1}) == (
        "Match(GraphPipelineMatchStage { optional: false, nodes: [], pieces: [], where_: None, "
        "optional_candidate_where: Some(UInt(1)) })"
    )


@pytest.mark.parametrize(
    "stage, error, message",
    [
        ({"kind": "match", "nodes": {}}, TypeError, "'dict' object cannot be converted to 'list'"),
        ({"kind": "match", "nodes": [1]}, TypeError, "'int' object cannot be converted to 'dict'"),
        ({"kind": "match", "pieces": [{"kind": "nope"}]}, ValueError, None),
        ({"kind": "match", "where": {"bogus": 1}}, ValueError, None),
        ({"kind": "match", "optional": "yes"}, TypeError, "'str' object cannot be converted to 'bool'"),
    ],
)
def test_match_stage_refusals(stage, error, message):
    with pytest.raises(error) as caught:
        text(request_with(stage))
    if message is not None:
        assert str(caught.value) == message
    else:
        assert str(caught.value).startswith("graph pipeline stages[0] ")


@pytest.mark.parametrize(
    "stage, kind, items",
    [
        ({"kind": "return"}, "Return", "Star"),
        ({"kind": "with", "project_kind": "return"}, "With", "Star"),
        ({"kind": "project"}, "Return", "Star"),
        ({"kind": "project", "project_kind": "with", "items": "*"}, "With", "Star"),
        ({"kind": "project", "project_kind": None, "items": "star"}, "Return", "Star"),
        ({"kind": "return", "items": []}, "Return", "Items([])"),
        ({"kind": "return", "items": [{"expr": {"binding": "n"}, "as": "m", "projection": "compact", "x": 1}]}, "Return",
         'Items([GraphProjectItem { expr: Binding("n"), alias: Some("m"), projection: Element(Compact) }])'),
    ],
)
def test_project_stage_kinds_and_items(stage, kind, items):
    assert stage_text(stage).startswith(f"Project(GraphProjectStage {{ kind: {kind}, items: {items}, ")


def test_project_stage_clauses():
    assert stage_text({"kind": "with", "distinct": True, "where": {"param": "w"},
                       "order_by": [{"expr": {"binding": "n"}, "direction": "desc"}],
                       "skip": {"param": "s"}, "limit": 3}).endswith(
        'distinct: true, where_: Some(Param("w")), order_by: [GraphOrderItem { expr: Binding("n"), direction: Desc '
        '}], skip: Some(Param("s")), limit: Some(UInt(3)) })'
    )


@pytest.mark.parametrize(
    "stage, error, message",
    [
        ({"kind": "project", "project_kind": "RETURN"}, ValueError,
         "graph pipeline stages[0] project_kind must be 'with' or 'return', got 'RETURN'"),
        ({"kind": "project", "project_kind": 1}, TypeError, "'int' object cannot be converted to 'str'"),
        ({"kind": "return", "items": "all"}, ValueError, "graph pipeline stages[0] items string must be 'star' or '*'"),
        ({"kind": "return", "items": {"expr": 1}}, TypeError, "'dict' object cannot be converted to 'list'"),
        ({"kind": "return", "items": [5]}, TypeError, "'int' object cannot be converted to 'dict'"),
        ({"kind": "return", "items": [{"expr": 1}, {"as": "x"}]}, ValueError, "graph pipeline stages[0] items[1] requires expr"),
        ({"kind": "return", "items": [{"expr": None}]}, ValueError, "graph pipeline stages[0] items[0] requires expr"),
        ({"kind": "return", "limit": math.nan}, ValueError, "graph pipeline stages[0] limit must be finite"),
        ({"kind": "return", "order_by": [{"expr": 1, "direction": "up"}]}, ValueError,
         "graph row order_by[0] direction must be 'asc' or 'desc', got 'up'"),
    ],
)
def test_project_stage_refusals(stage, error, message):
    with pytest.raises(error) as caught:
        text(request_with(stage))
    assert str(caught.value) == message


def test_shortest_path_stage():
    assert stage_text(path_stage(kind="shortestPath", direction="both", mode="all", max_cost=2, optional=True,
                                 edge_label_filter=["R", "S"], weight_field="w", max_paths=4)) == (
        'ShortestPath(GraphShortestPathStage { optional: true, output_path_alias: "p", mode: All, from: Alias("a"), '
        'to: Alias("b"), direction: Both, edge_label_filter: ["R", "S"], min_hops: 1, max_hops: 3, weight_field: '
        'Some("w"), max_cost: Some(2.0), max_paths: Some(4) })'
    )
    assert stage_text(path_stage(min_hops=0, max_hops=255)).endswith(
        'mode: One, from: Alias("a"), to: Alias("b"), direction: Outgoing, edge_label_filter: [], min_hops: 0, '
        "max_hops: 255, weight_field: None, max_cost: None, max_paths: None })"
    )


@pytest.mark.parametrize(
    "fields, error, message",
    [
        ({"min_hops": None, "max_hops": None}, ValueError, "graph pipeline stages[0] requires min_hops"),
        ({"max_hops": None}, ValueError, "graph pipeline stages[0] requires max_hops"),
        ({"max_hops": 300}, OverflowError, None),
        ({"min_hops": True}, TypeError, "graph pipeline stages[0] min_hops must be an integer, not bool"),
        ({"max_paths": True}, TypeError, "graph pipeline stages[0] max_paths must be an integer, not bool"),
        ({"mode": "shortest"}, ValueError, "graph pipeline stages[0] mode must be 'one' or 'all', got 'shortest'"),
        ({"direction": "out"}, ValueError, "Invalid direction 'out'. Must be 'outgoing', 'incoming', or 'both'."),
        ({"max_cost": math.inf}, ValueError, "graph pipeline stages[0] max_cost must be finite"),
        ({"max_cost": math.nan}, ValueError, "graph pipeline stages[0] max_cost must be finite"),
        ({"max_cost": "2"}, TypeError, None),
        ({"output_path_alias": None}, ValueError, "output_path_alias is required"),
        ({"from": None}, ValueError, "graph pipeline stages[0] requires from"),
        ({"to": None}, ValueError, "graph pipeline stages[0] requires to"),
        ({"edge_label_filter": "R"}, TypeError, None),
    ],
)
def test_shortest_path_stage_refusals(fields, error, message):
    with pytest.raises(error) as caught:
        text(request_with(path_stage(**fields)))
    if message is not None:
        assert str(caught.value) == message


class Index:
    def __index__(self):
        return 9


@pytest.mark.parametrize(
    "endpoint, expected",
    [
        ("n", 'Alias("n")'),
        (42, "NodeId(42)"),
        (True, "NodeId(1)"),
        (Index(), "NodeId(9)"),
        (2**64 - 1, "NodeId(18446744073709551615)"),
        ({"alias": "n"}, 'Alias("n")'),
        ({"node_id": 7}, "NodeId(7)"),
        ({"node_key": {"label": "L", "key": "k", "extra": 1}}, 'NodeKey { label: "L", key: "k" }'),
        ({"expr": {"param": "start"}}, 'Expr(Param("start"))'),
    ],
)
def test_endpoints(endpoint, expected):
    assert f"from: {expected}, to: " in stage_text(path_stage(**{"from": endpoint}))


@pytest.mark.parametrize(
    "endpoint, error, message",
    [
        (-1, TypeError, "graph pipeline stages[0] from must be an endpoint"),
        (1.5, TypeError, "graph pipeline stages[0] from must be an endpoint"),
        (2**64, TypeError, "graph pipeline stages[0] from must be an endpoint"),
        ([1], TypeError, "graph pipeline stages[0] from must be an endpoint"),
        ({}, ValueError, "graph pipeline stages[0] from must contain exactly one of alias, node_id, node_key, or expr"),
        ({"alias": "a", "node_id": 1}, ValueError,
         "graph pipeline stages[0] from must contain exactly one of alias, node_id, node_key, or expr"),
        ({"alias": None}, ValueError, "graph pipeline stages[0] from requires expr"),
        ({"alias": 5}, TypeError, "'int' object cannot be converted to 'str'"),
        ({"node_id": -1}, OverflowError, None),
        ({"node_id": "7"}, TypeError, None),
        ({"node_key": ["L", "k"]}, TypeError, "'list' object cannot be converted to 'dict'"),
        ({"node_key": {"label": "L"}}, ValueError, "key is required"),
        ({"expr": {"op": "?", "left": 1, "right": 2}}, ValueError,
         "graph pipeline stages[0] from expr binary op is unsupported: '?'"),
    ],
)
def test_endpoint_refusals(endpoint, error, message):
    with pytest.raises(error) as caught:
        text(request_with(path_stage(**{"from": endpoint})))
    if message is not None:
        assert str(caught.value) == message


def test_call_stage_and_exists_bodies_are_whole_requests():
    body = {"stages": [{"kind": "return", "items": [{"expr": {"param": "x"}}]}], "skip": 2, "options": {"max_rows": 5}}
    call = stage_text({"kind": "call", "query": body, "import_aliases": ["a", "b"]})
    assert call.startswith("Call(GraphSubqueryStage { query: GraphPipelineQuery { stages: [Project(")
    assert "page: GraphPageRequest { skip: 2, limit: Some(5), cursor: None }" in call
    assert call.endswith('import_aliases: ["a", "b"] })')
    assert stage_text({"kind": "call", "query": body}).endswith("import_aliases: [] })")

    exists = stage_text({"kind": "with", "where": {"exists": {"query": body, "import_aliases": ["a"]}}})
    assert 'where_: Some(ExistsSubquery(GraphSubqueryStage { query: GraphPipelineQuery { stages: [Project(' in exists
    assert 'import_aliases: ["a"] })), order_by: []' in exists


@pytest.mark.parametrize(
    "stage, error, message",
    [
        ({"kind": "call"}, ValueError, "graph pipeline stages[0] requires query"),
        ({"kind": "call", "query": {"stages": [{"kind": "x"}]}}, ValueError,
         "graph pipeline stages[0] kind must be 'match', 'project', 'with', 'return', 'shortest_path', 'call', or "
         "'union', got 'x'"),
        ({"kind": "call", "query": 3}, TypeError, "graph pipeline request must be a dict or expose to_dict()"),
        ({"kind": "call", "query": {"stages": []}, "import_aliases": "a"}, TypeError, None),
        ({"kind": "return", "where": {"exists": {}}}, ValueError, "graph pipeline stages[0] where exists requires query"),
        ({"kind": "return", "where": {"exists": {"query": {}}}}, ValueError, "graph pipeline request requires stages"),
        ({"kind": "union"}, ValueError, "graph pipeline stages[0] requires branches"),
        ({"kind": "union", "branches": {}}, TypeError, "'dict' object cannot be converted to 'list'"),
        ({"kind": "union", "branches": [{"stages": []}, 5]}, ValueError,
         "graph pipeline stages[0] branches[1]: TypeError: graph pipeline request must be a dict or expose to_dict()"),
        ({"kind": "union", "branches": [{}]}, ValueError,
         "graph pipeline stages[0] branches[0]: ValueError: graph pipeline request requires stages"),
        ({"kind": "union", "branches": [{"stages": [], "limit": True}]}, ValueError,
         "graph pipeline stages[0] branches[0]: TypeError: graph pipeline limit must be an integer, not bool"),
    ],
)
def test_nested_request_refusals(stage, error, message):
    with pytest.raises(error) as caught:
        text(request_with(stage))
    if message is not None:
        assert str(caught.value) == message


def test_union_branch_failures_render_their_exception():
    class Unprintable(Exception):
        def __str__(self):
            raise RuntimeError("no text")

    class Raises:
        def to_dict(self):
            raise Unprintable()

    with pytest.raises(ValueError) as caught:
        text(request_with({"kind": "union", "branches": [Raises()]}))
    assert str(caught.value) == "graph pipeline stages[0] branches[0]: Unprintable: <exception str() failed>"

    ok = stage_text({"kind": "union", "all": True, "branches": [{"stages": []}, {"stages": [], "limit": 2}]})
    assert ok.startswith("Union(GraphUnionStage { branches: [GraphPipelineQuery { stages: [], ")
    assert "limit: Some(2)" in ok
    assert ok.endswith("all: true })")


def nested_calls(levels):
    request = {"stages": [{"kind": "return"}]}
    for _ in range(levels):
        request = {"stages": [{"kind": "call", "query": request}, {"kind": "return"}]}
    return request


def nested_exists(levels):
    request = {"stages": [{"kind": "return"}]}
    for _ in range(levels):
        request = {"stages": [{"kind": "with", "where": {"exists": {"query": request}}}]}
    return request


def nested_unions(levels):
    request = {"stages": [{"kind": "return"}]}
    for _ in range(levels):
        request = {"stages": [{"kind": "union", "branches": [request]}]}
    return request


def deep_expression_in_nested_call(calls, operand_levels):
    expr = 1
    for _ in range(operand_levels):
        expr = {"op": "not", "expr": expr}
    request = {"stages": [{"kind": "return", "items": [{"expr": expr}]}]}
    for _ in range(calls):
        request = {"stages": [{"kind": "call", "query": request}]}
    return request


@pytest.mark.parametrize("build", [nested_calls, nested_exists, nested_unions])
def test_nesting_is_capped_and_never_runs_the_stack_out(build):
    assert text(build(100)).count("GraphPipelineQuery") == 101
    with pytest.raises(ValueError, match="nesting exceeds 128 levels"):
        text(build(129))
    with pytest.raises(ValueError, match="nesting exceeds 128 levels"):
        text(build(5000))


def test_expressions_and_nested_requests_share_one_nesting_budget():
    # 60 CALL levels leave room for 68 operand levels, not for 69.
    assert "Unary" in text(deep_expression_in_nested_call(60, 68))
    with pytest.raises(ValueError, match="expression nesting exceeds 128 levels"):
        text(deep_expression_in_nested_call(60, 69))


def test_caps_dictionary_shows_the_limits_in_field_order():
    caps = velvaroot_testprobes.pipeline_probe("caps", {"stages": []})
    assert list(caps.items()) == [
        ("allow_full_scan", False), ("max_rows", 10000), ("max_pipeline_rows", 65536), ("max_groups", 65536),
        ("max_collect_items", 65536), ("max_union_branches", 16), ("max_subquery_invocations", 4096),
        ("max_subquery_depth", 2), ("max_shortest_path_pairs", 4096), ("max_intermediate_bindings", 65536),
        ("max_frontier", 65536), ("max_path_hops", 16), ("max_paths_per_start", 4096),
        ("max_order_materialization", 65536), ("max_skip", 100000), ("max_cursor_bytes", 16384),
        ("max_query_bytes", 1048576), ("max_param_bytes", 1048576), ("max_ast_depth", 256),
        ("max_literal_items", 10000),
    ]
    given = velvaroot_testprobes.pipeline_probe(
        "caps", {"stages": [], "options": {"allow_full_scan": True, "max_skip": 2**64 - 1, "include_plan": True}})
    assert given["allow_full_scan"] is True
    assert given["max_skip"] == 2**64 - 1
    assert "include_plan" not in given and "profile" not in given


@pytest.mark.parametrize("profiled, elapsed", [(True, 123), (False, None)])
def test_stats_dictionary(profiled, elapsed):
    stats = velvaroot_testprobes.pipeline_probe("stats", profiled)
    counters = ["rows_returned", "rows_entered_pipeline", "rows_after_filter", "intermediate_rows",
                "pipeline_rows_materialized", "groups", "collect_items", "union_branches", "union_dedup_keys",
                "subquery_invocations", "subquery_cache_hits", "shortest_path_pairs", "shortest_path_cache_hits"]
    assert list(stats) == counters + ["db_hits", "elapsed_us", "effective_at_epoch", "warnings"]
    assert [stats[k] for k in counters] == list(range(1, 14))
    assert stats["db_hits"] == 2**64 - 1
    assert stats["elapsed_us"] == elapsed
    assert stats["effective_at_epoch"] == -5
    assert stats["warnings"] == ["w1", "w2"]
