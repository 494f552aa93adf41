"""query_graph_pipeline end to end: both roads (one Match and a plain RETURN as one graph-row query, everything
else stage by stage), grouping and aggregates against a plain Python model, ordering with ties, paging through
every page size, and cursors refused by other requests."""

import collections
import random

import pytest

import velvaroot

RESULT_KEYS = ["columns", "rows", "next_cursor", "stats", "plan"]
CITIES = ["Oslo", "Lima", "Pune", None]


@pytest.fixture
def social(db):
    rng = random.Random(11)
    people = {}
    for i in range(40):
        props = {"age": 18 + rng.randrange(30)}
        city = rng.choice(CITIES)
        if city is not None:
            props["city"] = city
        people[db.upsert_node(["Person"], f"p{i}", props=props)] = props
    ids = sorted(people)
    follows = set()
    for _ in range(120):
        a, b = rng.sample(ids, 2)
        if (a, b) not in follows:
            follows.add((a, b))
            db.upsert_edge(a, b, "FOLLOWS")
        if len(follows) == 60:
            db.flush()
    return db, people, follows


def match(*pieces, where=None):
    nodes = [{"alias": "a", "label_filter": {"labels": ["Person"]}}, {"alias": "b"}]
    stage = {"kind": "match", "nodes": nodes,
             "pieces": [{"kind": "edge", "from": "a", "to": "b", "labels": ["FOLLOWS"]} for _ in pieces[:1]]}
    if where is not None:
        stage["where"] = where
    return stage


def prop(alias, key):
    return {"property": {"alias": alias, "key": key}}


def item(expr, alias):
    return {"expr": expr, "as": alias}


def run_all(db, request, limit):
    rows, cursor, pages = [], None, 0
    while True:
        page = db.query_graph_pipeline({**request, "limit": limit, **({"cursor": cursor} if cursor else {})})
        assert list(page) == RESULT_KEYS
        assert len(page["rows"]) <= limit
        rows.extend(page["rows"])
        pages += 1
        cursor = page["next_cursor"]
        if cursor is None:
            return rows, pages
        assert cursor.startswith("vrr34p1_")
        assert pages < 1000


def test_match_and_return_pages_through_every_size(social):
    db, people, follows = social
    request = {"stages": [match("e"), {"kind": "return", "items": [item({"binding": "a"}, "a"),
                                                                     item({"binding": "b"}, "b")]}],
               "output": {"compact_rows": True}}
    expected = sorted([a, b] for a, b in follows)
    whole = db.query_graph_pipeline({**request, "limit": 1000})
    assert whole["columns"] == ["a", "b"] and whole["next_cursor"] is None
    assert sorted(whole["rows"]) == expected
    assert whole["stats"]["rows_entered_pipeline"] == 1 and whole["stats"]["rows_returned"] == len(expected)
    for limit in (1, 2, 7, len(expected) - 1, len(expected)):
        rows, _ = run_all(db, request, limit)
        assert rows == whole["rows"], limit


def model_groups(people, follows):
    """city -> (count of follows, sum of ages of the followed, min age, max age, distinct followed cities)."""
    groups = collections.defaultdict(list)
    for a, b in follows:
        groups[people[a].get("city")].append(people[b])
    return groups


def test_grouping_and_aggregates_match_the_model_and_page_in_order(social):
    db, people, follows = social
    request = {
        "stages": [match("e"), {
            "kind": "return",
            "items": [item(prop("a", "city"), "city"),
                      item({"aggregate": {"function": "count"}}, "n"),
                      item({"aggregate": {"function": "sum", "arg": prop("b", "age")}}, "total"),
                      item({"aggregate": {"function": "min", "arg": prop("b", "age")}}, "youngest"),
                      item({"aggregate": {"function": "max", "arg": prop("b", "age")}}, "oldest"),
                      item({"aggregate": {"function": "count", "distinct": True, "arg": prop("b", "city")}},
                           "cities")],
            "order_by": [{"expr": {"binding": "n"}, "direction": "desc"}],
        }],
        "output": {"compact_rows": True},
    }
    groups = model_groups(people, follows)
    expected = {}
    for city, followed in groups.items():
        ages = [p["age"] for p in followed]
        expected[city] = [city, len(followed), sum(ages), min(ages), max(ages),
                          len({p["city"] for p in followed if "city" in p})]
    whole = db.query_graph_pipeline({**request, "limit": 100})
    assert whole["columns"] == ["city", "n", "total", "youngest", "oldest", "cities"]
    assert {row[0]: row for row in whole["rows"]} == expected
    counts = [row[1] for row in whole["rows"]]
    assert counts == sorted(counts, reverse=True)
    assert whole["stats"]["groups"] == len(expected)
    for limit in (1, 2, 3):
        rows, pages = run_all(db, request, limit)
        assert rows == whole["rows"], limit
        assert pages == -(-len(expected) // limit)


def test_with_where_order_skip_and_limit_run_stage_by_stage(social):
    db, people, follows = social
    request = {
        "stages": [
            match("e"),
            {"kind": "with", "items": [item({"binding": "a"}, "a"), item(prop("b", "age"), "age")],
             "where": {"op": ">=", "left": {"binding": "age"}, "right": 30}},
            {"kind": "return", "items": [item({"binding": "a"}, "a"), item({"binding": "age"}, "age")],
             "order_by": [{"expr": {"binding": "age"}}, {"expr": {"binding": "a"}, "direction": "desc"}]},
        ],
        "output": {"compact_rows": True},
    }
    expected = sorted(([a, people[b]["age"]] for a, b in follows if people[b]["age"] >= 30),
                      key=lambda r: (r[1], -r[0]))
    whole = db.query_graph_pipeline({**request, "limit": 1000})
    assert whole["rows"] == expected
    for limit in (1, 4, len(expected)):
        assert run_all(db, request, limit)[0] == expected, limit
    skipped = db.query_graph_pipeline({**request, "skip": 3, "limit": 5})
    assert skipped["rows"] == expected[3:8]
    resumed = db.query_graph_pipeline({**request, "skip": 3, "limit": 5, "cursor": skipped["next_cursor"]})
    assert resumed["rows"] == expected[8:13]


def test_a_cursor_belongs_to_its_own_request_and_road(social):
    db, _, _ = social
    simple = {"stages": [match("e"), {"kind": "return", "items": [item({"binding": "a"}, "a")]}], "limit": 2}
    grouped = {"stages": [match("e"), {"kind": "return", "items": [
        item({"binding": "a"}, "a"), item({"aggregate": {"function": "count"}}, "n")]}], "limit": 2}
    other = {"stages": [match("e"), {"kind": "return", "items": [
        item({"binding": "b"}, "b"), item({"aggregate": {"function": "count"}}, "n")]}], "limit": 2}
    simple_cursor = db.query_graph_pipeline(simple)["next_cursor"]
    grouped_cursor = db.query_graph_pipeline(grouped)["next_cursor"]
    assert simple_cursor and grouped_cursor
    with pytest.raises(velvaroot.VelvaRootError, match="graph pipeline cursor magic mismatch"):
        db.query_graph_pipeline({**grouped, "cursor": simple_cursor})
    with pytest.raises(velvaroot.VelvaRootError, match="graph pipeline cursor magic mismatch"):
        db.query_graph_pipeline({**simple, "cursor": grouped_cursor})
    with pytest.raises(velvaroot.VelvaRootError, match="graph pipeline cursor query fingerprint mismatch"):
        db.query_graph_pipeline({**other, "cursor": grouped_cursor})
    with pytest.raises(velvaroot.VelvaRootError, match="cursor page skip 1 does not match original skip 0"):
        db.query_graph_pipeline({**grouped, "skip": 1, "cursor": grouped_cursor})


ROWS_CAP_3 = "^invalid operation: graph pipeline exceeded max_pipeline_rows 3$"


def test_requests_fail_clearly(social):
    db, _, _ = social
    with pytest.raises(TypeError, match=r"^graph pipeline request must be a dict or expose to_dict\(\)$"):
        db.query_graph_pipeline([])
    plain = {"stages": [match("e"), {"kind": "return", "items": [item({"binding": "a"}, "a")]}]}
    # As one graph-row query the pipeline's row limit caps the Match's bindings, and the error names it.
    with pytest.raises(velvaroot.VelvaRootError, match=ROWS_CAP_3):
        db.query_graph_pipeline({**plain, "options": {"max_pipeline_rows": 3}})
    counted = {"stages": [match("e"), {"kind": "with", "items": [item({"binding": "a"}, "a")]},
                          {"kind": "return", "items": [item({"aggregate": {"function": "count"}}, "n")]}],
               "options": {"max_pipeline_rows": 3}}
    # Stage by stage too: a Match stage never binds more rows than the pipeline may hold.
    with pytest.raises(velvaroot.VelvaRootError, match=ROWS_CAP_3):
        db.query_graph_pipeline(counted)
    # The smaller option sets the limit and is the one named.
    with pytest.raises(velvaroot.VelvaRootError, match="graph row max_intermediate_bindings exceeded configured cap 3"):
        db.query_graph_pipeline({**counted, "options": {"max_pipeline_rows": 4, "max_intermediate_bindings": 3}})
    empty = db.query_graph_pipeline({"stages": [
        {**match("e"), "where": {"op": "=", "left": prop("a", "age"), "right": -1}},
        {"kind": "return", "items": [item({"aggregate": {"function": "count"}}, "n")]}]})
    assert empty["rows"] == [{"n": 0}] and empty["next_cursor"] is None
    db.close()
    with pytest.raises(velvaroot.VelvaRootError):
        db.query_graph_pipeline(plain)


def out_degree_call(body_return):
    return {"kind": "call", "import_aliases": ["a"], "query": {"stages": [
        {"kind": "match", "nodes": [{"alias": "a"}, {"alias": "x"}],
         "pieces": [{"kind": "edge", "from": "a", "to": "x", "labels": ["FOLLOWS"]}]},
        {"kind": "return", "items": body_return}]}}


def test_call_runs_once_per_imported_value_and_joins_every_outer_row(social):
    db, people, follows = social
    out_degree = collections.Counter(a for a, _ in follows)
    request = {"stages": [
        match("e"),
        out_degree_call([item({"aggregate": {"function": "count"}}, "d")]),
        {"kind": "return", "items": [item({"binding": "a"}, "a"), item({"binding": "b"}, "b"),
                                     item({"binding": "d"}, "d")]}],
        "output": {"compact_rows": True}, "limit": 1000}
    page = db.query_graph_pipeline(request)
    assert sorted(page["rows"]) == sorted([a, b, out_degree[a]] for a, b in follows)
    assert page["stats"]["subquery_invocations"] == len(out_degree)
    assert page["stats"]["subquery_cache_hits"] == len(follows) - len(out_degree)
    # Rows keep the order the stages produced them in: paging returns them the same way.
    for limit in (1, 5, 17):
        assert run_all(db, request, limit)[0] == page["rows"], limit
    too_many = {**request, "options": {"max_subquery_invocations": len(out_degree) - 1}}
    with pytest.raises(velvaroot.VelvaRootError,
                       match=f"graph pipeline CALL exceeded max_subquery_invocations {len(out_degree) - 1}"):
        db.query_graph_pipeline(too_many)


def test_pages_split_rows_that_tie_exactly(social):
    """A CALL that returns equal rows for one outer row gives final rows equal in every column: a page
    boundary between them must neither lose nor repeat one."""
    db, people, follows = social
    request = {"stages": [
        match("e"),
        out_degree_call([item(prop("a", "age"), "age")]),
        {"kind": "return", "items": [item({"binding": "a"}, "a"), item({"binding": "age"}, "age")],
         "order_by": [{"expr": {"binding": "age"}}]}],
        "output": {"compact_rows": True}}
    out_degree = collections.Counter(a for a, _ in follows)
    expected = sorted([a, people[a]["age"]] for a, _ in follows for _ in range(out_degree[a]))
    whole = db.query_graph_pipeline({**request, "limit": 10000})["rows"]
    assert sorted(whole) == expected
    assert [r[1] for r in whole] == sorted(r[1] for r in whole)
    for limit in (1, 2, 3, 5, 8):
        rows, _ = run_all(db, request, limit)
        assert rows == whole, limit


def follows_someone(alias, where=None):
    """EXISTS { MATCH (alias)-[:FOLLOWS]->(x) [WHERE ...] RETURN x } importing alias."""
    stage = {"kind": "match", "nodes": [{"alias": alias}, {"alias": "x"}],
             "pieces": [{"kind": "edge", "from": alias, "to": "x", "labels": ["FOLLOWS"]}]}
    if where is not None:
        stage["where"] = where
    return {"exists": {"import_aliases": [alias], "query": {"stages": [
        stage, {"kind": "return", "items": [item({"binding": "x"}, "x")]}]}}}


def with_where(where):
    return {"stages": [
        match("e"),
        {"kind": "with", "items": [item({"binding": "a"}, "a"), item({"binding": "b"}, "b")], "where": where},
        {"kind": "return", "items": [item({"binding": "a"}, "a"), item({"binding": "b"}, "b")]}],
        "output": {"compact_rows": True}}


def test_correlated_exists_in_a_with_filter_matches_the_model(social):
    db, people, follows = social
    followed_by = collections.defaultdict(set)
    for a, b in follows:
        followed_by[a].add(b)
    old = {"op": ">", "left": prop("x", "age"), "right": 40}
    cases = [
        # One existence probe per distinct b.
        (follows_someone("b"), lambda b: bool(followed_by[b])),
        ({"op": "not", "expr": follows_someone("b")}, lambda b: not followed_by[b]),
        # A WHERE in the body makes it a nested run.
        (follows_someone("b", old), lambda b: any(people[x]["age"] > 40 for x in followed_by[b])),
    ]
    distinct_b = len({b for _, b in follows})
    for where, keep in cases:
        request = with_where(where)
        expected = sorted([a, b] for a, b in follows if keep(b))
        assert 0 < len(expected) < len(follows)
        page = db.query_graph_pipeline({**request, "limit": 1000})
        assert sorted(page["rows"]) == expected
        assert page["stats"]["subquery_invocations"] == distinct_b
        assert page["stats"]["subquery_cache_hits"] == len(follows) - distinct_b
        for limit in (1, 7):
            assert run_all(db, request, limit)[0] == page["rows"], limit
    with pytest.raises(velvaroot.VelvaRootError,
                       match=f"graph pipeline EXISTS exceeded max_subquery_invocations {distinct_b - 1}"):
        db.query_graph_pipeline({**with_where(follows_someone("b")),
                                 "options": {"max_subquery_invocations": distinct_b - 1}})


def test_uncorrelated_exists_in_a_with_filter_runs_once(social):
    db, people, follows = social
    oldest = max(p["age"] for p in people.values())
    for age, expected in ((oldest, sorted([a, b] for a, b in follows)), (oldest + 1, [])):
        anyone = {"exists": {"query": {"stages": [
            {"kind": "match", "nodes": [{"alias": "p", "label_filter": {"labels": ["Person"]}}],
             "where": {"op": ">=", "left": prop("p", "age"), "right": age}},
            {"kind": "return", "items": [item({"binding": "p"}, "p")]}]}}}
        page = db.query_graph_pipeline({**with_where(anyone), "limit": 1000})
        assert sorted(page["rows"]) == expected
        assert page["stats"]["subquery_invocations"] == 1
        assert page["stats"]["subquery_cache_hits"] == len(follows) - 1


def test_node_only_optional_match_keeps_every_row(social):
    """OPTIONAL MATCH (m:Person) WHERE m.age > a.age + 25: the people that much older, or one null row."""
    db, people, _ = social
    request = {"stages": [
        {"kind": "match", "nodes": [{"alias": "a", "label_filter": {"labels": ["Person"]}}]},
        {"kind": "match", "optional": True, "nodes": [{"alias": "m", "label_filter": {"labels": ["Person"]}}],
         "where": {"op": ">", "left": prop("m", "age"),
                   "right": {"op": "+", "left": prop("a", "age"), "right": 25}}},
        {"kind": "return", "items": [item({"binding": "a"}, "a"), item({"binding": "m"}, "m")]}],
        "output": {"compact_rows": True}, "limit": 10000}
    expected = []
    for a, pa in people.items():
        older = [m for m, pm in people.items() if pm["age"] > pa["age"] + 25]
        expected.extend([a, m] for m in older) if older else expected.append([a, None])
    assert any(m is None for _, m in expected) and any(m is not None for _, m in expected)
    rows = db.query_graph_pipeline(request)["rows"]
    assert sorted(rows, key=repr) == sorted(expected, key=repr)


def test_a_union_nested_in_a_union_branch_runs_and_pages(db):
    ids = [db.upsert_node(["Person"], f"p{i}", props={"age": i}) for i in range(6)]

    def aged(lo, hi):
        age = prop("n", "age")
        return {"stages": [
            {"kind": "match", "nodes": [{"alias": "n", "label_filter": {"labels": ["Person"]}}],
             "where": {"op": "and", "left": {"op": ">=", "left": age, "right": lo},
                       "right": {"op": "<", "left": age, "right": hi}}},
            {"kind": "return", "items": [item({"binding": "n"}, "n")]}]}

    inner = {"stages": [{"kind": "union", "all": False, "branches": [aged(1, 4), aged(3, 6)]}]}
    request = {"stages": [{"kind": "union", "all": True, "branches": [aged(0, 2), inner]}],
               "output": {"compact_rows": True}}
    whole = db.query_graph_pipeline({**request, "limit": 100})
    # The outer UNION ALL keeps both rows of age 1; the inner UNION keeps ages 3 and 4 once.
    assert whole["rows"] == [[ids[0]], [ids[1]], [ids[1]], [ids[2]], [ids[3]], [ids[4]], [ids[5]]]
    assert whole["stats"]["union_branches"] == 4
    for limit in (1, 2, 3):
        assert run_all(db, request, limit)[0] == whole["rows"], limit
