"""The texts of a graph-row explain, byte for byte, as Python receives them: the logical steps of optional
groups and variable-length pieces, the physical plan's segments, sources and verifications, the need
groups, the logical row operations, the notes, and how a cursor or a page run changes them.
"""

import pytest

PERSON = {"labels": ["Person"]}
SOURCE_NOTE = (
    "source correctness: one ReadView is used for graph-row planning/execution/explain; active memtable wins, "
    "immutable memtables and segments are read newest-to-oldest, newer shadows older records, tombstones hide older "
    "records, prune policies apply at read time, temporal edge validity uses effective_at_epoch, and stale index "
    "candidates are finally verified")
EDGE_CHECKS = (
    "verifies label membership, temporal validity at effective_at_epoch, endpoint visibility, tombstones/shadows, "
    "prune policy, stale index candidates/hash collisions, semantic numeric equality/range equivalence, metadata "
    "predicates, and property predicates")


@pytest.fixture
def graph(db):
    ids = [db.upsert_node(["Person"], key, props={"age": age}) for key, age in (("a", 30), ("b", 40), ("c", 50))]
    db.upsert_edge(ids[0], ids[1], "KNOWS", props={"since": 2001})
    db.upsert_edge(ids[1], ids[2], "KNOWS", props={"since": 1999})
    db.upsert_edge(ids[1], ids[0], "KNOWS")
    return db


def request(**extra):
    # a -KNOWS-> b, OPTIONAL b -[*1..2]-> c, then a -[since >= 2000]- d in both directions.
    return {
        "nodes": [{"alias": "a", "label_filter": PERSON}, {"alias": "b", "label_filter": PERSON}, {"alias": "c"},
                  {"alias": "d"}],
        "pieces": [
            {"kind": "edge", "from": "a", "to": "b", "labels": ["KNOWS"]},
            {"kind": "optional", "pieces": [
                {"kind": "variable_length", "from": "b", "to": "c", "min_hops": 1, "max_hops": 2}]},
            {"kind": "edge", "from": "a", "to": "d", "direction": "both", "filter": {"property": "since", "gte": 2000}},
        ],
        "where": {"op": ">", "left": {"property": {"alias": "b", "key": "age"}}, "right": 1},
        "order_by": [{"expr": {"property": {"alias": "a", "key": "age"}}, "direction": "desc"}],
        "return": [{"expr": {"binding": "a"}, "alias": "a"}, {"expr": {"binding": "c"}, "alias": "c"}],
        "skip": 1,
        "limit": 5,
        **extra,
    }


def details(plan, kind):
    return [op["detail"] for op in plan["plan"] if op["kind"] == kind]


def test_logical_steps_and_row_operations(graph):
    plan = graph.explain_graph_rows(request())
    assert details(plan, "OptionalApply") == [
        "piece_index=1; pieces=1; introduced_slots=c:Node|__hidden_path_occurrence_1:HiddenOccurrence; "
        "dependency_slots=b:Node; left_slots=a:Node|b:Node|__hidden_edge_occurrence_0:HiddenOccurrence; "
        "left_outer=true; barrier=true; where_present=false; optional filters affect matching only; misses "
        "null-extend introduced aliases without overwriting outer aliases"]
    assert details(plan, "VariableLengthPath") == [
        "piece_index=0; path=variable_length_piece_0; from=b; to=c; min_hops=1; max_hops=2; direction=Outgoing; "
        "path_alias=false; edge_alias=false; relationship_simple=true; caps=max_frontier:65536 "
        "max_paths_per_start:4096 max_intermediate_bindings:65536; "
        "source_verification=latest_visible_edges_properties_temporal_prune_tombstone_shadow_and_endpoint_visibility"]
    assert [(op["kind"], op["detail"]) for op in plan["row_ops"]] == [
        ("OptionalApply", "groups=1; left-outer apply preserves each incoming row on misses, null-extends introduced "
                          "aliases, and never permits required-piece reordering across optional barriers"),
        ("VariableLengthPath", "pieces=1; bounded relationship-simple path expansion stores ID vectors only and "
                               "hydrates path elements after final page selection"),
        ("ResidualFilter", "evaluates normalized graph-row WHERE after required and optional expansion and before "
                           "final ordering/page selection"),
        ("Order", "explicit_order=true; order_items=1; stable logical row key is always the deterministic "
                  "tie-breaker"),
        ("CursorSeek", "cursor_supplied=false; seek compares final (order_atoms, logical_row_key), not physical "
                       "frontier state"),
        ("SkipLimit", "skip=1, logical_limit=None, rows_emitted_before_page=0, effective_page_limit=5, "
                      "requested_page_limit=5, max_page_limit=10000"),
        ("FinalProjection", "hydrates/projects only final page rows; output need groups=0"),
    ]


def test_physical_segments_sources_and_verifications(graph):
    plan = graph.explain_graph_rows(request())
    kinds = [op["kind"] for op in plan["plan"]]
    # The logical steps come first, then the physical plan, then the need groups and the final projection.
    assert kinds[:3] == ["OptionalApply", "VariableLengthPath", "GraphRowPhysicalPlan"]
    assert kinds[-5:] == ["ProjectionNeeds"] * 4 + ["FinalHydrationProjection"]
    assert details(plan, "GraphRowPhysicalPlan") == [
        "fanout-aware fixed required executor; nodes=4, fixed_edges=2, fixed_path_compositions=0, "
        "optional_apply_groups=1, variable_length_paths=0; initial_driver=NodeAnchor(alias=a, index=0); "
        "physical_edge_order=[\"hidden-edge\", \"hidden-edge\"]; final logical row order/cursor pipeline remains "
        "independent of physical order"]
    segments = details(plan, "GraphRowRequiredSegment")
    assert segments[0] == (
        "segment=0; barriers_before=none; initial_driver=NodeAnchor(alias=a, index=0); "
        "physical_edge_order=[\"hidden-edge\"]; segment-local fanout planning never reorders required fixed pieces "
        "across optional/VLP barriers")
    assert segments[1].startswith("segment=1; barriers_before=Optional@piece1; initial_driver=")
    assert details(plan, "RequiredSegmentBarrier") == [
        "segment=1; barriers_before=Optional@piece1; required fixed pieces on either side are planned independently "
        "and never reordered across this boundary"]
    # a is bound by the first segment, so the both-direction edge expands from it once, in direction Both.
    assert details(plan, "AdjacencyExpansion")[-1] == (
        "edge=hidden-edge; source=EndpointAdjacency; direction=Both; from_alias=a bound=true; to_alias=d bound=false; "
        "labels=unconstrained; uses SourceList adjacency over the current ReadView")
    assert details(plan, "EdgeVerification") == [
        "edge=hidden-edge; " + EDGE_CHECKS,
        "edge=hidden-edge; " + EDGE_CHECKS + "; filter_verification=edge_property_projection"]
    assert details(plan, "EndpointNodeVerification")[-1] == (
        "edge=hidden-edge; verifies endpoint node aliases a and d after binding using latest visible node metadata "
        "and selected verifier fields; key constraints are normalized to candidate IDs without public hydration")
    assert "NodeVerification" in kinds
    assert all(d.endswith("; verifies latest visible node metadata/properties, label filters, keys normalized to IDs, "
                          "tombstones/shadows, prune policy, and stale index candidates")
               for d in details(plan, "NodeVerification"))


def test_need_groups_and_final_projection(graph):
    plan = graph.explain_graph_rows(request())
    needs = {d.split(";")[0]: d for d in details(plan, "ProjectionNeeds")}
    assert list(needs) == ["need_class=verifier", "need_class=residual", "need_class=order", "need_class=output"]
    assert needs["need_class=residual"] == (
        "need_class=residual; node_aliases=[\"b\"]; edge_aliases=[]; path_aliases=[]; hidden_edges=[]; "
        "hidden_paths=[]; groups=1")
    assert needs["need_class=order"] == (
        "need_class=order; node_aliases=[\"a\"]; edge_aliases=[]; path_aliases=[]; hidden_edges=[]; hidden_paths=[]; "
        "groups=1")
    assert needs["need_class=output"] == (
        "need_class=output; node_aliases=[]; edge_aliases=[]; path_aliases=[]; hidden_edges=[]; hidden_paths=[]; "
        "groups=0")
    assert details(plan, "FinalHydrationProjection") == [
        "final page hydration/projection only; output_mode=Ids; include_vectors=false; compact_rows=false; "
        "columns=[\"a\", \"c\"]"]
    # Four node patterns and three top-level pieces; the group's own piece is not counted.
    assert plan["summaries"] == {"validation_only": False, "rows_planned": 7, "warnings": plan["warnings"]}


def logical_notes(plan):
    first = plan["notes"].index("GraphRowExplain is the root explain shape for graph rows; embedded node/edge "
                                "source summaries are advisory and not old graph-pattern explain roots")
    return plan["notes"][first + 1:]


def test_notes_of_a_standalone_explain(graph):
    plan = graph.explain_graph_rows(request())
    verifier = int(details(plan, "ProjectionNeeds")[0].rsplit("groups=", 1)[1])
    assert logical_notes(plan) == [
        f"normalized return items=2, binding slots=7, projection need groups: verifier={verifier} residual=1 order=1 "
        "output=0",
        "effective_at_epoch source: resolved once at operation start for page 1",
        SOURCE_NOTE,
        "planner statistics and candidate indexes are advisory only; latest visible SourceList verification remains "
        "the correctness boundary",
        "fanout-aware physical source choice is advisory only; final logical result order, explicit ORDER BY, cursor "
        "seek, and page boundaries are applied after fixed-row verification",
        "caps: max_frontier=65536, max_intermediate_bindings=65536, max_order_materialization=65536, "
        "max_page_limit=10000, max_cursor_bytes=16384, effective_page_limit=5",
        "cap pressure: standalone explain reports configured caps and planned operations without materializing rows",
    ]
    assert plan["cursor"]["message"] == ("no cursor supplied; first page uses final logical row ordering and emitted "
                                         "cursors store order atoms plus logical row key")
    explicit = graph.explain_graph_rows(request(at_epoch=4_000_000_000_000))
    assert logical_notes(explicit)[1] == "effective_at_epoch source: explicit request at_epoch"


def test_a_cursor_changes_the_seek_the_skip_and_the_notes(graph):
    first = graph.query_graph_rows(request(limit=1))
    assert first["next_cursor"] and len(first["rows"]) == 1
    at = first["stats"]["effective_at_epoch"]
    plan = graph.explain_graph_rows(request(limit=1, cursor=first["next_cursor"]))
    assert plan["effective_at_epoch"] == at
    assert plan["cursor"] == {
        "supplied": True, "codec_implemented": True,
        "message": f"final-row cursor supplied; page_sequence=1, original_skip=1, rows_emitted_after_skip=1, "
                   f"effective_at_epoch={at} came from cursor and fingerprints were validated"}
    ops = {op["kind"]: op["detail"] for op in plan["row_ops"]}
    assert ops["CursorSeek"].startswith("cursor_supplied=true; ")
    assert ops["SkipLimit"] == ("skip=0, logical_limit=None, rows_emitted_before_page=1, effective_page_limit=1, "
                                "requested_page_limit=1, max_page_limit=10000")
    assert logical_notes(plan)[1] == "effective_at_epoch source: cursor payload"


def test_a_page_with_its_plan_reports_its_run(graph):
    page = graph.query_graph_rows(request(limit=1, options={"include_plan": True}))
    plan, stats = page["plan"], page["stats"]
    assert plan is not None and list(plan) == [
        "columns", "effective_at_epoch", "fingerprint", "plan", "row_ops", "order", "cursor", "projection", "caps",
        "summaries", "warnings", "notes"]
    assert plan["effective_at_epoch"] == stats["effective_at_epoch"]
    assert plan["fingerprint"] == graph.explain_graph_rows(
        request(limit=1, at_epoch=stats["effective_at_epoch"]))["fingerprint"]
    assert logical_notes(plan)[-1] == (
        f"cap pressure: frontier_peak={stats['frontier_peak']}, "
        f"intermediate_bindings_peak={stats['intermediate_bindings_peak']}, "
        f"paths_enumerated={stats['paths_enumerated']}, rows_after_filter={stats['rows_after_filter']}, "
        f"rows_seen_for_page={stats['rows_seen_for_page']}, rows_returned={stats['rows_returned']}, "
        f"next_cursor={'true' if page['next_cursor'] else 'false'}")
    assert stats["rows_returned"] == 1 and stats["rows_after_filter"] >= 2
    # The run's own notes follow the physical plan: the optional group's and the variable-length piece's.
    runtime = [op["kind"] for op in plan["plan"] if op["kind"].endswith("Runtime")]
    assert "OptionalApplyRuntime" in runtime and "VariableLengthPathRuntime" in runtime
    assert graph.query_graph_rows(request(limit=1))["plan"] is None


def test_anchor_alternatives_without_decision_or_cost(graph):
    plan = graph.explain_graph_rows({
        "nodes": [{"alias": "a", "label_filter": PERSON}, {"alias": "b"}],
        "pieces": [{"kind": "edge", "from": "a", "to": "b", "direction": "both"}],
    })
    alternatives = details(plan, "GraphRowPlanAlternative")
    assert ("rejected; kind=RejectedNodeAnchor; segment=0; alias=b; reason=no legal initial candidate source; "
            "decision=not_costed; cost=unavailable") in alternatives
    assert [a.split(";")[0] for a in alternatives].count("chosen") == 1
    assert details(plan, "AdjacencyExpansion") == [
        "edge=hidden-edge; source=EndpointAdjacency; direction=Both; from_alias=a bound=true; to_alias=b bound=false; "
        "labels=unconstrained; uses SourceList adjacency over the current ReadView"]
