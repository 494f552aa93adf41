"""Edge queries (query_edges, query_edge_ids) against a plain Python model.

The graph is spread over the active memtable, frozen memtables and several segments (small flush threshold,
no compaction) with deleted, invalidated and overwritten edges, so every candidate source must merge newer
versions over older ones; each answer must be exactly the ids a plain filter over the model gives.
"""

import glob
import math
import os
import random
import struct
import time

import pytest

from velvaroot import VelvaRoot, VelvaRootError

OPEN = 2**63 - 1
FUTURE = 4_000_000_000_000
WEIGHTS = [0.25, 0.5, 1.0, 2.0, 3.5]
VALUES = [1, 2, 2.0, 3, -4, 7.5, "s", "t"]
NUMBERS = [v for v in VALUES if not isinstance(v, str)]
STAMPS = [0, 500, 1000, 2500, 2600, 3000, 4000, 5000, 6000, FUTURE]


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def same_value(a, b):
    if is_number(a) and is_number(b):
        return a == b
    return type(a) is type(b) and a == b


def bounded(v, r):
    if "gt" in r and not v > r["gt"]:
        return False
    if "gte" in r and not v >= r["gte"]:
        return False
    if "lt" in r and not v < r["lt"]:
        return False
    if "lte" in r and not v <= r["lte"]:
        return False
    return True


def edge_match(tree, e):
    if "and" in tree:
        return all(edge_match(c, e) for c in tree["and"])
    if "or" in tree:
        return any(edge_match(c, e) for c in tree["or"])
    if "not" in tree:
        return not edge_match(tree["not"], e)
    if "weight" in tree:
        return bounded(f32(e["weight"]), tree["weight"])
    if "valid_at" in tree:
        return e["valid_from"] <= tree["valid_at"] < e["valid_to"]
    for field in ("valid_from", "valid_to", "updated_at"):
        if field in tree:
            return bounded(e[field], tree[field])
    props, key = e["props"], tree["property"]
    if "exists" in tree:
        return key in props
    if "missing" in tree:
        return key not in props
    if key not in props:
        return False
    v = props[key]
    if "eq" in tree:
        return same_value(v, tree["eq"])
    if "in" in tree:
        return any(same_value(v, x) for x in tree["in"])
    return is_number(v) and bounded(v, {k: tree[k] for k in ("gt", "gte", "lt", "lte") if k in tree})


def random_range(rng, choices):
    a, b = sorted(rng.sample(choices, 2))
    r = {}
    if rng.random() < 0.7:
        r[rng.choice(["gt", "gte"])] = a
    if rng.random() < 0.7 or not r:
        r[rng.choice(["lt", "lte"])] = b
    return r


def random_leaf(rng, updated):
    roll = rng.random()
    key = rng.choice(["v", "v", "w"])
    if roll < 0.2:
        return {"property": key, "eq": rng.choice(VALUES)}
    if roll < 0.3:
        return {"property": key, "in": rng.sample(VALUES, rng.randrange(1, 4))}
    if roll < 0.45:
        return dict({"property": key}, **random_range(rng, NUMBERS))
    if roll < 0.6:
        return {"weight": random_range(rng, WEIGHTS)}
    if roll < 0.7:
        return {"valid_at": rng.choice(STAMPS)}
    if roll < 0.78:
        return {rng.choice(["valid_from", "valid_to"]): {"gte": rng.choice(STAMPS[:5]), "lte": rng.choice(STAMPS[4:])}}
    if roll < 0.88 and len(updated) > 1:
        a, b = sorted(rng.sample(updated, 2))
        return {"updated_at": {"gte": a, "lte": b}}
    return {"property": key, rng.choice(["exists", "missing"]): True}


def random_filter(rng, updated, depth=0):
    roll = rng.random()
    if depth >= 2 or roll < 0.55:
        return random_leaf(rng, updated)
    if roll < 0.75:
        return {"and": [random_filter(rng, updated, depth + 1) for _ in range(rng.randrange(1, 4))]}
    if roll < 0.92:
        return {"or": [random_filter(rng, updated, depth + 1) for _ in range(rng.randrange(1, 4))]}
    return {"not": random_filter(rng, updated, depth + 1)}


class Model:
    def __init__(self, db, rng):
        self.db = db
        self.rng = rng
        self.nodes = {}  # id -> (label, weight)
        self.edges = {}  # id -> dict(from, to, label, weight, valid_from, valid_to, props)

    def random_props(self):
        props = {}
        if self.rng.random() < 0.8:
            props["v"] = self.rng.choice(VALUES)
        if self.rng.random() < 0.5:
            props["w"] = self.rng.choice(NUMBERS)
        return props

    def upsert(self, a, b, label):
        props = self.random_props()
        # Infinite weights too: an open side of a weight range takes them.
        w = self.rng.choice(WEIGHTS + [math.inf])
        vf, vt = self.rng.choice([0, 1000, 2500]), self.rng.choice([5000, FUTURE, OPEN])
        eid = self.db.upsert_edge(a, b, label, weight=w, valid_from=vf, valid_to=vt, props=props)
        # A new version replaces the weight, the validity and every property.
        self.edges[eid] = {"from": a, "to": b, "label": label, "weight": w, "valid_from": vf, "valid_to": vt,
                           "props": props}

    def round(self, count):
        rng = self.rng
        for i in range(count):
            roll = rng.random()
            if len(self.nodes) < 12 or roll < 0.08:
                label, weight = rng.choice([("N", 1.0), ("M", 1.0), ("M", 0.25)])
                node_id = self.db.upsert_node([label], f"n{len(self.nodes)}-{rng.random()}", weight=weight,
                                              props={"pad": "x" * 60})
                self.nodes[node_id] = (label, weight)
            elif roll < 0.1:
                # A deleted node takes its edges along: reads no longer see them.
                node_id = rng.choice(sorted(self.nodes))
                self.db.delete_node(node_id)
                del self.nodes[node_id]
                for eid in [k for k, e in self.edges.items() if node_id in (e["from"], e["to"])]:
                    del self.edges[eid]
            elif roll < 0.6 or not self.edges:
                ends = sorted(self.nodes)
                self.upsert(rng.choice(ends), rng.choice(ends), rng.choice(["E", "E", "F"]))
            elif roll < 0.75:
                e = self.edges[rng.choice(sorted(self.edges))]
                self.upsert(e["from"], e["to"], e["label"])  # overwrite through the same triple
            elif roll < 0.85:
                eid = rng.choice(sorted(self.edges))
                self.db.invalidate_edge(eid, 3000)
                self.edges[eid]["valid_to"] = 3000
            else:
                eid = rng.choice(sorted(self.edges))
                self.db.delete_edge(eid)
                del self.edges[eid]


def run_pages(db, request, limit):
    ids, after = [], None
    for _ in range(100000):
        page = db.query_edge_ids(dict(request, limit=limit, after=after))
        items = list(page.items)
        assert len(items) <= limit
        ids.extend(items)
        if page.next_cursor is None:
            return ids
        assert items and page.next_cursor == items[-1]
        after = page.next_cursor
    raise AssertionError("paging did not end")


def random_request(rng, model, node_ids, edge_ids):
    request = {}
    drive = rng.random()
    if drive < 0.2:
        request["label"] = rng.choice(["E", "F", "Nope"])
    elif drive < 0.35:
        request["ids"] = rng.sample(edge_ids + [10**9], min(len(edge_ids) + 1, rng.randrange(1, 40)))
    elif drive < 0.5:
        request["from_ids"] = rng.sample(node_ids, rng.randrange(1, 4))
    elif drive < 0.6:
        request["to_ids"] = rng.sample(node_ids, rng.randrange(1, 4))
    elif drive < 0.7:
        request["endpoint_ids"] = rng.sample(node_ids, rng.randrange(1, 4))
    elif drive < 0.8:
        # The exact triple, for a stored edge or a random pair.
        if rng.random() < 0.7 and model.edges:
            e = model.edges[rng.choice(edge_ids)]
            request.update(from_ids=[e["from"]], to_ids=[e["to"]], label=e["label"])
        else:
            request.update(from_ids=[rng.choice(node_ids)], to_ids=[rng.choice(node_ids)], label="E")
    elif drive < 0.9:
        request["allow_full_scan"] = True
    else:
        # Only a metadata filter drives the query.
        request["filter"] = rng.choice([{"weight": random_range(rng, WEIGHTS)}, {"valid_at": rng.choice(STAMPS)}])
    if rng.random() < 0.3 and "label" not in request:
        request["label"] = rng.choice(["E", "F"])
    if rng.random() < 0.25 and "from_ids" not in request and "to_ids" not in request:
        request["endpoint_ids"] = rng.sample(node_ids, rng.randrange(1, 5))
    if "filter" not in request and rng.random() < 0.8:
        request["filter"] = random_filter(rng, model.updated)
    return request


def admits(request, eid, e):
    if "label" in request and e["label"] != request["label"]:
        return False
    if "ids" in request and eid not in request["ids"]:
        return False
    if "from_ids" in request and e["from"] not in request["from_ids"]:
        return False
    if "to_ids" in request and e["to"] not in request["to_ids"]:
        return False
    if "endpoint_ids" in request and e["from"] not in request["endpoint_ids"] and e["to"] not in request[
            "endpoint_ids"]:
        return False
    return "filter" not in request or edge_match(request["filter"], e)


def check_queries(db, model, rng, seed, stage, count=80):
    # The prune policy hides light M nodes, and with them every edge they end.
    hidden = {n for n, (label, weight) in model.nodes.items() if label == "M" and weight < 0.5}
    visible = {k: e for k, e in model.edges.items() if e["from"] not in hidden and e["to"] not in hidden}
    for eid, e in model.edges.items():
        # Reads hide an edge with a hidden endpoint, get_edge included.
        got = db.get_edge(eid)
        assert (got is None) == (eid not in visible), eid
        if got is not None:
            e["updated_at"] = got.updated_at
    model.updated = sorted({e["updated_at"] for e in model.edges.values() if "updated_at" in e})
    node_ids = list(model.nodes)
    edge_ids = sorted(model.edges)
    for i in range(count):
        request = random_request(rng, model, node_ids, edge_ids)
        expected = sorted(eid for eid, e in visible.items() if admits(request, eid, e))
        context = (seed, stage, i, request)
        got = list(db.query_edge_ids(request).items)
        assert got == expected, context
        if i % 4 == 0:
            page = db.query_edges(request)
            assert [e.id for e in page.items] == expected, context
            for view in page.items:
                e = model.edges[view.id]
                assert (view.from_id, view.to_id, view.label) == (e["from"], e["to"], e["label"]), context
                assert (view.weight, view.valid_to, view.props) == (f32(e["weight"]), e["valid_to"], e["props"]), \
                    context
        if i % 3 == 0:
            assert run_pages(db, request, rng.randrange(1, 6)) == expected, context
    # A label and endpoints alone, the commonest neighbourhood question, in every page form.
    for i in range(count // 4):
        request = {"label": rng.choice(["E", "F"]), "endpoint_ids": rng.sample(node_ids, rng.randrange(1, 4))}
        expected = sorted(eid for eid, e in visible.items() if admits(request, eid, e))
        context = (seed, stage, "endpoints", i, request)
        assert list(db.query_edge_ids(request).items) == expected, context
        assert [e.id for e in db.query_edges(request).items] == expected, context
        assert run_pages(db, request, rng.randrange(1, 4)) == expected, context


def wait_ready(db, timeout=60.0):
    deadline = time.monotonic() + timeout
    while any(i.state == "building" for i in db.list_edge_property_indexes()):
        assert time.monotonic() < deadline
        time.sleep(0.005)


EDGE_INDEXES = {
    "equality": {"kind": "equality", "fields": [{"source": "property", "key": "v"}]},
    "range": {"kind": "range", "fields": [{"source": "property", "key": "w"}]},
    "range v": {"kind": "range", "fields": [{"source": "property", "key": "v"}]},
    "compound": {"kind": "equality", "fields": [{"source": "property", "key": "v"}, {"source": "property", "key": "w"}]},
    "compound range": {"kind": "range", "fields": [{"source": "property", "key": "v"},
                                                   {"source": "property", "key": "w"}]},
    "compound weight": {"kind": "range", "fields": [{"source": "property", "key": "v"},
                                                    {"source": "metadata", "field": "weight"}]},
    "compound valid_to": {"kind": "range", "fields": [{"source": "property", "key": "v"},
                                                      {"source": "metadata", "field": "valid_to"}]},
}


def damage(path, pattern, offset):
    """Overwrites eight bytes of every segment file matching the pattern; returns the files."""
    files = glob.glob(os.path.join(path, "segments", "*", pattern))
    files += glob.glob(os.path.join(path, "segments", "*", "secondary_indexes", pattern))
    for name in files:
        with open(name, "r+b") as handle:
            size = handle.seek(0, os.SEEK_END)
            handle.seek(min(offset, max(size - 8, 0)))
            handle.write(b"\xff\x00\xff\x00\x13\x37\x00\x10")
    return files


@pytest.mark.parametrize("index_names", [(), ("equality",), ("equality", "range"), ("range v", "compound"),
                                         ("equality", "range", "compound range"),
                                         ("compound weight", "compound valid_to")])
def test_edge_queries_agree_with_a_model(tmp_path, index_names):
    seed = int(os.environ.get("VELVAROOT_TEST_SEED", random.randrange(2**32)))
    rng = random.Random(seed)
    path = str(tmp_path / "db")
    # Unique triples: writing a stored edge's triple again overwrites that edge.
    options = dict(memtable_flush_threshold=8192, compact_after_n_flushes=1000, edge_uniqueness=True)
    db = VelvaRoot.open(path, **options)
    model = Model(db, rng)
    try:
        model.round(150)
        db.flush()
        model.round(150)
        for name in index_names:
            db.ensure_edge_property_index("E", EDGE_INDEXES[name])
        db.flush()
        model.round(200)  # past the small threshold: frozen memtables on the way to segments
        wait_ready(db)
        model.round(60)  # the newest versions stay in the active memtable
        db.set_prune_policy("light", max_weight=0.5, label="M")
        check_queries(db, model, rng, seed, "mixed sources")
    finally:
        db.close()

    # Damaged index sidecars and statistics change no answer: each lookup falls back to another source.
    damaged = damage(path, "*edge_prop*", 200) + damage(path, "*compound*", 200)
    assert bool(damaged) == bool(index_names)
    damage(path, "planner_stats*.dat", 40)
    db = VelvaRoot.open(path, **options)
    model.db = db
    try:
        check_queries(db, model, rng, seed, "damaged")
    finally:
        db.close()


# ---- Requests, errors and paging ---------------------------------------------------------------------------

BAD_EDGE_REQUESTS = [
    ([1, 2], TypeError, r"edge query request must be a dict or expose to_dict\(\)"),
    ("E", TypeError, r"edge query request must be a dict or expose to_dict\(\)"),
    ({"label": 3}, TypeError, None),
    ({"label": "E", "limit": True}, TypeError, "edge query limit must be an integer, not bool"),
    ({"label": "E", "limit": -1}, OverflowError, None),
    ({"label": "E", "after": False}, TypeError, "edge query after must be an integer, not bool"),
    ({"ids": [1, False]}, TypeError, r"edge query ids\[1\] must be an integer, not bool"),
    ({"from_ids": (1,)}, TypeError, None),
    ({"to_ids": [1, "x"]}, TypeError, None),
    ({"endpoint_ids": [-1]}, OverflowError, None),
    ({"label": "E", "where": {}, "limit": True}, ValueError, "edge query where is no longer supported; use filter"),
    ({"label": "E", "predicates": []}, ValueError, "edge query predicates are no longer supported; use filter"),
    ({"allow_full_scan": 1}, TypeError, None),
    ({"label": "E", "filter": []}, TypeError, "edge query filter must be a dict"),
    ({"label": "E", "filter": {}}, ValueError, "edge query filter must not be an empty object"),
    ({"label": "E", "filter": {"key": {"eq": "a"}}}, ValueError,
     "edge query filter must contain exactly one boolean tag or leaf selector"),
    ({"label": "E", "filter": {"weight": {"gt": "x"}}}, ValueError, "edge query filter weight gt must be a number"),
    ({"label": "E", "filter": {"weight": {}}}, ValueError, "requires at least one of gt, gte, lt, or lte"),
    ({"label": "E", "filter": {"valid_at": True}}, TypeError, "edge query filter valid_at must be an integer, not bool"),
    ({"label": "E", "filter": {"valid_from": {"gt": 1, "gte": 2}}}, ValueError,
     "valid_from range predicate cannot specify both gt and gte"),
    ({"label": "E", "filter": {"updated_at": {"gt": True}}}, TypeError,
     "edge query filter updated_at gt must be an integer, not bool"),
    ({"label": "E", "filter": {"property": "a", "eq": 1, "gt": 0}}, ValueError, "exactly one operator family"),
    ({"label": "E", "filter": {"or": [{"property": "a", "exists": True}], "x": 1}}, ValueError,
     "edge query filter does not accept field 'x'"),
]


@pytest.mark.parametrize("request_obj, error, message", BAD_EDGE_REQUESTS)
def test_malformed_edge_requests_fail_before_the_engine(db, request_obj, error, message):
    for method in (db.query_edge_ids, db.query_edges):
        with pytest.raises(error, match=message):
            method(request_obj)
    # Parsing comes first: a closed database still reports the request's own fault.
    db.close()
    for method in (db.query_edge_ids, db.query_edges):
        with pytest.raises(error, match=message):
            method(request_obj)


@pytest.mark.parametrize("request_obj, message", [
    ({}, "edge query requires label, ids, from_ids, to_ids, endpoint_ids, metadata filter, or allow_full_scan"),
    ({"filter": {"not": {"weight": {"gt": 1}}}}, "metadata filter, or allow_full_scan"),
    ({"filter": {"property": "a", "eq": 1}}, "metadata filter, or allow_full_scan"),
])
def test_edge_queries_without_a_driving_input_are_refused(db, request_obj, message):
    for method in (db.query_edge_ids, db.query_edges):
        with pytest.raises(VelvaRootError, match=message):
            method(request_obj)


class ToDict:
    def __init__(self, payload):
        self.payload = payload

    def to_dict(self):
        return self.payload


def test_edge_query_pages_and_results(db):
    a, b, c = (db.upsert_node(["N"], k) for k in "abc")
    e = [db.upsert_edge(a, b, "E", props={"n": 1}), db.upsert_edge(b, c, "E", props={"n": 2}),
         db.upsert_edge(a, c, "F", weight=2.0), db.upsert_edge(c, a, "E", props={"n": 1})]
    matching = [e[0], e[3]]
    request = {"label": "E", "filter": {"property": "n", "eq": 1}}
    assert list(db.query_edge_ids(request).items) == matching
    assert list(db.query_edge_ids(ToDict(request)).items) == matching
    page = db.query_edges(request)
    assert [(v.id, v.label, v.from_id, v.to_id) for v in page.items] == [(e[0], "E", a, b), (e[3], "E", c, a)]
    assert page.next_cursor is None and len(page) == 2
    # A limit of 1 over two matches: the first page names its last id, the second ends the walk.
    first = db.query_edge_ids(dict(request, limit=1))
    assert (list(first.items), first.next_cursor) == ([e[0]], e[0])
    second = db.query_edges(dict(request, limit=1, after=first.next_cursor))
    assert ([v.id for v in second.items], second.next_cursor) == ([e[3]], None)
    # The largest limit reads and allocates no more than the matches need, whatever the driver.
    for driver in ({"label": "E"}, {"allow_full_scan": True}, {"endpoint_ids": [a]}, {"ids": e},
                   {"filter": {"weight": {"gte": 0.0}}}, {"from_ids": [a], "to_ids": [b], "label": "E"}):
        got = db.query_edge_ids(dict(driver, limit=2**64 - 1))
        assert got.next_cursor is None and len(got.items) >= 1, driver
    assert list(db.query_edge_ids({"label": "E", "after": 2**64 - 1}).items) == []
    # An unknown label matches nothing rather than failing.
    assert list(db.query_edge_ids({"label": "Nope", "allow_full_scan": True}).items) == []
    db.close()
    for method in (db.query_edge_ids, db.query_edges):
        with pytest.raises(VelvaRootError, match="(?i)database is closed"):
            method({"label": "E"})


def edge_label_entry(name, known):
    return {"alias": None, "name": name, "known": known, "mode": None}


def test_explain_edge_query_describes_the_plan(db):
    a, b, c = (db.upsert_node(["N"], k) for k in "abc")
    e = [db.upsert_edge(a, b, "E"), db.upsert_edge(b, c, "E"), db.upsert_edge(a, c, "E"), db.upsert_edge(a, c, "F")]

    def verify(kind, inputs=None):
        inner = {"kind": kind} if inputs is None else {"kind": kind, "inputs": [{"kind": k} for k in inputs]}
        return {"kind": "verify_edge_filter", "input": inner}

    label = db.explain_edge_query({"label": "E"})
    assert label == {"kind": "edge_query", "root": verify("edge_label_index"), "estimated_candidates": 3,
                     "warnings": [], "notes": [],
                     "public_inputs": {"node_labels": [], "edge_labels": [edge_label_entry("E", True)]}}
    ids = db.explain_edge_query({"ids": e[:2] + e[:1], "label": "E"})
    # Explicit ids cost least, so they lead the intersection and bound the estimate.
    assert ids["root"] == verify("intersect", ["explicit_edge_ids", "edge_label_index"])
    assert ids["estimated_candidates"] == 2
    triple = db.explain_edge_query({"label": "E", "from_ids": [a], "to_ids": [b]})
    assert triple["root"] == verify("edge_triple_index")
    ends = db.explain_edge_query({"label": "E", "endpoint_ids": [a], "filter": {"property": "x", "exists": True}})
    assert ends["root"] == verify("intersect", ["edge_endpoint_adjacency", "edge_label_index"])
    assert ends["warnings"] == ["edge_property_post_filter", "verify_only_filter"]
    unknown = db.explain_edge_query({"label": "Nope", "from_ids": [a]})
    assert unknown == {"kind": "edge_query", "root": verify("empty_result"), "estimated_candidates": 0,
                       "warnings": ["unknown_edge_label"], "notes": [],
                       "public_inputs": {"node_labels": [], "edge_labels": [edge_label_entry("Nope", False)]}}
    scan = db.explain_edge_query({"allow_full_scan": True})
    assert (scan["root"], scan["warnings"]) == (verify("fallback_full_edge_scan"), ["full_scan_explicitly_allowed"])
    assert scan["estimated_candidates"] == 4
    # Memtables have no metadata indexes: each half of the validity test is read from edge metadata.
    metadata = db.explain_edge_query({"filter": {"valid_at": 5}})
    assert (metadata["root"], metadata["warnings"]) == (verify("intersect", ["edge_metadata_scan"] * 2), [])
    metadata = db.explain_edge_query({"filter": {"weight": {"gte": 1}}})
    assert (metadata["root"], metadata["warnings"]) == (verify("edge_metadata_scan"), ["using_fallback_scan"])
    with pytest.raises(VelvaRootError, match="edge query requires label, ids, from_ids, to_ids, endpoint_ids"):
        db.explain_edge_query({})
    with pytest.raises(VelvaRootError, match="label token name must not be empty"):
        db.explain_edge_query({"label": ""})
    with pytest.raises(TypeError, match=r"edge query request must be a dict or expose to_dict\(\)"):
        db.explain_edge_query([1])
    db.close()
    with pytest.raises(VelvaRootError, match="Database is closed"):
        db.explain_edge_query({"label": "E"})


def test_explain_shows_index_backed_edge_sources(tmp_path):
    path = str(tmp_path / "db")
    db = VelvaRoot.open(path, compact_after_n_flushes=1000)
    try:
        nodes = [db.upsert_node(["N"], f"n{i}") for i in range(10)]
        for i in range(40):
            db.upsert_edge(nodes[i % 10], nodes[(i * 3 + 1) % 10], "E", weight=0.5 + (i % 4) * 0.5,
                           valid_from=i, valid_to=1000 + i, props={"v": i % 4, "w": i})
        db.ensure_edge_property_index("E", EDGE_INDEXES["equality"])
        db.ensure_edge_property_index("E", EDGE_INDEXES["range"])
        wait_ready(db)
        db.flush()

        def explain(request):
            out = db.explain_edge_query(request)
            assert out["root"]["kind"] == "verify_edge_filter"
            return out["root"]["input"], out["estimated_candidates"], out["warnings"]

        def leaf(kind):
            return {"kind": kind}

        # The segment's metadata indexes serve metadata filters without a label.
        assert explain({"filter": {"weight": {"gte": 1.0, "lte": 1.0}}}) == (leaf("edge_weight_index"), 10, [])
        assert explain({"filter": {"updated_at": {"gte": 0, "lte": 2**62}}}) == (leaf("edge_updated_at_index"), 40, [])
        assert explain({"filter": {"valid_from": {"gte": 5, "lte": 9}}}) == (leaf("edge_validity_index"), 5, [])
        both = {"kind": "intersect", "inputs": [leaf("edge_validity_index"), leaf("edge_validity_index")]}
        assert explain({"filter": {"valid_at": 1010}}) == (both, 29, [])  # valid_to above 1010: 29 of 40
        # Declared indexes: an equality lookup, a value list and an or as unions, a range lookup, each
        # cheaper than the label it is intersected with.
        eq, n, warnings = explain({"label": "E", "filter": {"property": "v", "eq": 1}})
        assert (eq, n, warnings) == ({"kind": "intersect", "inputs": [leaf("edge_property_equality_index"),
                                                                      leaf("edge_label_index")]}, 10, [])
        union = {"kind": "union", "inputs": [leaf("edge_property_equality_index")] * 2}
        listed = explain({"label": "E", "filter": {"property": "v", "in": [1, 2]}})
        assert listed == ({"kind": "intersect", "inputs": [union, leaf("edge_label_index")]}, 20, [])
        either = explain({"label": "E", "filter": {"or": [{"property": "v", "eq": 3},
                                                          {"weight": {"gte": 0.5, "lte": 0.5}}]}})
        assert either[0]["kind"] == "intersect" and either[0]["inputs"][1] == leaf("edge_label_index")
        assert either[0]["inputs"][0]["kind"] == "union"
        assert sorted(k["kind"] for k in either[0]["inputs"][0]["inputs"]) == [
            "edge_property_equality_index", "edge_weight_index"]
        assert either[1:] == (20, [])
        ranged = explain({"label": "E", "filter": {"property": "w", "gte": 3, "lt": 7}})
        assert ranged[0] == {"kind": "intersect", "inputs": [leaf("edge_property_range_index"),
                                                             leaf("edge_label_index")]}
        # An or of more than 256 branches is not planned as a union; the metadata scan drives it.
        wide = {"or": [{"weight": {"gte": 0.5 + i / 1024}} for i in range(257)]}
        assert explain({"filter": wide}) == (leaf("edge_metadata_scan"), 40, [
            "using_fallback_scan", "boolean_branch_fallback", "planning_probe_budget_exceeded"])
        assert len(db.query_edge_ids({"filter": wide}).items) == 40
        # Without a label no declared index can scope the property.
        assert explain({"allow_full_scan": True, "filter": {"property": "v", "eq": 1}})[2] == [
            "missing_ready_index", "full_scan_explicitly_allowed", "edge_property_post_filter", "verify_only_filter"]
    finally:
        db.close()

    # A damaged sidecar offers no source and raises no error; the answer is unchanged.
    assert damage(path, "*edge_prop_eq*", 200)
    damage(path, "planner_stats*.dat", 40)  # else the statistics alone would offer the lookup
    db = VelvaRoot.open(path, compact_after_n_flushes=1000)
    try:
        request = {"label": "E", "filter": {"property": "v", "eq": 1}}
        root, _, warnings = explain_of(db, request)
        assert root == {"kind": "edge_label_index"}
        assert warnings == ["missing_ready_index", "edge_property_post_filter", "verify_only_filter"]
        assert len(db.query_edge_ids(request).items) == 10
    finally:
        db.close()


def explain_of(db, request):
    out = db.explain_edge_query(request)
    return out["root"]["input"], out["estimated_candidates"], out["warnings"]


def test_a_ready_range_index_never_changes_the_answer(tmp_path):
    db = VelvaRoot.open(str(tmp_path / "db"), memtable_flush_threshold=8192, compact_after_n_flushes=1000,
                        edge_uniqueness=True)
    try:
        nodes = [db.upsert_node(["N"], f"n{i}") for i in range(20)]
        model = {}
        for i in range(150):
            eid = db.upsert_edge(nodes[i % 20], nodes[(i * 7 + i // 20) % 20], "E", props={"w": i % 40})
            model[eid] = i % 40
        db.ensure_edge_property_index("E", {"kind": "range", "fields": [{"source": "property", "key": "w"}]})
        wait_ready(db)
        db.flush()
        changed = sorted(model)[::9]
        for n, eid in enumerate(changed):
            if n % 2:
                db.delete_edge(eid)
                del model[eid]
            else:
                # Rewritten out of the range: the index's older entry must not bring it back.
                e = db.get_edge(eid)
                assert db.upsert_edge(e.from_id, e.to_id, "E", props={"w": 100 + n}) == eid
                model[eid] = 100 + n
        assert len(model) > 100
        for tree, low, high in [({"property": "w", "gte": 5, "lt": 9}, 5, 8), ({"property": "w", "gt": 38}, 39, 10**6),
                                ({"and": [{"property": "w", "lte": 3}, {"weight": {"gte": 0.5}}]}, -1, 3)]:
            request = {"label": "E", "filter": tree}
            expected = sorted(eid for eid, w in model.items() if low <= w <= high)
            assert list(db.query_edge_ids(request).items) == expected, tree
            assert run_pages(db, request, 4) == expected, tree
    finally:
        db.close()
