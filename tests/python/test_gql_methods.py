"""execute_gql and explain_gql end to end: the result and plan dicts, parameters, paging with cursors,
plans and profiles, the property-index and graph-type statements, and every kind of refusal with the
exception class and text a caller sees."""

import threading

import pytest

from velvaroot import VelvaRoot, VelvaRootError

PEOPLE = [("alice", 30), ("bob", 25), ("carol", 40), ("dave", 30), ("eve", 20)]

DEFAULT_CAPS = {
    "allow_full_scan": False,
    "max_rows": 10000,
    "max_cursor_bytes": 16384,
    "max_mutation_rows": 10000,
    "max_mutation_ops": 50000,
    "max_pipeline_rows": 65536,
    "max_groups": 65536,
    "max_collect_items": 65536,
    "max_union_branches": 16,
    "max_subquery_invocations": 4096,
    "max_subquery_depth": 2,
    "max_shortest_path_pairs": 4096,
    "max_query_bytes": 1048576,
    "max_param_bytes": 1048576,
    "max_ast_depth": 256,
    "max_literal_items": 10000,
    "max_intermediate_bindings": 65536,
    "max_frontier": 65536,
    "max_path_hops": 16,
    "max_paths_per_start": 4096,
    "max_order_materialization": 65536,
    "max_skip": 100000,
}

DEFAULT_READ_CAPS = {
    "allow_full_scan": False,
    "max_rows": 10000,
    "max_intermediate_bindings": 65536,
    "max_skip": 100000,
    "max_query_bytes": 1048576,
    "max_param_bytes": 1048576,
    "max_ast_depth": 256,
    "max_literal_items": 10000,
}

RESULT_KEYS = ["kind", "columns", "rows", "next_cursor", "stats", "mutation_stats", "schema_stats",
               "index_stats", "plan"]
STATS_KEYS = ["rows_returned", "rows_matched", "rows_after_filter", "intermediate_bindings", "db_hits",
              "elapsed_us", "warnings"]
PLAN_KEYS = ["kind", "columns", "read", "mutation", "schema", "index", "caps", "warnings", "notes"]
READ_PLAN_KEYS = ["columns", "target", "native_plan", "pushed_down", "residual", "projection", "row_ops", "caps",
                  "warnings"]

INDEX_NOTE = ("Index explain is side-effect-free and does not create labels, write manifests, enqueue builds, "
              "drop declarations, inspect sidecars, or scan graph records")
SCHEMA_NOTES = [
    "Schema explain is side-effect-free and does not publish schemas, create labels, write manifests, drop "
    "schemas, or scan graph data",
]
WRITE_QUEUE_NOTE = "Schema execution routes catalog publication/drop through the core serialized write queue"
READ_APIS_NOTE = "Schema execution uses side-effect-free CHECK or catalog SHOW APIs without the core write queue"

MUTATION = "MATCH (a:Person) SET a.seen = true"
P_QUERY = "MATCH (a:Person) WHERE a.age = $p RETURN a"


@pytest.fixture
def people(db):
    ids = {name: db.upsert_node(["Person"], name, props={"name": name, "age": age}) for name, age in PEOPLE}
    for a, b in [("alice", "bob"), ("alice", "carol"), ("bob", "carol")]:
        db.upsert_edge(ids[a], ids[b], "KNOWS")
    return ids


def call(db, method, query, *args, **kwargs):
    return getattr(db, method)(query, *args, **kwargs)


# ---- Reads ----


def test_read_result_has_its_keys_in_order_and_rows_by_column(db, people):
    result = db.execute_gql(
        "MATCH (a:Person) WHERE a.age >= $min RETURN a.name AS name, a.age AS age ORDER BY name", {"min": 30})
    assert list(result) == RESULT_KEYS
    assert result["kind"] == "query"
    assert result["columns"] == ["name", "age"]
    assert result["rows"] == [{"name": "alice", "age": 30}, {"name": "carol", "age": 40},
                              {"name": "dave", "age": 30}]
    assert result["next_cursor"] is None
    assert list(result["stats"]) == STATS_KEYS
    assert result["stats"]["rows_returned"] == 3
    assert result["stats"]["elapsed_us"] is None
    assert result["stats"]["warnings"] == []
    assert [result[k] for k in ("mutation_stats", "schema_stats", "index_stats", "plan")] == [None] * 4

    compact = db.execute_gql(
        "MATCH (a:Person) WHERE a.age >= $min RETURN a.name AS name, a.age AS age ORDER BY name",
        params={"min": 30}, compact_rows=True)
    assert compact["rows"] == [["alice", 30], ["carol", 40], ["dave", 30]]


@pytest.mark.parametrize(
    "params, names",
    [
        ({"min": 30}, ["alice", "carol", "dave"]),
        ({"min": -1}, ["alice", "bob", "carol", "dave", "eve"]),  # a negative int parameter
        ({"min": 30.5}, ["carol"]),
        # Only referenced names are read: the unsupported value under another key is never looked at.
        ({"min": 40, "unused": object()}, ["carol"]),
    ],
)
def test_parameters_reach_the_statement_as_their_kinds(db, people, params, names):
    result = db.execute_gql("MATCH (a:Person) WHERE a.age >= $min RETURN a.name AS name ORDER BY name", params)
    assert [row["name"] for row in result["rows"]] == names


@pytest.mark.parametrize(
    "value, back",
    [
        (None, None),
        (True, True),
        (0, 0),
        (-5, -5),
        (2**63, 2**63),
        (1.5, 1.5),
        ("é", "é"),
        (b"\x00\xff", b"\x00\xff"),
        ([1, "a", None], [1, "a", None]),
        ((1, 2), [1, 2]),
        ({"b": 1, "a": [True]}, {"a": [True], "b": 1}),
    ],
)
def test_a_parameter_comes_back_as_the_value_given(db, people, value, back):
    [row] = db.execute_gql("MATCH (a:Person) WHERE a.name = 'bob' RETURN $p AS p", {"p": value})["rows"]
    assert row["p"] == back
    assert type(row["p"]) is type(back)


def test_values_come_back_as_python_values_and_element_dicts(db, people):
    result = db.execute_gql(
        "MATCH (a:Person)-[r:KNOWS]->(b:Person) WHERE a.name = $who RETURN a, r, b.name AS friend, "
        "[1, 'x', null] AS list ORDER BY friend", {"who": "alice"})
    assert [row["friend"] for row in result["rows"]] == ["bob", "carol"]
    first = result["rows"][0]
    assert first["list"] == [1, "x", None]
    assert first["a"]["id"] == people["alice"]
    assert first["a"]["key"] == "alice"
    assert first["a"]["props"] == {"name": "alice", "age": 30}
    assert first["r"]["from_id"] == people["alice"] and first["r"]["to_id"] == people["bob"]
    assert first["r"]["label"] == "KNOWS"


def test_aggregates_run_as_a_pipeline(db, people):
    result = db.execute_gql("MATCH (a:Person) RETURN a.age AS age, count(a) AS n ORDER BY age")
    assert result["rows"] == [{"age": 20, "n": 1}, {"age": 25, "n": 1}, {"age": 30, "n": 2}, {"age": 40, "n": 1}]


def test_reads_see_writes_made_since(db, people):
    query = "MATCH (a:Person) RETURN count(a) AS n"
    assert db.execute_gql(query)["rows"] == [{"n": 5}]
    db.upsert_node(["Person"], "frank", props={"name": "frank", "age": 50})
    db.delete_node(people["eve"])
    assert db.execute_gql(query)["rows"] == [{"n": 5}]
    assert db.execute_gql("MATCH (a:Person) WHERE a.age > 45 RETURN a.name AS name")["rows"] == [{"name": "frank"}]


# ---- Paging ----


@pytest.mark.parametrize(
    "query, warning",
    [
        ("MATCH (a:Person) RETURN a.name AS name", "GQL result rows capped at max_rows=2"),
        ("MATCH (a:Person) RETURN a.name AS name ORDER BY name",
         "GQL ORDER BY evaluated over capped rows at max_rows=2; ordered results may be incomplete"),
    ],
)
def test_pages_follow_their_cursors_to_every_row_once(db, people, query, warning):
    names, cursor, pages = [], None, 0
    while True:
        page = db.execute_gql(query, max_rows=2, cursor=cursor)
        pages += 1
        assert pages <= 5, "paging does not end"
        assert len(page["rows"]) <= 2
        names += [row["name"] for row in page["rows"]]
        cursor = page["next_cursor"]
        if cursor is None:
            break
        assert warning in page["stats"]["warnings"]
        # A read explains with the cursor it is given.
        lines = db.explain_gql(query, max_rows=2, cursor=cursor)["read"]["projection"]
        assert any(line.startswith("graph row cursor: supplied=true") for line in lines)
    assert sorted(names) == sorted(name for name, _ in PEOPLE)
    if "ORDER BY" in query:
        assert names == sorted(names)


def test_a_cursor_from_elsewhere_is_refused(db, people):
    with pytest.raises(VelvaRootError, match=r"^invalid cursor: "):
        db.execute_gql("MATCH (a:Person) RETURN a.name AS name", cursor="not a cursor")


@pytest.mark.parametrize("first, second", [
    # The bodies of EXISTS and CALL differ only in the name of the column they return.
    ("MATCH (a:Person) WHERE EXISTS { MATCH (a)-[:KNOWS]->(b:Person) RETURN b.name AS x } RETURN a.name AS name",
     "MATCH (a:Person) WHERE EXISTS { MATCH (a)-[:KNOWS]->(b:Person) RETURN b.name AS y } RETURN a.name AS name"),
    ("MATCH (a:Person) CALL { WITH a MATCH (a)-[:KNOWS]->(b:Person) RETURN b.name AS x } RETURN a.name AS name",
     "MATCH (a:Person) CALL { WITH a MATCH (a)-[:KNOWS]->(b:Person) RETURN b.name AS y } RETURN a.name AS name"),
    ("MATCH (a:Person) WITH a.name AS name RETURN name",
     "MATCH (a:Person) WITH a.name AS other RETURN other AS name"),
])
def test_a_cursor_resumes_only_the_pipeline_that_wrote_it(db, people, first, second):
    page = db.execute_gql(first, max_rows=1)
    assert page["next_cursor"] is not None
    assert db.execute_gql(first, max_rows=1, cursor=page["next_cursor"])["rows"]
    with pytest.raises(VelvaRootError, match=r"^invalid cursor: .*fingerprint mismatch"):
        db.execute_gql(second, max_rows=1, cursor=page["next_cursor"])


def test_an_id_that_cannot_exist_is_known_without_reading(db, people):
    for query in ["MATCH (n) WHERE id(n) = -1 RETURN n",
                  "MATCH (n:Person) WHERE id(n) = -9223372036854775808 RETURN n"]:
        # No full scan is allowed: the constant alone settles the answer.
        assert db.execute_gql(query)["rows"] == []
        text = "\n".join(db.explain_gql(query)["read"]["projection"])
        assert "source=EmptyResult" in text and "Scan" not in text, text


def test_numpy_booleans_are_flags(db, people):
    numpy = pytest.importorskip("numpy")
    result = db.execute_gql("MATCH (a:Person) RETURN a.name AS name", include_plan=numpy.True_,
                            compact_rows=numpy.False_)
    assert result["plan"] is not None
    assert isinstance(result["rows"][0], dict)


def test_max_rows_is_kept_as_given_and_none_means_the_default(db, people):
    query = "MATCH (a:Person) RETURN a.name AS name"
    assert len(db.execute_gql(query, max_rows=None)["rows"]) == 5
    assert len(db.execute_gql(query, max_rows=True)["rows"]) == 1
    assert db.explain_gql(query, max_rows=0)["caps"]["max_rows"] == 0


# ---- Plans and profiles ----


@pytest.mark.parametrize(
    "include_plan, profile",
    [(False, False), (True, False), (False, True), (True, True)],
)
def test_plan_and_elapsed_time_only_when_asked(db, people, include_plan, profile):
    result = db.execute_gql("MATCH (a:Person) RETURN a.name AS name", include_plan=include_plan, profile=profile)
    assert (result["plan"] is not None) == include_plan
    assert isinstance(result["stats"]["elapsed_us"], int) == profile
    if not profile:
        assert result["stats"]["elapsed_us"] is None


@pytest.mark.parametrize(
    "query, target, profile",
    [
        ("MATCH (a:Person) WHERE a.age >= $min RETURN a.name AS name ORDER BY name SKIP 1 LIMIT 2",
         "graph_row_query", False),
        # A pipeline's plan from a run carries the run's counts; a profiled explain runs the page too.
        ("MATCH (a:Person) WHERE a.age >= $min RETURN a.age AS age, count(a) AS n ORDER BY age",
         "graph_pipeline_query", True),
    ],
)
def test_explain_shows_the_plan_execute_would_carry(db, people, query, target, profile):
    plan = db.explain_gql(query, {"min": 25}, max_rows=7, profile=profile)
    assert plan == db.execute_gql(query, {"min": 25}, max_rows=7, include_plan=True)["plan"]
    assert list(plan) == PLAN_KEYS
    assert plan["kind"] == "query"
    assert [plan["mutation"], plan["schema"], plan["index"]] == [None, None, None]
    assert plan["caps"] == dict(DEFAULT_CAPS, max_rows=7)
    assert list(plan["caps"]) == list(DEFAULT_CAPS)
    read = plan["read"]
    assert list(read) == READ_PLAN_KEYS
    assert read["target"] == target
    assert read["columns"] == plan["columns"]
    assert read["native_plan"] is None
    assert read["caps"] == dict(DEFAULT_READ_CAPS, max_rows=7)
    assert list(read["caps"]) == list(DEFAULT_READ_CAPS)
    assert read["row_ops"][-1] == "projection" and "sort" in read["row_ops"]
    assert read["projection"]


def test_an_unprofiled_pipeline_explain_runs_no_stage(db, people):
    plan = db.explain_gql("MATCH (a:Person) RETURN a.age AS age, count(a) AS n")
    stage = plan["read"]["projection"][0]
    assert stage.startswith("graph pipeline stage 0: Match: ") and "rows=n/a" in stage
    profiled = db.explain_gql("MATCH (a:Person) RETURN a.age AS age, count(a) AS n", profile=True)
    assert "rows=5" in profiled["read"]["projection"][0]


def test_explain_of_a_read_with_limit_zero_is_its_text_alone(db, people):
    plan = db.explain_gql("MATCH (a:Person) RETURN a.name AS name ORDER BY a.age DESC LIMIT 0")
    assert plan == {
        "kind": "query",
        "columns": ["name"],
        "read": {
            "columns": ["name"],
            "target": "graph_row_query",
            "native_plan": None,
            "pushed_down": [],
            "residual": [],
            "projection": ["output column: name", "order key 1: a.age Desc"],
            "row_ops": ["sort", "limit", "projection"],
            "caps": DEFAULT_READ_CAPS,
            "warnings": [],
        },
        "mutation": None,
        "schema": None,
        "index": None,
        "caps": DEFAULT_CAPS,
        "warnings": [],
        "notes": [],
    }


def test_explain_caps_carry_every_option_given(db, people):
    given = {"allow_full_scan": True, "max_rows": 1, "max_cursor_bytes": 2, "max_mutation_rows": 3,
             "max_mutation_ops": 4, "max_pipeline_rows": 5, "max_groups": 6, "max_collect_items": 7,
             "max_union_branches": 8, "max_subquery_invocations": 9, "max_subquery_depth": 10,
             "max_shortest_path_pairs": 11, "max_query_bytes": 1000, "max_param_bytes": 13, "max_ast_depth": 14,
             "max_literal_items": 15, "max_intermediate_bindings": 16, "max_frontier": 17, "max_path_hops": 255,
             "max_paths_per_start": 19, "max_order_materialization": 20, "max_skip": 2**64 - 1}
    plan = db.explain_gql("SHOW PROPERTY INDEXES", **given)
    assert plan["caps"] == given
    assert list(plan["caps"]) == list(DEFAULT_CAPS)


# ---- Property-index statements ----


def test_index_statements_run_end_to_end(db, people):
    created = db.execute_gql("CREATE PROPERTY INDEX FOR (n:Person) ON (n.age) KIND RANGE")
    assert created["kind"] == "index"
    assert created["index_stats"]["operation"] == "create_property_index"
    assert created["index_stats"]["indexes_ensured"] == 1
    assert [created[k] for k in ("mutation_stats", "schema_stats", "plan")] == [None] * 3
    assert [info.label for info in db.list_node_property_indexes()] == ["Person"]

    shown = db.execute_gql("SHOW PROPERTY INDEXES", mode="read_only")
    assert len(shown["rows"]) == 1
    assert shown["rows"][0]["label"] == "Person"
    assert shown["rows"][0]["fields"] == [{"key": "age", "source": "property"}]
    assert shown["index_stats"]["indexes_returned"] == 1

    # The index serves reads at once or after its build; either way the answer is the same.
    assert db.execute_gql("MATCH (a:Person) WHERE a.age >= 30 RETURN count(a) AS n")["rows"] == [{"n": 3}]

    dropped = db.execute_gql("DROP PROPERTY INDEX FOR (n:Person) ON (n.age) KIND RANGE")
    assert dropped["index_stats"]["indexes_dropped"] == 1
    assert list(db.list_node_property_indexes()) == []


@pytest.mark.parametrize(
    "statement, operation, columns, target, flags",
    [
        ("CREATE PROPERTY INDEX FOR (n:Person) ON (n.age, id(n)) KIND RANGE", "create_property_index",
         ["operation", "target_kind", "label", "fields", "kind", "action", "state", "index_id", "last_error",
          "compound", "field_count"],
         {"target_kind": "node", "label": "Person",
          "fields": [{"source": "property", "key": "age", "field": None},
                     {"source": "metadata", "key": None, "field": "id"}],
          "kind": "range", "action": "ensure", "compound": True},
         (True, True, True, True, False, False)),
        ("DROP PROPERTY INDEX FOR ()-[r:KNOWS]-() ON (r.since) KIND EQUALITY", "drop_property_index",
         ["operation", "target_kind", "label", "fields", "kind", "action", "compound", "field_count"],
         {"target_kind": "edge", "label": "KNOWS", "fields": [{"source": "property", "key": "since", "field": None}],
          "kind": "equality", "action": "drop", "compound": False},
         (True, True, False, False, True, False)),
        ("SHOW PROPERTY INDEXES", "show_property_indexes",
         ["index_id", "target_kind", "label", "fields", "kind", "state", "last_error", "compound", "field_count"],
         {"target_kind": "property_index_catalog", "label": None, "fields": [], "kind": None, "action": "show",
          "compound": False},
         (False, False, False, False, False, True)),
    ],
)
def test_index_explain_dicts(db, statement, operation, columns, target, flags):
    plan = db.explain_gql(statement)
    flag_keys = ["uses_core_write_queue", "publishes_manifest", "creates_labels", "schedules_background_build",
                 "drops_index_data_async", "side_effect_free"]
    assert plan == {
        "kind": "index",
        "columns": columns,
        "read": None,
        "mutation": None,
        "schema": None,
        "index": dict({"operation": operation, "targets": [target]}, **dict(zip(flag_keys, flags))),
        "caps": DEFAULT_CAPS,
        "warnings": [],
        "notes": [INDEX_NOTE],
    }
    assert list(plan["index"]) == ["operation", "targets"] + flag_keys
    assert list(plan["index"]["targets"][0]) == ["target_kind", "label", "fields", "kind", "action", "compound"]
    # Explaining changed nothing.
    assert list(db.list_node_property_indexes()) == [] and list(db.list_edge_property_indexes()) == []


# ---- Graph-type statements ----


def test_graph_type_statements_run_end_to_end(db, people):
    schema = "{NODE Person = {properties: {age: {types: ['int']}}}}"
    checked = db.execute_gql("CHECK CURRENT GRAPH TYPE ADD {NODE Person = {properties: {age: {types: ['string']}}}}",
                             mode="read_only")
    assert checked["kind"] == "schema"
    assert checked["schema_stats"]["operation"] == "check_graph_type_add"
    assert checked["schema_stats"]["violation_count"] == 5
    assert db.get_node_schema("Person") is None

    added = db.execute_gql("ALTER CURRENT GRAPH TYPE ADD " + schema)
    stats = added["schema_stats"]
    assert list(stats)[0] == "operation" and stats["operation"] == "alter_graph_type_add"
    assert stats["targets_published"] == 1
    assert stats["violation_count"] == 0
    assert [added[k] for k in ("mutation_stats", "index_stats")] == [None, None]
    assert db.get_node_schema("Person") is not None

    shown = db.execute_gql("SHOW NODE SCHEMA Person", include_plan=True)
    assert len(shown["rows"]) == 1
    assert shown["plan"]["kind"] == "schema"
    assert shown["plan"]["schema"]["operation"] == "show_node_schema"

    db.execute_gql("DROP CURRENT GRAPH TYPE")
    assert db.get_node_schema("Person") is None


@pytest.mark.parametrize(
    "statement, schema, notes",
    [
        ("ALTER CURRENT GRAPH TYPE ADD {NODE Person = {}, EDGE KNOWS = {}} OPTIONS {scan_limit: 5}",
         {"operation": "alter_graph_type_add",
          "targets": [{"target_kind": "node", "label": "Person", "action": "publish"},
                      {"target_kind": "edge", "label": "KNOWS", "action": "publish"}],
          "replaces_entire_catalog": False, "publishes_manifest": True, "validates_existing_data": True,
          "uses_core_write_queue": True, "side_effect_free": False,
          "options": {"max_violations": 1, "chunk_size": 4096, "scan_limit": 5}},
         SCHEMA_NOTES + [WRITE_QUEUE_NOTE]),
        ("SHOW CURRENT GRAPH TYPE",
         {"operation": "show_current_graph_type",
          "targets": [{"target_kind": "graph", "label": None, "action": "show"}],
          "replaces_entire_catalog": False, "publishes_manifest": False, "validates_existing_data": False,
          "uses_core_write_queue": False, "side_effect_free": True,
          "options": {"max_violations": None, "chunk_size": None, "scan_limit": None}},
         SCHEMA_NOTES + [READ_APIS_NOTE]),
    ],
)
def test_graph_type_explain_dicts(db, statement, schema, notes):
    plan = db.explain_gql(statement)
    assert plan["kind"] == "schema"
    assert [plan["read"], plan["mutation"], plan["index"]] == [None, None, None]
    assert plan["schema"] == schema
    assert list(plan["schema"]) == list(schema)
    assert list(plan["schema"]["options"]) == ["max_violations", "chunk_size", "scan_limit"]
    assert plan["notes"] == notes
    assert plan["warnings"] == []
    assert plan["caps"] == DEFAULT_CAPS
    assert db.get_node_schema("Person") is None  # explaining published nothing


def test_graph_type_parameters_are_bound(db, people):
    result = db.execute_gql("ALTER CURRENT GRAPH TYPE ADD {NODE Person = $s}",
                            {"s": {"properties": {"age": {"types": ["int"]}}}})
    assert result["schema_stats"]["targets_published"] == 1
    assert db.get_node_schema("Person") is not None


# ---- Refusals by mode and cursor ----


@pytest.mark.parametrize("method", ["execute_gql", "explain_gql"])
@pytest.mark.parametrize(
    "statement, kwargs, error",
    [
        ("ALTER CURRENT GRAPH TYPE ADD {NODE Person = {}}", {"mode": "read_only"},
         "invalid operation: GQL schema publication is not allowed in ReadOnly mode"),
        ("DROP CURRENT GRAPH TYPE", {"mode": "read_only"},
         "invalid operation: GQL schema publication is not allowed in ReadOnly mode"),
        ("CHECK CURRENT GRAPH TYPE ADD {NODE Person = {}}", {"mode": "read_only"}, None),
        ("SHOW CURRENT GRAPH TYPE", {"cursor": "x"}, "invalid cursor: GQL schema statements do not accept cursors"),
        ("CREATE PROPERTY INDEX FOR (n:Person) ON (n.age) KIND RANGE", {"mode": "read_only"},
         "invalid operation: GQL index management is not allowed in ReadOnly mode"),
        ("SHOW PROPERTY INDEXES", {"mode": "read_only"}, None),
        ("SHOW PROPERTY INDEXES", {"cursor": "x", "mode": "read_only"},
         "invalid cursor: GQL index statements do not accept cursors"),
        (MUTATION, {"mode": "read_only"},
         "GQL semantic error ReadOnlyViolation at line 1, column 1: "
         "GQL mutation statements are not allowed when mode is ReadOnly"),
        # The cursor rule comes first.
        (MUTATION, {"mode": "read_only", "cursor": "x"}, "invalid cursor: GQL mutation statements do not accept cursors"),
        ("MATCH (a:Person) RETURN a.name AS name", {"mode": "read_only"}, None),
    ],
)
def test_read_only_and_cursor_rules(db, people, method, statement, kwargs, error):
    if error is None:
        call(db, method, statement, **kwargs)
        return
    with pytest.raises(VelvaRootError) as raised:
        call(db, method, statement, **kwargs)
    assert str(raised.value) == error
    assert db.get_node_schema("Person") is None
    assert list(db.list_node_property_indexes()) == []


# ---- Errors ----


@pytest.mark.parametrize("method", ["execute_gql", "explain_gql"])
@pytest.mark.parametrize(
    "query, params, kwargs, error, message",
    [
        # Engine errors: their text, with the place in the statement.
        ("MATCH (a:Person RETURN a", None, {}, VelvaRootError, r"^GQL parse error at line 1, column 17: "),
        ("MATCH (a:Person)\nRETURN b", None, {}, VelvaRootError,
         r"^GQL semantic error UnknownVariable at line 2, column 8: "),
        ("MATCH (a:Person) WHERE a.age = $p RETURN a", None, {}, VelvaRootError,
         r"^GQL parameter error for \$p at line 1, column 32 .*missing parameter '\$p'"),
        ("MATCH (a) RETURN a", None, {}, VelvaRootError, r"^GQL semantic error FullScanNotAllowed at line 1, "),
        ("MATCH (a:Person) RETURN a", None, {"max_query_bytes": 8}, VelvaRootError,
         r"^GQL parse error at line 1, column 9: query exceeds max_query_bytes of 8 bytes$"),
        ("MATCH (a:Person) RETURN a SKIP 100001", None, {}, VelvaRootError,
         r"SKIP/OFFSET value 100001 exceeds max_skip=100000$"),
        # Parameter conversion: standard exceptions, before the engine.
        (P_QUERY, {"p": float("nan")}, {}, ValueError, r"^GQL numeric params must be finite$"),
        (P_QUERY, {"p": bytearray(b"x")}, {}, TypeError, r"^Unsupported GQL param value type: bytearray$"),
        (P_QUERY, {"p": "abcd"}, {"max_param_bytes": 3}, ValueError,
         r"^GQL parameter '\$p' string is 4 bytes, exceeding max_param_bytes of 3$"),
        # Arguments.
        (5, None, {}, TypeError, r"^argument 'query': 'int' object cannot be converted to 'str'$"),
        ("RETURN 1 AS one", [1], {}, TypeError, r"^argument 'params': 'list' object cannot be converted to 'dict'$"),
        ("RETURN 1 AS one", None, {"mode": None}, TypeError, r"^argument 'mode': "),
        ("RETURN 1 AS one", None, {"mode": "READ_ONLY"}, VelvaRootError,
         r"^GQL mode must be 'auto' or 'read_only', got 'READ_ONLY'$"),
        ("RETURN 1 AS one", None, {"mode": " auto"}, VelvaRootError,
         r"^GQL mode must be 'auto' or 'read_only', got ' auto'$"),
        ("RETURN 1 AS one", None, {"max_rows": -1}, OverflowError, r"^can't convert negative int to unsigned$"),
        ("RETURN 1 AS one", None, {"max_rows": 1.5}, TypeError, r"^argument 'max_rows': "),
        ("RETURN 1 AS one", None, {"max_path_hops": 256}, OverflowError,
         r"^out of range integral type conversion attempted$"),
        ("RETURN 1 AS one", None, {"max_path_hops": -1}, OverflowError, r"^can't convert negative int to unsigned$"),
        ("RETURN 1 AS one", None, {"max_skip": 2**64}, OverflowError, r"^int too big to convert$"),
        ("RETURN 1 AS one", None, {"allow_full_scan": 1}, TypeError, r"^argument 'allow_full_scan': "),
        ("RETURN 1 AS one", None, {"include_plan": None}, TypeError, r"^argument 'include_plan': "),
        ("RETURN 1 AS one", None, {"cursor": 5}, TypeError, r"^argument 'cursor': "),
        ("RETURN 1 AS one", None, {"max_rowz": 5}, TypeError, r"max_rowz"),
    ],
)
def test_errors_raise_their_class_and_text(db, people, method, query, params, kwargs, error, message):
    with pytest.raises(error, match=message) as raised:
        call(db, method, query, params, **kwargs)
    assert type(raised.value) is error


@pytest.mark.parametrize("method", ["execute_gql", "explain_gql"])
def test_the_first_failing_argument_in_signature_order_wins(db, method):
    with pytest.raises(TypeError, match=r"^argument 'max_rows': "):
        call(db, method, "RETURN 1 AS one", None, mode="bad", max_rows="x", include_plan=None)
    with pytest.raises(VelvaRootError, match=r"^GQL mode must be"):
        call(db, method, "RETURN (", None, mode="bad")


@pytest.mark.parametrize("method", ["execute_gql", "explain_gql"])
def test_a_closed_database_is_reported_after_the_call_itself_passes(db_path, method):
    db = VelvaRoot.open(db_path)
    db.close()
    with pytest.raises(VelvaRootError, match=r"^Database is closed$"):
        call(db, method, "MATCH (a:Person) RETURN a")
    with pytest.raises(VelvaRootError, match=r"^GQL parse error"):
        call(db, method, "MATCH (a:Person RETURN a")
    with pytest.raises(ValueError, match=r"^GQL numeric params must be finite$"):
        call(db, method, P_QUERY, {"p": float("inf")})
    with pytest.raises(VelvaRootError, match=r"^GQL mode must be"):
        call(db, method, "RETURN 1 AS one", mode="readonly")


def test_signatures():
    tail = ("query, params=None, *, mode=\"auto\", allow_full_scan=False, max_rows=None, cursor=None, "
            "max_cursor_bytes=None, max_mutation_rows=None, max_mutation_ops=None, max_pipeline_rows=None, "
            "max_groups=None, max_collect_items=None, max_union_branches=None, max_subquery_invocations=None, "
            "max_subquery_depth=None, max_shortest_path_pairs=None, max_intermediate_bindings=None, "
            "max_frontier=None, max_path_hops=None, max_paths_per_start=None, max_order_materialization=None, "
            "max_skip=None, max_query_bytes=None, max_param_bytes=None, max_ast_depth=None, "
            "max_literal_items=None, include_plan=False, profile=False, compact_rows=False, "
            "include_vectors=False)")
    assert VelvaRoot.execute_gql.__text_signature__ == "($self, " + tail
    assert VelvaRoot.explain_gql.__text_signature__ == "($self, " + tail


def test_statements_run_from_several_threads_at_once(db, people):
    failures = []

    def reader():
        try:
            for _ in range(20):
                rows = db.execute_gql("MATCH (a:Person) WHERE a.age >= $min RETURN a.name AS name ORDER BY name",
                                      {"min": 30})["rows"]
                assert [row["name"] for row in rows] == ["alice", "carol", "dave"]
                assert db.explain_gql("MATCH (a:Person) RETURN a.name AS name")["kind"] == "query"
        except Exception as error:  # noqa: BLE001 - reported below, in the test's own thread
            failures.append(error)

    threads = [threading.Thread(target=reader) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
