"""Graph-row cursors from Python: a paging run keeps the first page's skip and time point, and a cursor is
refused, with the message that names the first thing that differs, by any request other than its own.
"""

import pytest

from velvaroot import VelvaRootError

AT = 2_000_000_000_000


@pytest.fixture
def chain(db):
    ids = [db.upsert_node(["N"], f"n{i}", props={"rank": i % 4}) for i in range(30)]
    for a, b in zip(ids, ids[1:]):
        db.upsert_edge(a, b, "NEXT")
    return db, ids


def request(**extra):
    return {
        "nodes": [{"alias": "a", "label_filter": {"labels": ["N"]}}, {"alias": "b"}],
        "pieces": [{"kind": "edge", "from": "a", "to": "b", "labels": ["NEXT"]}],
        "where": {"op": ">=", "left": {"property": {"alias": "a", "key": "rank"}}, "right": {"param": "low"}},
        "params": {"low": 0},
        "order_by": [{"expr": {"property": {"alias": "a", "key": "rank"}}, "direction": "asc"}],
        "return": [{"expr": {"binding": "a"}, "alias": "a"}, {"expr": {"binding": "b"}, "alias": "b"}],
        "at_epoch": AT,
        **extra,
    }


def test_skip_is_fixed_by_the_first_page(chain):
    db, _ = chain
    whole = db.query_graph_rows(request(limit=100))["rows"]
    assert len(whole) == 29
    first = db.query_graph_rows(request(skip=5, limit=10))
    assert first["rows"] == whole[5:15]
    later = {k: v for k, v in request(limit=10, cursor=first["next_cursor"]).items() if k != "at_epoch"}
    assert db.query_graph_rows(later)["rows"] == whole[15:25]
    assert db.query_graph_rows({**later, "skip": 5})["rows"] == whole[15:25]
    with pytest.raises(VelvaRootError) as info:
        db.query_graph_rows({**later, "skip": 4})
    assert str(info.value) == "invalid cursor: cursor page skip 4 does not match original skip 5"
    with pytest.raises(VelvaRootError) as info:
        db.query_graph_rows({**later, "at_epoch": AT + 1})
    assert str(info.value) == f"invalid cursor: explicit at_epoch {AT + 1} does not match cursor epoch {AT}"


@pytest.mark.parametrize("change, message", [
    # Page size, compact rows and options are no part of any fingerprint.
    ({"limit": 3}, None),
    ({"output": {"compact_rows": True}}, None),
    ({"options": {"max_frontier": 1000, "include_plan": True}}, None),
    ({"where": {"op": ">=", "left": {"property": {"alias": "a", "key": "rank"}}, "right": 0}},
     "query fingerprint mismatch"),
    ({"nodes": [{"alias": "a", "label_filter": {"labels": ["N"], "mode": "any"}}, {"alias": "b"}]},
     "query fingerprint mismatch"),
    ({"at_epoch": None}, None),
    ({"order_by": [{"expr": {"property": {"alias": "a", "key": "rank"}}, "direction": "desc"}]},
     "order fingerprint mismatch"),
    ({"return": [{"expr": {"binding": "a"}, "alias": "x"}, {"expr": {"binding": "b"}, "alias": "b"}]},
     "output fingerprint mismatch"),
    ({"output": {"mode": "elements"}}, "output fingerprint mismatch"),
    ({"params": {"low": 1}}, "params fingerprint mismatch"),
    # An unused parameter is not one of the request's parameters.
    ({"params": {"low": 0, "unused": 5}}, None),
])
def test_cursor_resumes_only_its_own_request(chain, change, message):
    db, _ = chain
    first = db.query_graph_rows(request(limit=2))
    resumed = {**request(limit=2), **change, "cursor": first["next_cursor"]}
    resumed = {k: v for k, v in resumed.items() if v is not None}
    if message is None:
        assert db.query_graph_rows(resumed)["rows"]
        return
    with pytest.raises(VelvaRootError) as info:
        db.query_graph_rows(resumed)
    assert str(info.value) == "invalid cursor: " + message
    with pytest.raises(VelvaRootError) as info:
        db.explain_graph_rows(resumed)
    assert str(info.value) == "invalid cursor: " + message
