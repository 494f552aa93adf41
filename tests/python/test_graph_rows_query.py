"""query_graph_rows from Python: the result dict, rows as dicts or compact lists, paging with every page
size against a plain Python enumeration of the pattern, cursors refused by another request, and errors
raised before a read is taken.
"""

import random
import time

import pytest

from velvaroot import VelvaRootError

RESULT_KEYS = ["columns", "rows", "next_cursor", "stats", "plan"]
STATS_KEYS = ["rows_returned", "rows_after_filter", "rows_seen_for_page", "intermediate_bindings_peak",
              "frontier_peak", "paths_enumerated", "db_hits", "elapsed_us", "planning_ns", "execution_ns",
              "effective_at_epoch", "warnings"]


@pytest.fixture
def social(db):
    rng = random.Random(7)
    people = [db.upsert_node(["Person"], f"p{i}", props={"age": 20 + i % 7}) for i in range(12)]
    edges = set()
    for _ in range(30):
        a, b = rng.sample(people, 2)
        if (a, b) not in edges:
            edges.add((a, b))
            db.upsert_edge(a, b, "FOLLOWS")
    db.flush()
    extra = db.upsert_node(["Person"], "late", props={"age": 99})
    db.upsert_edge(people[0], extra, "FOLLOWS")
    edges.add((people[0], extra))
    return db, people + [extra], edges


def two_hop(**extra):
    return {
        "nodes": [{"alias": "a", "label_filter": {"labels": ["Person"]}}, {"alias": "b"}, {"alias": "c"}],
        "pieces": [{"kind": "edge", "from": "a", "to": "b", "labels": ["FOLLOWS"]},
                   {"kind": "edge", "from": "b", "to": "c", "labels": ["FOLLOWS"]}],
        "return": [{"expr": {"binding": "a"}, "alias": "a"}, {"expr": {"binding": "c"}, "alias": "c"}],
        **extra,
    }


def pages(db, request, limit):
    rows, cursor = [], None
    for _ in range(1000):
        page = db.query_graph_rows({**request, "limit": limit, **({"cursor": cursor} if cursor else {})})
        rows.extend(page["rows"])
        cursor = page["next_cursor"]
        if cursor is None:
            return rows
    raise AssertionError("paging never ended")


def test_result_shape_and_rows(social):
    db, people, edges = social
    page = db.query_graph_rows(two_hop(limit=1000))
    assert list(page) == RESULT_KEYS
    assert list(page["stats"]) == STATS_KEYS
    assert page["columns"] == ["a", "c"]
    assert page["next_cursor"] is None and page["plan"] is None
    assert page["stats"]["elapsed_us"] is None and isinstance(page["stats"]["effective_at_epoch"], int)
    expected = sorted((a, c) for (a, b) in edges for (b2, c) in edges if b == b2)
    assert sorted((r["a"], r["c"]) for r in page["rows"]) == expected
    compact = db.query_graph_rows(two_hop(limit=1000, output={"compact_rows": True}))
    assert all(isinstance(r, list) and len(r) == 2 for r in compact["rows"])
    assert sorted(map(tuple, compact["rows"])) == expected


@pytest.mark.parametrize("ordered", [False, True])
def test_every_page_size_yields_each_row_once(social, ordered):
    db, _, _ = social
    extra = {"order_by": [{"expr": {"property": {"alias": "c", "key": "age"}}, "direction": "desc"}]} if ordered else {}
    whole = db.query_graph_rows(two_hop(limit=1000, **extra))["rows"]
    assert whole
    for limit in range(1, len(whole) + 2):
        assert pages(db, two_hop(**extra), limit) == whole, limit


def test_cursor_of_another_request_is_refused(social):
    db, _, _ = social
    first = db.query_graph_rows(two_hop(limit=2))
    assert first["next_cursor"]
    other = two_hop(limit=2, cursor=first["next_cursor"])
    other["where"] = {"op": "=", "left": 1, "right": 1}
    with pytest.raises(VelvaRootError, match="fingerprint"):
        db.query_graph_rows(other)
    with pytest.raises(VelvaRootError, match="invalid cursor"):
        db.query_graph_rows(two_hop(limit=2, cursor="not-a-token"))


def test_request_errors_come_before_the_engine(social):
    db, _, _ = social
    with pytest.raises(TypeError, match="graph row request must be a dict or expose to_dict()"):
        db.query_graph_rows(17)
    with pytest.raises((ValueError, VelvaRootError), match="limit"):
        db.query_graph_rows(two_hop(limit=0))
    db.close()
    with pytest.raises(TypeError):
        db.query_graph_rows([])
    with pytest.raises(VelvaRootError, match="Database is closed"):
        db.query_graph_rows(two_hop())


PLAN_REQUESTS = {
    "fixed two hops": two_hop(),
    "ordered": two_hop(order_by=[{"expr": {"property": {"alias": "c", "key": "age"}}, "direction": "desc"}]),
    "where and optional path": {
        **two_hop(where={"op": ">", "left": {"property": {"alias": "a", "key": "age"}}, "right": 21}),
        "pieces": [two_hop()["pieces"][0], {"kind": "optional", "pieces": [
            {"kind": "variable_length", "from": "b", "to": "c", "min_hops": 1, "max_hops": 2}]}],
    },
    "node only": {"nodes": [{"alias": "a", "label_filter": {"labels": ["Person"]}}]},
}


def page_figures_note(stats, more):
    return (f"cap pressure: frontier_peak={stats['frontier_peak']}, "
            f"intermediate_bindings_peak={stats['intermediate_bindings_peak']}, "
            f"paths_enumerated={stats['paths_enumerated']}, rows_after_filter={stats['rows_after_filter']}, "
            f"rows_seen_for_page={stats['rows_seen_for_page']}, rows_returned={stats['rows_returned']}, "
            f"next_cursor={'true' if more else 'false'}")


def without_runtime_nodes(nodes):
    return [{**n, "children": without_runtime_nodes(n["children"])} for n in nodes
            if n["kind"] != "GraphRowSourceRead" and not n["kind"].endswith("Runtime")]


@pytest.mark.parametrize("name", list(PLAN_REQUESTS))
def test_page_plan_is_the_explain_with_the_pages_figures(social, name):
    """Each page of a run that asks for its plan carries what explain_graph_rows says of the same request and
    cursor, except that the last note gives the page's own figures; the rows and cursors are those of the
    same run without the plan."""
    db, _, _ = social
    request = {**PLAN_REQUESTS[name], "limit": 3, "at_epoch": int(time.time() * 1000) + 60_000}
    cursor, plain_cursor, pages_seen = None, None, 0
    while True:
        page_request = {**request, **({"cursor": cursor} if cursor else {})}
        page = db.query_graph_rows({**page_request, "options": {"include_plan": True}})
        plain = db.query_graph_rows({**request, **({"cursor": plain_cursor} if plain_cursor else {})})
        assert plain["plan"] is None
        assert page["rows"] == plain["rows"] and page["next_cursor"] == plain["next_cursor"]
        explain = db.explain_graph_rows(page_request)
        plan = page["plan"]
        assert list(plan) == list(explain)
        for key in explain:
            if key == "plan":
                # The page also carries the nodes its runtime added while it ran.
                assert without_runtime_nodes(plan[key]) == explain[key], pages_seen
            elif key != "notes":
                assert plan[key] == explain[key], (pages_seen, key)
        assert explain["notes"][-1].startswith("cap pressure: standalone explain")
        assert plan["notes"][:-1] == explain["notes"][:-1]
        assert plan["notes"][-1] == page_figures_note(page["stats"], page["next_cursor"] is not None)
        assert plan["cursor"]["supplied"] is (cursor is not None)
        assert plan["warnings"] == page["stats"]["warnings"]
        pages_seen += 1
        cursor = plain_cursor = page["next_cursor"]
        if cursor is None:
            break
    assert pages_seen >= 2


def test_page_plan_lists_the_pages_warnings(social):
    db, _, _ = social
    page = db.query_graph_rows({"nodes": [{"alias": "a", "label_filter": {"labels": ["Nobody"]}}],
                                "options": {"include_plan": True}})
    assert page["rows"] == [] and page["stats"]["warnings"] == ["UnknownNodeLabel"]
    assert page["plan"]["warnings"] == page["plan"]["summaries"]["warnings"] == ["UnknownNodeLabel"]


# Q nodes a (rank 1), b (rank 2) and q (rank 3), R nodes c and d; T edges a -> c (e), q -> c (f), q -> d (g).
def optional_graph(db):
    a, b, q = (db.upsert_node(["Q"], k, props={"rank": r}) for k, r in (("a", 1), ("b", 2), ("q", 3)))
    c, d = (db.upsert_node(["R"], k) for k in "cd")
    edges = {name: db.upsert_edge(src, dst, "T") for name, src, dst in (("e", a, c), ("f", q, c), ("g", q, d))}
    return {"a": a, "b": b, "q": q, "c": c, "d": d, **edges}


def optional_group(label, **extra):
    return {"kind": "optional", "pieces": [{"kind": "edge", "alias": "e", "from": "n", "to": "m", "labels": [label]}],
            **extra}


ZERO_HOP_N = {"kind": "variable_length", "from": "n", "to": "n", "min_hops": 0, "max_hops": 0}
Q_N = {"alias": "n", "label_filter": {"labels": ["Q"]}}
OPTIONAL_NODES = [Q_N, {"alias": "m"}]
M_IS_D = {"op": "=", "left": {"node_field": {"alias": "m", "field": "id"}}, "right": {"param": "d"}}
ALL_Q = [("a", "c", "e"), ("q", "c", "f"), ("q", "d", "g"), ("b", None, None)]


@pytest.mark.parametrize("name,nodes,pieces,rows", [
    # n and m are first met inside the group, so both are nullable. Nothing is bound before the group: n's
    # node pattern gives its left rows, every Q node comes out with each T edge it has, or once with m and
    # e null.
    ("group first, matches", OPTIONAL_NODES, [optional_group("T")], ALL_Q),
    ("group first, no match", OPTIONAL_NODES, [optional_group("Z")], [("a", None, None), ("b", None, None),
                                                                      ("q", None, None)]),
    ("group first, filter on n", [{**Q_N, "filter": {"property": "rank", "gte": 2}}, {"alias": "m"}],
     [optional_group("T")], [("q", "c", "f"), ("q", "d", "g"), ("b", None, None)]),
    ("group first, keys on n", [{**Q_N, "keys": ["b", "a"]}, {"alias": "m"}], [optional_group("T")],
     [("a", "c", "e"), ("b", None, None)]),
    ("group first, no node for n", [{"alias": "n", "label_filter": {"labels": ["Missing"]}}, {"alias": "m"}],
     [optional_group("T")], []),
    # The group's condition decides which matches count; a Q node whose matches all fail it comes out once.
    ("group first, its where", OPTIONAL_NODES, [optional_group("T", where=M_IS_D)],
     [("q", "d", "g"), ("a", None, None), ("b", None, None)]),
    # A zero-hop piece on n ahead of the group makes n required: the same rows, the group correlated on it.
    ("n required first", OPTIONAL_NODES, [ZERO_HOP_N, optional_group("T")], ALL_Q),
    ("n required, no match", OPTIONAL_NODES, [ZERO_HOP_N, optional_group("Z")],
     [("a", None, None), ("b", None, None), ("q", None, None)]),
])
def test_aliases_first_met_inside_an_optional_group(db, name, nodes, pieces, rows):
    ids = optional_graph(db)
    page = db.query_graph_rows({"nodes": nodes, "pieces": pieces, "limit": 100, "params": {"d": ids["d"]},
                                "output": {"compact_rows": True, "mode": "ids"}})
    assert page["columns"] == ["n", "m", "e"], name
    want = sorted(([ids[k] if k else None for k in row] for row in rows), key=repr)
    assert sorted(page["rows"], key=repr) == want, name


def test_a_leading_group_whose_first_node_has_no_pattern_needs_an_anchor(db):
    ids = optional_graph(db)
    request = {"nodes": [{"alias": "n"}, {"alias": "m", "label_filter": {"labels": ["R"]}}],
               "pieces": [optional_group("T")], "limit": 100, "output": {"compact_rows": True, "mode": "ids"}}
    # The group alone has an anchor in m, but its left rows are every node n may be.
    with pytest.raises(VelvaRootError, match="graph row query requires an anchor or allow_full_scan=true"):
        db.query_graph_rows(request)
    page = db.query_graph_rows({**request, "options": {"allow_full_scan": True}})
    want = [[ids[k] if k else None for k in row] for row in ALL_Q + [("c", None, None), ("d", None, None)]]
    assert sorted(page["rows"], key=repr) == sorted(want, key=repr)


def pipeline_rows(db, stages, params):
    stages = stages + [{"kind": "return", "items": [{"expr": {"binding": "n"}, "as": "n"},
                                                    {"expr": {"binding": "m"}, "as": "m"}]}]
    page = db.query_graph_pipeline({"stages": stages, "limit": 100, "params": params,
                                    "output": {"compact_rows": True, "mode": "ids"}})
    return sorted(page["rows"], key=repr)


T_EDGE = {"kind": "edge", "from": "n", "to": "m", "labels": ["T"]}
Z_EDGE = {"kind": "edge", "from": "n", "to": "m", "labels": ["Z"]}
def id_is(alias, key):
    return {"op": "=", "left": {"node_field": {"alias": alias, "field": "id"}}, "right": {"param": key}}


@pytest.mark.parametrize("name,stages,rows", [
    # An optional Match that opens the pipeline matches its pattern against the one empty starting row:
    # its matches, or one row of nulls when there are none; a Q node without a T edge is no row.
    ("optional first", [{"kind": "match", "optional": True, "nodes": OPTIONAL_NODES, "pieces": [T_EDGE]}],
     [("a", "c"), ("q", "c"), ("q", "d")]),
    ("optional first, no match", [{"kind": "match", "optional": True, "nodes": OPTIONAL_NODES, "pieces": [Z_EDGE]}],
     [(None, None)]),
    ("optional first, where keeps one",
     [{"kind": "match", "optional": True, "nodes": OPTIONAL_NODES, "pieces": [T_EDGE], "where": id_is("m", "d")}],
     [("q", "d")]),
    ("optional first, where keeps none",
     [{"kind": "match", "optional": True, "nodes": OPTIONAL_NODES, "pieces": [T_EDGE],
       "where": id_is("n", "b")}],
     [(None, None)]),
    # A Match whose pattern is one optional group is a graph-row request: every Q node is a left row.
    ("match of a group", [{"kind": "match", "nodes": OPTIONAL_NODES, "pieces": [{"kind": "optional", "pieces": [T_EDGE]}]}],
     [("a", "c"), ("q", "c"), ("q", "d"), ("b", None)]),
    # After a Match of n, the optional stage keeps every incoming row.
    ("after a match", [{"kind": "match", "optional": False, "nodes": [Q_N], "pieces": []},
                       {"kind": "match", "optional": True, "nodes": [{"alias": "n"}, {"alias": "m"}], "pieces": [T_EDGE]}],
     [("a", "c"), ("q", "c"), ("q", "d"), ("b", None)]),
    ("after a match, no match", [{"kind": "match", "optional": False, "nodes": [Q_N], "pieces": []},
                                 {"kind": "match", "optional": True, "nodes": [{"alias": "n"}, {"alias": "m"}],
                                  "pieces": [Z_EDGE]}],
     [("a", None), ("b", None), ("q", None)]),
])
def test_pipeline_optional_match_first_or_after_a_match(db, name, stages, rows):
    ids = optional_graph(db)
    want = sorted(([ids[k] if k else None for k in row] for row in rows), key=repr)
    assert pipeline_rows(db, stages, {"b": ids["b"], "d": ids["d"]}) == want, name
