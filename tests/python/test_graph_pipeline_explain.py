"""explain_graph_pipeline and the plans of query_graph_pipeline pages: the plan, stage, limits and statistics
dictionaries with their key order, both roads (one Match and a plain RETURN as one graph-row query, every other
pipeline stage by stage), profiled explains, include_plan pages, and requests refused as their pages would be."""

import pytest

import velvaroot

PLAN_KEYS = ["columns", "effective_at_epoch", "fingerprint", "stages", "row_ops", "order", "cursor", "projection",
             "caps", "summaries", "stats", "warnings", "notes"]
STAGE_KEYS = ["index", "kind", "detail", "columns", "graph_row", "warnings", "notes"]
GRAPH_ROW_PLAN_KEYS = ["columns", "effective_at_epoch", "fingerprint", "plan", "row_ops", "order", "cursor",
                       "projection", "caps", "summaries", "warnings", "notes"]
DEFAULT_CAPS = [
    ("allow_full_scan", False), ("max_rows", 10000), ("max_pipeline_rows", 65536), ("max_groups", 65536),
    ("max_collect_items", 65536), ("max_union_branches", 16), ("max_subquery_invocations", 4096),
    ("max_subquery_depth", 2), ("max_shortest_path_pairs", 4096), ("max_intermediate_bindings", 65536),
    ("max_frontier", 65536), ("max_path_hops", 16), ("max_paths_per_start", 4096),
    ("max_order_materialization", 65536), ("max_skip", 100000), ("max_cursor_bytes", 16384),
    ("max_query_bytes", 1048576), ("max_param_bytes", 1048576), ("max_ast_depth", 256),
    ("max_literal_items", 10000)]
STATS_KEYS = ["rows_returned", "rows_entered_pipeline", "rows_after_filter", "intermediate_rows",
              "pipeline_rows_materialized", "groups", "collect_items", "union_branches", "union_dedup_keys",
              "subquery_invocations", "subquery_cache_hits", "shortest_path_pairs", "shortest_path_cache_hits",
              "db_hits", "elapsed_us", "effective_at_epoch", "warnings"]
COUNTERS = STATS_KEYS[:14]
# A fixed time point after every write of the tests: edges are valid from the time they are written.
AT = 4_000_000_000_000


@pytest.fixture
def graph(db):
    people = [db.upsert_node(["Person"], f"p{i}", props={"age": 20 + i}) for i in range(6)]
    for a, b in [(0, 1), (0, 2), (1, 2), (2, 3), (3, 4), (4, 5), (5, 0)]:
        db.upsert_edge(people[a], people[b], "FOLLOWS")
    return db


def match(where=None, label="Person"):
    stage = {"kind": "match", "nodes": [{"alias": "a", "label_filter": {"labels": [label]}}, {"alias": "b"}],
             "pieces": [{"kind": "edge", "from": "a", "to": "b", "labels": ["FOLLOWS"]}]}
    if where is not None:
        stage["where"] = where
    return stage


def item(expr, alias):
    return {"expr": expr, "as": alias}


def bind(alias):
    return {"binding": alias}


def prop(alias, key):
    return {"property": {"alias": alias, "key": key}}


# One required Match and a plain RETURN: runs as one graph-row query.
SIMPLE = {"stages": [match(), {"kind": "return", "items": [item(bind("a"), "a"), item(bind("b"), "b")]}],
          "at_epoch": AT}
# A WITH between them: runs stage by stage.
STAGED = {"stages": [match(), {"kind": "with", "items": [item(bind("a"), "a"), item(prop("b", "age"), "age")]},
                     {"kind": "return", "items": [item(bind("a"), "a"), item(bind("age"), "age")],
                      "order_by": [{"expr": bind("age")}]}],
          "at_epoch": AT}


def check_plan_shape(plan):
    assert list(plan) == PLAN_KEYS
    assert list(plan["caps"]) == [key for key, _ in DEFAULT_CAPS]
    assert list(plan["stats"]) == STATS_KEYS
    assert list(plan["order"]) == ["explicit", "items", "stable_logical_row_key"]
    assert list(plan["cursor"]) == ["supplied", "codec_implemented", "message"]
    assert list(plan["projection"]) == ["columns", "output_mode", "include_vectors", "compact_rows"]
    assert list(plan["summaries"]) == ["validation_only", "rows_planned", "warnings"]
    for index, stage in enumerate(plan["stages"]):
        assert list(stage) == STAGE_KEYS
        assert stage["index"] == index
        if stage["graph_row"] is not None:
            assert list(stage["graph_row"]) == GRAPH_ROW_PLAN_KEYS
    for op in plan["row_ops"]:
        assert list(op) == ["kind", "detail"]
    # One warning list, shown three times.
    assert plan["summaries"]["warnings"] == plan["warnings"] == plan["stats"]["warnings"]


@pytest.mark.parametrize("request_dict", [SIMPLE, STAGED], ids=["graph_row_road", "general_road"])
def test_plain_explain_shape_defaults_and_nothing_run(graph, request_dict):
    plan = graph.explain_graph_pipeline(request_dict)
    check_plan_shape(plan)
    assert list(plan["caps"].items()) == DEFAULT_CAPS
    assert "include_plan" not in plan["caps"] and "profile" not in plan["caps"]
    assert plan["effective_at_epoch"] == AT
    stats = plan["stats"]
    assert stats["elapsed_us"] is None
    assert stats["effective_at_epoch"] == AT
    assert stats["rows_entered_pipeline"] == 1
    assert all(stats[key] == 0 for key in COUNTERS if key != "rows_entered_pipeline"), stats
    assert plan["cursor"]["supplied"] is False
    assert plan["summaries"]["validation_only"] is False
    assert plan["order"]["stable_logical_row_key"] is True


def test_graph_row_road_is_two_stages_around_the_graph_row_plan(graph):
    plan = graph.explain_graph_pipeline({**SIMPLE, "limit": 50})
    assert plan["fingerprint"].startswith("pipeline:")
    assert plan["columns"] == ["a", "b"]
    match_stage, return_stage = plan["stages"]
    assert (match_stage["kind"], match_stage["detail"]) == ("Match", "graph-row-backed match stage")
    assert (return_stage["kind"], return_stage["detail"]) == ("Project(Return)", "terminal graph-row projection stage")
    assert match_stage["columns"] == return_stage["columns"] == ["a", "b"]
    assert return_stage["graph_row"] is None and return_stage["warnings"] == [] and return_stage["notes"] == []
    # The Match stage holds the very plan explain_graph_rows gives for the same graph-row request.
    rows_plan = graph.explain_graph_rows({"nodes": SIMPLE["stages"][0]["nodes"],
                                          "pieces": SIMPLE["stages"][0]["pieces"],
                                          "return": [item(bind("a"), "a"), item(bind("b"), "b")],
                                          "at_epoch": AT, "limit": 50})
    assert match_stage["graph_row"] == rows_plan
    assert plan["fingerprint"] == "pipeline:" + rows_plan["fingerprint"]
    assert plan["row_ops"] == rows_plan["row_ops"] and plan["notes"] == rows_plan["notes"]
    assert match_stage["notes"] == rows_plan["notes"]


def test_graph_row_road_warnings_show_in_every_place(graph):
    request = {**SIMPLE, "stages": [match(label="Nobody"), SIMPLE["stages"][1]]}
    plan = graph.explain_graph_pipeline(request)
    check_plan_shape(plan)
    assert "UnknownNodeLabel" in plan["warnings"]
    assert plan["stages"][0]["warnings"] == plan["warnings"]
    assert plan["stages"][1]["warnings"] == []


def test_general_road_stages(graph):
    plan = graph.explain_graph_pipeline(STAGED)
    assert len(plan["fingerprint"]) == 32 and int(plan["fingerprint"], 16) >= 0
    assert [s["kind"] for s in plan["stages"]] == ["Match", "Project(With)", "Project(Return)"]
    assert list(plan["stages"][0]["graph_row"]) == GRAPH_ROW_PLAN_KEYS
    assert plan["stages"][1]["graph_row"] is None and plan["stages"][2]["graph_row"] is None
    assert plan["stages"][1]["columns"] == ["a", "age"]
    assert plan["columns"] == ["a", "age"]
    assert plan["order"] == {"explicit": True, "items": 1, "stable_logical_row_key": True}
    assert plan["cursor"] == {"supplied": False, "codec_implemented": True,
                              "message": "logical graph pipeline cursor"}
    assert {"kind": "Sort", "detail": "Return ORDER BY 1 item(s)"} in plan["row_ops"]
    # No counter is known before a run.
    assert "rows=n/a" in plan["stages"][0]["detail"]


def test_union_stage_has_no_graph_row_and_counts_its_branches(graph):
    branch = {"stages": [match(), {"kind": "return", "items": [item(bind("a"), "n")]}]}
    other = {"stages": [match(), {"kind": "return", "items": [item(bind("b"), "n")]}]}
    plan = graph.explain_graph_pipeline({"stages": [{"kind": "union", "branches": [branch, other]}]})
    check_plan_shape(plan)
    assert [s["kind"] for s in plan["stages"]] == ["Union"]
    assert all(s["graph_row"] is None for s in plan["stages"])
    assert plan["stats"]["union_branches"] == 2
    assert plan["stats"]["rows_returned"] == 0


def test_profile_explain_runs_the_page_and_carries_numbers(graph):
    plain = graph.explain_graph_pipeline(STAGED)
    profiled = graph.explain_graph_pipeline({**STAGED, "options": {"profile": True}})
    check_plan_shape(profiled)
    assert [s["kind"] for s in profiled["stages"]] == [s["kind"] for s in plain["stages"]]
    assert isinstance(profiled["stats"]["elapsed_us"], int)
    assert profiled["stats"]["rows_returned"] == 7
    assert profiled["stats"]["intermediate_rows"] > 0
    assert profiled["summaries"]["rows_planned"] == profiled["stats"]["intermediate_rows"]
    assert "rows=7" in profiled["stages"][0]["detail"]
    assert "n/a" not in profiled["stages"][0]["detail"]
    # The page's rows are dropped: an explain returns the plan alone.
    assert "rows" not in profiled and "next_cursor" not in profiled


@pytest.mark.parametrize("request_dict", [SIMPLE, STAGED], ids=["graph_row_road", "general_road"])
def test_include_plan_pages_carry_their_plan(graph, request_dict):
    page = graph.query_graph_pipeline({**request_dict, "options": {"include_plan": True}})
    plan = page["plan"]
    assert plan is not None
    check_plan_shape(plan)
    assert plan["columns"] == page["columns"]
    assert plan["stats"] == page["stats"]
    assert plan["stats"]["rows_returned"] == len(page["rows"]) == 7
    assert graph.query_graph_pipeline(request_dict)["plan"] is None


@pytest.mark.parametrize("request_dict", [SIMPLE, STAGED], ids=["graph_row_road", "general_road"])
def test_explain_resolves_cursors_as_the_page_would(graph, request_dict):
    first = graph.query_graph_pipeline({**request_dict, "limit": 2})
    cursor = first["next_cursor"]
    assert cursor is not None
    resumed = graph.explain_graph_pipeline({**request_dict, "limit": 2, "cursor": cursor})
    assert resumed["cursor"]["supplied"] is True
    # A token of another request on the same road fails with its fingerprint check, not as a fresh explain.
    other_return = {"kind": request_dict["stages"][-1]["kind"], "items": [item(bind("a"), "a")]}
    other = {**request_dict, "stages": request_dict["stages"][:-1] + [other_return]}
    with pytest.raises(velvaroot.VelvaRootError, match="fingerprint mismatch"):
        graph.explain_graph_pipeline({**other, "limit": 2, "cursor": cursor})
    with pytest.raises(velvaroot.VelvaRootError, match=f"explicit at_epoch {AT + 1} does not match cursor epoch {AT}"):
        graph.explain_graph_pipeline({**request_dict, "at_epoch": AT + 1, "limit": 2, "cursor": cursor})


def test_a_cursor_of_the_other_road_is_refused(graph):
    simple_cursor = graph.query_graph_pipeline({**SIMPLE, "limit": 2})["next_cursor"]
    staged_cursor = graph.query_graph_pipeline({**STAGED, "limit": 2})["next_cursor"]
    with pytest.raises(velvaroot.VelvaRootError, match="graph pipeline cursor magic mismatch"):
        graph.explain_graph_pipeline({**STAGED, "cursor": simple_cursor})
    with pytest.raises(velvaroot.VelvaRootError, match="graph pipeline cursor magic mismatch"):
        graph.explain_graph_pipeline({**SIMPLE, "cursor": staged_cursor})


@pytest.mark.parametrize("request_dict", [SIMPLE, STAGED], ids=["graph_row_road", "general_road"])
def test_explain_fails_as_the_query_would(graph, request_dict):
    too_large = {**request_dict, "cursor": "vrr34p1_" + "A" * 200, "options": {"max_cursor_bytes": 16}}
    with pytest.raises(velvaroot.VelvaRootError) as queried:
        graph.query_graph_pipeline(too_large)
    with pytest.raises(velvaroot.VelvaRootError) as explained:
        graph.explain_graph_pipeline(too_large)
    assert str(explained.value) == str(queried.value)
    assert "max_cursor_bytes 16" in str(explained.value)
    with pytest.raises(velvaroot.VelvaRootError, match="graph pipeline page skip 7 exceeds max_skip 6"):
        graph.explain_graph_pipeline({**request_dict, "skip": 7, "options": {"max_skip": 6}})


def test_arguments_and_a_closed_database(graph):
    assert velvaroot.VelvaRoot.explain_graph_pipeline.__text_signature__ == "($self, request)"
    assert graph.explain_graph_pipeline(request=SIMPLE)["columns"] == ["a", "b"]

    class Wrapped:
        def to_dict(self):
            return STAGED

    assert graph.explain_graph_pipeline(Wrapped())["columns"] == ["a", "age"]
    with pytest.raises(TypeError, match=r"^graph pipeline request must be a dict or expose to_dict\(\)$"):
        graph.explain_graph_pipeline([])
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'request'"):
        graph.explain_graph_pipeline()
    graph.close()
    # A malformed request still fails as malformed; a good one meets the closed database.
    with pytest.raises(TypeError, match="graph pipeline request must be a dict"):
        graph.explain_graph_pipeline(5)
    for request_dict in (SIMPLE, STAGED):
        with pytest.raises(velvaroot.VelvaRootError, match="(?i)database is closed"):
            graph.explain_graph_pipeline(request_dict)
