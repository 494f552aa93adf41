"""Node queries: request parsing, the query methods, and answers checked against a plain Python model.

The model test spreads its data over the active memtable, frozen memtables and several segments, with
relabels, deletions, keys moving to new nodes, overwritten properties of mixed integer and float kinds and a
prune policy, and checks every query against a filter written in Python: with no index, with each kind of
declared index, and after the statistics and index sidecars on disk were damaged.
"""

import glob
import os
import random
import time

import pytest

from velvaroot import VelvaRoot, VelvaRootError

UINT_BIG = 2**63 + 5


DB_OPTIONS = dict(memtable_flush_threshold=8192, compact_after_n_flushes=1000)


def nest(depth, leaf=None):
    """A filter tree of `depth` levels: depth - 1 nested nots around one leaf (by default an exists test)."""
    tree = {"property": "a", "exists": True} if leaf is None else leaf
    for _ in range(depth - 1):
        tree = {"not": tree}
    return tree


# ---- Request parsing ------------------------------------------------------------------------------------

BAD_NODE_REQUESTS = [
    ([1, 2], TypeError, "node query request must be a dict or expose to_dict()"),
    ({"label": None}, ValueError, "node query label is no longer supported; use label_filter"),
    ({"label": "P", "where": {}}, ValueError, "node query label is no longer supported; use label_filter"),
    ({"where": {}, "limit": True}, TypeError, "node query limit must be an integer, not bool"),
    ({"limit": -1}, OverflowError, None),
    ({"after": False}, TypeError, "node query after must be an integer, not bool"),
    ({"order_by": "node_id_desc"}, ValueError, r"Invalid order_by 'node_id_desc'\. Must be 'node_id_asc'\."),
    ({"order_by": 1}, TypeError, None),
    ({"ids": (1, 2)}, TypeError, None),
    ({"ids": [1, False]}, TypeError, r"node query ids\[1\] must be an integer, not bool"),
    ({"keys": "k1"}, TypeError, None),
    ({"where": {}}, ValueError, "node query where is no longer supported; use filter"),
    ({"predicates": []}, ValueError, "node query predicates are no longer supported; use filter"),
    ({"allow_full_scan": 1}, TypeError, None),
    ({"label_filter": {"labels": ["P"], "mode": "some"}}, ValueError, "mode must be 'any' or 'all'"),
    ({"filter": []}, TypeError, "node query filter must be a dict"),
    ({"filter": {}}, ValueError, "node query filter must not be an empty object"),
    ({"filter": {"AND": []}}, ValueError, "node query filter must contain exactly one boolean tag or leaf selector"),
    ({"filter": {"and": [nest(1)], "OR": []}}, ValueError,
     "node query filter uses unsupported uppercase filter field 'OR'"),
    ({"filter": {"and": [nest(1)], "foo": 1}}, ValueError, "node query filter does not accept field 'foo'"),
    ({"filter": {"and": [nest(1), {"or": []}]}}, ValueError,
     r"node query filter and\[1\] or must contain at least one child"),
    ({"filter": {"and": (nest(1),)}}, TypeError, None),
    ({"filter": {"property": "age"}}, ValueError, "property filter must specify exactly one operator family"),
    ({"filter": {"property": "age", "eq": 1, "gt": 0}}, ValueError, "exactly one operator family"),
    ({"filter": {"property": "age", "eq": 1, "extra": 2}}, ValueError, "does not accept field 'extra'"),
    ({"filter": {"property": "age", "in": []}}, ValueError, "node query filter in must contain at least one value"),
    ({"filter": {"property": "age", "in": (1, 2)}}, TypeError, None),
    ({"filter": {"property": "a", "exists": 1}}, ValueError, "node query filter exists must be true"),
    ({"filter": {"property": "a", "missing": False}}, ValueError, "node query filter missing must be true"),
    ({"filter": {"property": "", "eq": 1}}, ValueError, "node query filter property must be non-empty"),
    ({"filter": {"property": None, "eq": 1}}, ValueError, "node query filter property is required"),
    ({"filter": {"property": 3, "eq": 1}}, TypeError, None),
    ({"filter": {"property": "a", "eq": object()}}, TypeError, "Unsupported property value type"),
    # An equality leaf checks its property before its value, whatever the order of its two keys.
    ({"filter": {"eq": 1, "property": ""}}, ValueError, "^node query filter property must be non-empty$"),
    ({"filter": {"and": [nest(1), {"eq": 1, "property": None}]}}, ValueError,
     r"^node query filter and\[1\] property is required$"),
    ({"filter": {"property": b"a", "eq": 1}}, TypeError, "'bytes' object cannot be converted to 'str'"),
    ({"filter": {"eq": object(), "property": 3}}, TypeError, "'int' object cannot be converted to 'str'"),
    ({"filter": {"property": "a", "gt": 1, "gte": 2}}, ValueError, "range predicate cannot specify both gt and gte"),
    ({"filter": {"updated_at": {"gt": 1, "foo": 2}}}, ValueError,
     "node query filter updated_at does not accept field 'foo'"),
    ({"filter": {"updated_at": {"gt": True}}}, TypeError, "node query filter updated_at gt must be an integer, not bool"),
    ({"filter": {"updated_at": {"lt": 1, "lte": 2}}}, ValueError, "range predicate cannot specify both lt and lte"),
    ({"filter": {"updated_at": {}}}, ValueError, "range predicate requires at least one of gt, gte, lt, or lte"),
    ({"filter": {"weight": {"gt": 1}}}, ValueError, "must contain exactly one boolean tag or leaf selector"),
    ({"filter": {"not": {"not": {"property": "a", "bogus": True}}}}, ValueError,
     "node query filter not not property filter must specify exactly one operator family"),
    # Each child is named by its place in the tree, also past the longest name kept without allocating.
    ({"filter": {"and": [nest(1), {"or": [nest(2), {"property": ""}]}]}}, ValueError,
     r"^node query filter and\[1\] or\[1\] property must be non-empty$"),
    ({"filter": {"and": [nest(1)] * 11 + [{"property": "a", "eq": 1, "in": [1]}]}}, ValueError,
     r"^node query filter and\[11\] property filter must specify exactly one operator family$"),
    ({"filter": {"or": [{"and": [nest(1), nest(26, {"or": [nest(1)] * 3 + [{"property": ""}]})]}]}}, ValueError,
     r"^node query filter or\[0\] and\[1\]( not){25} or\[3\] property must be non-empty$"),
    # Keys that are not plain str, and objects with many keys, are read through the dict itself.
    ({"filter": {"property": "a", "eq": 1, 5: 1}}, TypeError, "'int' object cannot be converted to 'str'"),
    ({"filter": {5: 1, "and": [nest(1)]}}, TypeError, "'int' object cannot be converted to 'str'"),
    ({"filter": {"property": "a", "eq": 1, "\ud800": 1}}, UnicodeEncodeError, None),
    ({"filter": {"property": "a", "eq": 1, "x1": 1, "x2": 2, "x3": 3, "x4": 4, "x5": 5}}, ValueError,
     "node query filter does not accept field 'x1'"),
    ({"filter": {"property": "a", "eq": 1, "gt": 0, "x1": 1, "x2": 2, "x3": 3, "x4": 4}}, ValueError,
     "exactly one operator family"),
    ({"filter": nest(129)}, ValueError, "must not nest filters more than 128 levels deep"),
    ({"filter": {"or": [nest(127), nest(128)]}}, ValueError, "must not nest filters more than 128 levels deep"),
]


@pytest.mark.parametrize("request_obj, error, message", BAD_NODE_REQUESTS)
def test_malformed_node_requests_fail_before_the_engine(db, request_obj, error, message):
    for method in (db.query_node_ids, db.query_nodes, db.explain_node_query):
        with pytest.raises(error, match=message):
            method(request_obj)
    # Parsing comes first: a closed database still reports the request's own fault.
    db.close()
    for method in (db.query_node_ids, db.query_nodes, db.explain_node_query):
        with pytest.raises(error, match=message):
            method(request_obj)


class FieldName(str):
    """A str subclass as a request key: equal to the plain name, so the request means the same."""


def test_filter_keys_of_a_str_subclass_mean_the_plain_names(db):
    ids = db.batch_upsert_nodes([{"labels": ["P"], "key": f"k{i}", "props": {"a": i % 3}} for i in range(9)])
    plain = {"and": [{"property": "a", "eq": 1}, {"not": {"property": "a", "gte": 2}}]}
    subclassed = {FieldName("and"): [{FieldName("property"): "a", FieldName("eq"): 1},
                                     {"not": {"property": "a", FieldName("gte"): 2}}]}
    want = [ids[i] for i in range(9) if i % 3 == 1]
    for tree in (plain, subclassed):
        assert list(db.query_node_ids({"label_filter": {"labels": ["P"]}, "filter": tree}).items) == want


def test_deep_filters_are_refused_far_beyond_the_cap(db):
    with pytest.raises(ValueError, match="128 levels"):
        db.query_node_ids({"allow_full_scan": True, "filter": nest(100000)})
    # The deepest accepted tree reaches the engine and runs.
    a = db.upsert_node(["P"], "a", props={"a": 1})
    b = db.upsert_node(["P"], "b")
    assert list(db.query_node_ids({"allow_full_scan": True, "filter": nest(128)}).items) == [b]
    assert list(db.query_node_ids({"allow_full_scan": True, "filter": nest(127)}).items) == [a]


class ToDict:
    def __init__(self, payload):
        self.payload = payload

    def to_dict(self):
        return self.payload


def test_request_fields_read_alike_whatever_the_dict(db):
    """A request answers alike whether its keys are all str, some are not, or there are many of them, and a
    value whose conversion empties the request dict neither breaks the parse nor changes what was asked."""
    ids = [db.upsert_node(["P"], f"k{i}", props={"n": i % 3}) for i in range(9)]
    base = {"label_filter": {"labels": ["P"]}, "filter": {"property": "n", "eq": 1}, "limit": 2}
    want = list(db.query_node_ids(base).items)
    assert want == [ids[1], ids[4]]
    request = dict(base)

    class Emptying:
        def __index__(self):
            request.clear()
            return 2

    request["limit"] = Emptying()
    many = {**base, **{f"unused{i}": i for i in range(20)}}
    for form in ({**base, 1: "not a str key"}, many, request):
        assert list(db.query_node_ids(form).items) == want
    assert request == {}
    # The retired fields are refused on every path, the label first.
    for extra in ({1: 0}, {f"unused{i}": i for i in range(20)}):
        with pytest.raises(ValueError, match="node query label is no longer supported"):
            db.query_node_ids({**base, "label": "P", "where": {}, **extra})
        with pytest.raises(ValueError, match="node query predicates are no longer supported"):
            db.query_node_ids({**base, "predicates": [], **extra})


def test_query_methods_basic_behaviour(db):
    ids = [db.upsert_node(["P"], f"k{i}", props={"n": i}) for i in range(5)]
    q = db.upsert_node(["Q"], "q0", props={"n": 1})
    page = db.query_node_ids({"label_filter": {"labels": ["P"]}})
    assert (list(page.items), page.next_cursor) == (ids, None)
    # Ignored keys, order_by spellings, an object with to_dict, limit 0 meaning no limit.
    for request in ({"label_filter": {"labels": ["P"]}, "sort": 1, "order_by": "nodeIdAsc"},
                    ToDict({"label_filter": {"labels": ["P"]}, "order_by": "node_id_asc", "limit": 0})):
        assert list(db.query_node_ids(request).items) == ids
    # Repeated ids are searched once; keys need one resolved label.
    assert list(db.query_node_ids({"ids": [ids[3], ids[1], ids[3]]}).items) == [ids[1], ids[3]]
    assert list(db.query_node_ids({"keys": ("k1", "k4"), "label_filter": {"labels": ["P"]}}).items) == [ids[1],
                                                                                                          ids[4]]
    with pytest.raises(VelvaRootError, match="node query keys require exactly one resolved label"):
        db.query_node_ids({"keys": ["k1"], "label_filter": {"labels": ["P", "Q"], "mode": "any"}})
    assert list(db.query_node_ids({"keys": ["k1"], "label_filter": {"labels": ["Nope"]}}).items) == []
    with pytest.raises(VelvaRootError, match="node query requires label_filter, ids, keys, or allow_full_scan"):
        db.query_node_ids({})
    # A filter that can match nothing needs no driving input.
    assert list(db.query_node_ids({"filter": {"and": [{"property": "n", "eq": 1},
                                                      {"property": "n", "eq": 2}]}}).items) == []
    # A full scan with a filter, and the node values of query_nodes in the same order.
    request = {"allow_full_scan": True, "filter": {"property": "n", "eq": 1}}
    assert list(db.query_node_ids(request).items) == [ids[1], q]
    nodes = db.query_nodes(request)
    assert [(n.id, n.labels, n.key, n.props) for n in nodes.items] == [(ids[1], ["P"], "k1", {"n": 1}),
                                                                       (q, ["Q"], "q0", {"n": 1})]
    # Paging: limit 2 over three matches, then after the cursor.
    three = {"label_filter": {"labels": ["P"]}, "filter": {"property": "n", "gte": 2}, "limit": 2}
    first = db.query_node_ids(three)
    assert (list(first.items), first.next_cursor) == ([ids[2], ids[3]], ids[3])
    rest = db.query_node_ids(dict(three, after=first.next_cursor))
    assert (list(rest.items), rest.next_cursor) == ([ids[4]], None)
    full = db.query_nodes(dict(three, limit=3))
    assert ([n.id for n in full.items], full.next_cursor) == (ids[2:], None)
    # A limit far beyond any page size works without sizing anything by it.
    assert list(db.query_node_ids(dict(three, limit=2**64 - 1)).items) == ids[2:]
    db.close()
    with pytest.raises(VelvaRootError, match="Database is closed"):
        db.query_node_ids({"ids": [1]})
    with pytest.raises(VelvaRootError, match="Database is closed"):
        db.query_nodes({"ids": [1]})


def test_pattern_methods_name_their_replacements(db):
    for method, text in ((db.query_pattern, "query_pattern is unsupported; use query_graph_rows"),
                         (db.explain_pattern_query, "explain_pattern_query is unsupported; use explain_graph_rows")):
        with pytest.raises(VelvaRootError, match=text):
            method({})
        with pytest.raises(VelvaRootError, match=text):
            method(None)
        with pytest.raises(TypeError, match="_request"):
            method()
    db.close()
    with pytest.raises(VelvaRootError, match="query_pattern is unsupported"):
        db.query_pattern({})


# ---- Explain ---------------------------------------------------------------------------------------------

def label_entry(name, known, mode):
    return {"alias": None, "name": name, "known": known, "mode": mode}


def test_explain_node_query_describes_the_plan(db):
    p = [db.upsert_node(["P"], f"p{i}", props={"v": i % 4}) for i in range(12)]
    db.upsert_node(["Q"], "q", props={"v": 1})
    db.upsert_node(["P", "Q"], "pq")

    one = db.explain_node_query({"label_filter": {"labels": ["P"], "mode": "any"}})
    assert one == {"kind": "node_query",
                   "root": {"kind": "verify_node_filter", "input": {"kind": "node_label_index"}},
                   "estimated_candidates": 13, "warnings": [],
                   "notes": ["stale_node_label_membership_verification"],
                   "public_inputs": {"node_labels": [label_entry("P", True, "any")], "edge_labels": []}}
    any_of = db.explain_node_query({"label_filter": {"labels": ["P", "Q"], "mode": "any"}})
    assert any_of["root"] == {"kind": "verify_node_filter", "input": {"kind": "node_label_any_index"}}
    assert any_of["notes"] == ["node_label_any_dedupe_before_pagination", "node_label_any_final_verification",
                               "stale_node_label_membership_verification"]
    all_of = db.explain_node_query({"label_filter": {"labels": ["P", "Q"], "mode": "all"},
                                    "filter": {"property": "v", "exists": True}})
    assert all_of["root"] == {"kind": "verify_node_filter", "input": {"kind": "fallback_node_label_scan"}}
    assert all_of["notes"] == ["node_label_all_superset_verification", "stale_node_label_membership_verification"]
    assert all_of["warnings"] == ["using_fallback_scan", "verify_only_filter"]
    ids = db.explain_node_query({"ids": p[:3]})
    assert (ids["root"], ids["estimated_candidates"], ids["notes"]) == (
        {"kind": "verify_node_filter", "input": {"kind": "explicit_ids"}}, 3, [])
    unknown = db.explain_node_query({"label_filter": {"labels": ["Nope", "P"], "mode": "all"}})
    assert unknown == {"kind": "node_query",
                       "root": {"kind": "verify_node_filter", "input": {"kind": "empty_result"}},
                       "estimated_candidates": 0, "warnings": ["unknown_node_label"], "notes": [],
                       "public_inputs": {"node_labels": [label_entry("Nope", False, "all"),
                                                         label_entry("P", True, "all")], "edge_labels": []}}
    scan = db.explain_node_query({"allow_full_scan": True, "filter": {"property": "v", "eq": 1}})
    assert scan["root"] == {"kind": "verify_node_filter", "input": {"kind": "fallback_full_node_scan"}}
    assert scan["warnings"] == ["missing_ready_index", "full_scan_explicitly_allowed", "verify_only_filter"]
    assert scan["public_inputs"] == {"node_labels": [], "edge_labels": []}
    keys = db.explain_node_query({"keys": ["p1"], "label_filter": {"labels": ["Nope"]}})
    assert keys["warnings"] == ["unknown_node_label"] and keys["notes"] == []
    with pytest.raises(VelvaRootError, match="node query requires label_filter, ids, keys, or allow_full_scan"):
        db.explain_node_query({})
    db.close()
    with pytest.raises(VelvaRootError, match="Database is closed"):
        db.explain_node_query({"ids": [1]})


def test_explain_shows_index_sources_and_changes_nothing(db):
    ids = [db.upsert_node(["P"], f"p{i}", props={"v": i % 50, "w": i}) for i in range(400)]
    for spec in ({"kind": "equality", "fields": [{"source": "property", "key": "v"}]},
                 {"kind": "range", "fields": [{"source": "property", "key": "w"}]}):
        db.ensure_node_property_index("P", spec)
    wait_ready(db)
    request = {"label_filter": {"labels": ["P"]}, "filter": {"property": "v", "eq": 7}}
    plan = db.explain_node_query(request)
    assert plan["root"] == {"kind": "verify_node_filter", "input": {"kind": "property_equality_index"}}
    assert plan["estimated_candidates"] == 8 and plan["warnings"] == [] and plan["notes"] == []
    assert list(db.query_node_ids(request).items) == [n for i, n in enumerate(ids) if i % 50 == 7]
    both = {"label_filter": {"labels": ["P"]},
            "filter": {"and": [{"property": "v", "in": [3, 4]}, {"property": "w", "gte": 100, "lt": 110}]}}
    plan = db.explain_node_query(both)
    assert plan["root"]["input"]["kind"] == "intersect", plan
    kinds = sorted(i["kind"] for i in plan["root"]["input"]["inputs"])
    assert kinds == ["property_range_index", "union"], plan
    assert list(db.query_node_ids(both).items) == [ids[103], ids[104]]
    db.flush()
    # After a flush the estimates come from the segment's statistics; the answers stay.
    plan = db.explain_node_query(request)
    assert plan["root"]["input"]["kind"] == "property_equality_index"
    assert plan["estimated_candidates"] == 8
    assert list(db.query_node_ids(both).items) == [ids[103], ids[104]]
    broad = {"label_filter": {"labels": ["P"]}, "filter": {"property": "w", "gte": 0}}
    assert list(db.query_node_ids(broad).items) == ids
    assert run_pages(db, broad, 7) == ids


def test_explain_compound_source_details(tmp_path):
    # Everything stays in the memtable until the explicit flush below.
    db = VelvaRoot.open(str(tmp_path / "big"), compact_after_n_flushes=1000)
    ids = [db.upsert_node(["P"], f"p{i}", props={"country": ["fr", "de"][i % 2], "age": i}) for i in range(200)]
    spec = {"kind": "range", "fields": [{"source": "property", "key": "country"},
                                        {"source": "property", "key": "age"}]}
    info = db.ensure_node_property_index("P", spec)
    wait_ready(db)
    request = {"label_filter": {"labels": ["P"]},
               "filter": {"and": [{"property": "country", "eq": "fr"}, {"property": "age", "gte": 30, "lt": 40}]}}
    expected = [ids[i] for i in range(30, 40, 2)]
    details = {"index_id": info.index_id, "target_kind": "node", "label": "P", "kind": "range",
               "fields": [{"key": "country", "source": "property"}, {"key": "age", "source": "property"}],
               "compound": True, "matched_prefix_len": 1, "range_field": {"key": "age", "source": "property"},
               "in_expansions": 1, "estimated_candidates": 5, "coverage": "memtable-only",
               "residual_predicates": 0, "final_verification": True, "fallback_reason": None}
    plan = db.explain_node_query(request)
    assert plan["root"] == {"kind": "verify_node_filter",
                            "input": {"kind": "compound_range_index", "details": details}}, plan
    assert plan["estimated_candidates"] == 5
    assert list(db.query_node_ids(request).items) == expected
    db.flush()
    # The segment's statistics cover it: 12 of the 200 ages fall in the buckets that meet [30, 40), a share
    # of the 100 postings under "fr" of 12 x 100 / 200 = 6.
    plan = db.explain_node_query(request)
    assert plan["root"]["input"]["details"] == dict(details, coverage="complete", estimated_candidates=6)
    assert list(db.query_node_ids(request).items) == expected
    # Two countries expand to two probes; the range alone does not fix the first field.
    both = {"label_filter": {"labels": ["P"]},
            "filter": {"and": [{"property": "country", "in": ["fr", "de"]}, {"property": "age", "lt": 4}]}}
    plan = db.explain_node_query(both)
    assert plan["root"]["input"]["details"]["in_expansions"] == 2
    assert list(db.query_node_ids(both).items) == ids[:4]
    alone = {"label_filter": {"labels": ["P"]}, "filter": {"property": "age", "lt": 4}}
    plan = db.explain_node_query(alone)
    assert "compound_index_prefix_not_satisfied" in plan["warnings"]
    assert list(db.query_node_ids(alone).items) == ids[:4]
    db.close()


# ---- Answers against a model ----------------------------------------------------------------------------

VALUES = [1, 2, 2.0, 3, -4, 7.5, UINT_BIG, float(2**53), 2**53, "s", "t"]
NUMBERS = [v for v in VALUES if not isinstance(v, str)]


def stored(v):
    """The value as the engine keeps it: an int beyond the signed 64-bit range becomes the nearest float."""
    if isinstance(v, int) and not isinstance(v, bool) and not -(2**63) <= v < 2**63:
        return float(v)
    return v


def is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def same_value(a, b):
    if is_number(a) and is_number(b):
        return a == b  # Python compares int and float exactly
    return type(a) is type(b) and a == b


def in_range(v, lower, upper):
    if not is_number(v):
        return False
    if lower is not None:
        op, bound = lower
        if not (v > bound if op == "gt" else v >= bound):
            return False
    if upper is not None:
        op, bound = upper
        if not (v < bound if op == "lt" else v <= bound):
            return False
    return True


def model_match(tree, node):
    props = node["props"]
    if "and" in tree:
        return all(model_match(c, node) for c in tree["and"])
    if "or" in tree:
        return any(model_match(c, node) for c in tree["or"])
    if "not" in tree:
        return not model_match(tree["not"], node)
    if "updated_at" in tree:
        r = tree["updated_at"]
        return r.get("gte", -2**63) <= node["updated_at"] <= r.get("lte", 2**63 - 1)
    key = tree["property"]
    if "exists" in tree:
        return key in props
    if "missing" in tree:
        return key not in props
    if key not in props:
        return False
    v = props[key]
    if "eq" in tree:
        return same_value(v, stored(tree["eq"]))
    if "in" in tree:
        return any(same_value(v, stored(x)) for x in tree["in"])
    lower = ("gt", stored(tree["gt"])) if "gt" in tree else ("gte", stored(tree["gte"])) if "gte" in tree else None
    upper = ("lt", stored(tree["lt"])) if "lt" in tree else ("lte", stored(tree["lte"])) if "lte" in tree else None
    return in_range(v, lower, upper)


def random_leaf(rng, stamps):
    key = rng.choice(["v", "v", "v", "w"])
    roll = rng.random()
    if roll < 0.35:
        return {"property": key, "eq": rng.choice(VALUES)}
    if roll < 0.5:
        return {"property": key, "in": rng.sample(VALUES, rng.randrange(1, 4))}
    if roll < 0.75:
        tree = {"property": key}
        a, b = sorted(rng.sample(NUMBERS, 2))
        if rng.random() < 0.7:
            tree[rng.choice(["gt", "gte"])] = a
        if rng.random() < 0.7 or len(tree) == 1:
            tree[rng.choice(["lt", "lte"])] = b
        return tree
    if roll < 0.85 and stamps:
        a, b = sorted(rng.sample(stamps, 2)) if len(stamps) > 1 else (stamps[0], stamps[0])
        return {"updated_at": {"gte": a, "lte": b}}
    return {"property": key, rng.choice(["exists", "missing"]): True}


def random_filter(rng, stamps, depth=0):
    roll = rng.random()
    if depth >= 2 or roll < 0.55:
        return random_leaf(rng, stamps)
    if roll < 0.75:
        return {"and": [random_filter(rng, stamps, depth + 1) for _ in range(rng.randrange(1, 4))]}
    if roll < 0.92:
        return {"or": [random_filter(rng, stamps, depth + 1) for _ in range(rng.randrange(1, 4))]}
    return {"not": random_filter(rng, stamps, depth + 1)}


class Model:
    def __init__(self, db, rng):
        self.db = db
        self.rng = rng
        self.nodes = {}  # id -> {"labels", "key", "props", "weight"}
        self.keys = {}  # (label, key) -> id

    def random_props(self):
        props = {}
        if self.rng.random() < 0.85:
            props["v"] = self.rng.choice(VALUES)
        if self.rng.random() < 0.6:
            props["w"] = self.rng.choice(NUMBERS)
        return props

    @staticmethod
    def kept(props):
        return {k: stored(v) for k, v in props.items()}

    def upsert(self):
        labels = self.rng.choice([["P"], ["Q"], ["P", "Q"], ["P"]])
        key = f"k{self.rng.randrange(300)}"
        owners = {self.keys[(label, key)] for label in labels if (label, key) in self.keys}
        if len(owners) > 1:
            return  # the labels' keys name different nodes: the engine refuses such an upsert
        props = self.random_props()
        weight = self.rng.choice([1.0, 1.0, 0.25])
        node_id = self.db.upsert_node(labels, key, props=props, weight=weight)
        assert owners in (set(), {node_id})
        node = self.nodes.get(node_id)
        if node is not None:
            # An upsert replaces the label set, the properties and the weight.
            for label in node["labels"]:
                self.keys.pop((label, key), None)
        self.nodes[node_id] = {"labels": set(labels), "key": key, "props": self.kept(props), "weight": weight}
        for label in labels:
            self.keys[(label, key)] = node_id

    def relabel(self):
        node_id = self.rng.choice(sorted(self.nodes))
        node = self.nodes[node_id]
        label = self.rng.choice(["P", "Q"])
        if label in node["labels"]:
            if len(node["labels"]) > 1:
                self.db.remove_node_label(node_id, label)
                node["labels"].discard(label)
                self.keys.pop((label, node["key"]), None)
        elif (label, node["key"]) not in self.keys:
            self.db.add_node_label(node_id, label)
            node["labels"].add(label)
            self.keys[(label, node["key"])] = node_id

    def delete(self, move_key):
        node_id = self.rng.choice(sorted(self.nodes))
        node = self.nodes.pop(node_id)
        self.db.delete_node(node_id)
        for label in node["labels"]:
            self.keys.pop((label, node["key"]), None)
        if move_key:
            # The key moves on to a new node.
            labels = sorted(node["labels"])
            props = self.random_props()
            new_id = self.db.upsert_node(labels, node["key"], props=props)
            self.nodes[new_id] = {"labels": set(labels), "key": node["key"], "props": self.kept(props), "weight": 1.0}
            for label in labels:
                self.keys[(label, node["key"])] = new_id

    def round(self, count):
        for _ in range(count):
            roll = self.rng.random()
            if roll < 0.75 or len(self.nodes) < 10:
                self.upsert()
            elif roll < 0.87:
                self.relabel()
            else:
                self.delete(move_key=self.rng.random() < 0.5)

    def visible(self):
        """The nodes a read sees: the prune policy hides light Q nodes."""
        out = {}
        for node_id, node in self.nodes.items():
            if "Q" in node["labels"] and node["weight"] < 0.5:
                continue
            out[node_id] = node
        return out


def run_pages(db, request, limit):
    ids, after = [], None
    for _ in range(100000):
        page = db.query_node_ids(dict(request, limit=limit, after=after))
        items = list(page.items)
        assert len(items) <= limit
        ids.extend(items)
        if page.next_cursor is None:
            return ids
        assert items and page.next_cursor == items[-1]
        after = page.next_cursor
    raise AssertionError("paging did not end")


def check_queries(db, model, rng, seed, stage, count=60):
    visible = model.visible()
    stamps = []
    for node_id, node in visible.items():
        node["updated_at"] = db.get_node(node_id).updated_at
        stamps.append(node["updated_at"])
    all_ids = sorted(visible)
    for i in range(count):
        request = {}
        labels = rng.choice([["P"], ["Q"], ["P", "Q"], ["P", "Nope"]])
        mode = rng.choice(["any", "all"])
        drive = rng.random()
        if drive < 0.6:
            request["label_filter"] = {"labels": labels, "mode": mode}
        elif drive < 0.75:
            request["ids"] = rng.sample(all_ids + [10**9], min(len(all_ids), rng.randrange(1, 40)))
        elif drive < 0.85:
            label = rng.choice(["P", "Q"])
            request["label_filter"] = {"labels": [label]}
            request["keys"] = [f"k{rng.randrange(300)}" for _ in range(rng.randrange(1, 30))]
        else:
            request["allow_full_scan"] = True
        if rng.random() < 0.85:
            request["filter"] = random_filter(rng, stamps)

        def admits(node_id, node):
            if "label_filter" in request:
                lf = request["label_filter"]
                names = lf["labels"]
                if lf.get("mode", "all") == "all":
                    if not all(n in node["labels"] for n in names):
                        return False
                elif not any(n in node["labels"] for n in names):
                    return False
            if "ids" in request and node_id not in request["ids"]:
                return False
            if "keys" in request and node["key"] not in request["keys"]:
                return False
            if "filter" in request and not model_match(request["filter"], node):
                return False
            return True

        expected = sorted(n for n, node in visible.items() if admits(n, node))
        got = list(db.query_node_ids(request).items)
        context = (seed, stage, i, request)
        if got != expected:
            print("request:", request)
            print("explain:", db.explain_node_query(request))
            print("missing:", sorted(set(expected) - set(got)), "extra:", sorted(set(got) - set(expected)))
        assert got == expected, context
        if i % 4 == 0:
            nodes = db.query_nodes(request).items
            assert [n.id for n in nodes] == expected, context
            for n in nodes:
                assert n.props == visible[n.id]["props"], context
        if i % 3 == 0:
            assert run_pages(db, request, rng.randrange(1, 6)) == expected, context


def wait_ready(db, timeout=60.0):
    deadline = time.monotonic() + timeout
    while any(i.state == "building" for i in db.list_node_property_indexes()):
        assert time.monotonic() < deadline
        time.sleep(0.005)


INDEX_SPECS = [
    ("equality", {"kind": "equality", "fields": [{"source": "property", "key": "v"}]}),
    ("range", {"kind": "range", "fields": [{"source": "property", "key": "v"}]}),
    ("compound", {"kind": "equality", "fields": [{"source": "property", "key": "v"},
                                                 {"source": "property", "key": "w"}]}),
    ("compound range", {"kind": "range", "fields": [{"source": "property", "key": "w"},
                                                    {"source": "property", "key": "v"}]}),
]


def damage(path, pattern, offset):
    files = glob.glob(os.path.join(path, "segments", "*", pattern))
    files += glob.glob(os.path.join(path, "segments", "*", "secondary_indexes", pattern))
    for name in files:
        with open(name, "r+b") as handle:
            size = handle.seek(0, os.SEEK_END)
            handle.seek(min(offset, max(size - 8, 0)))
            handle.write(b"\xff\x00\xff\x00\x13\x37\x00\x10")
    return files


@pytest.mark.parametrize("index_names", [(), ("equality",), ("range",), ("compound", "compound range"),
                                         ("equality", "range", "compound", "compound range")])
def test_node_queries_agree_with_a_model(tmp_path, index_names):
    seed = int(os.environ.get("VELVAROOT_TEST_SEED", random.randrange(2**32)))
    rng = random.Random(seed)
    path = str(tmp_path / "db")
    options = dict(memtable_flush_threshold=6000, compact_after_n_flushes=1000)
    db = VelvaRoot.open(path, **options)
    model = Model(db, rng)
    try:
        model.round(250)
        db.flush()
        model.round(200)
        for name, spec in INDEX_SPECS:
            if name in index_names:
                db.ensure_node_property_index("P", spec)
                if name.startswith("compound"):
                    # On both labels, so that an any-of label set unites one compound source per label.
                    db.ensure_node_property_index("Q", spec)
        model.round(150)
        db.flush()
        wait_ready(db)
        model.round(120)  # some stays in memtables
        db.set_prune_policy("light", max_weight=0.5, label="Q")
        check_queries(db, model, rng, seed, "mixed sources")
    finally:
        db.close()

    # Damaged statistics and sidecars change no answer.
    stats = damage(path, "planner_stats*.dat", 40)
    assert stats, "segments carry statistics"
    damage(path, "*prop*", 200)
    damage(path, "*compound*", 200)
    db = VelvaRoot.open(path, **options)
    model.db = db
    try:
        check_queries(db, model, rng, seed, "damaged")
    finally:
        db.close()
