"""Explain output of node queries checked against the planner's documented examples: exact dictionaries with
their warnings and notes, compound details and their coverage, statistics-based estimates after flushes, and
filters at the nesting cap.

Each case builds a small database whose counts make the planner's choice and its warnings predictable, then
compares the whole explain dictionary; where the plan reads an index, the query's answer is checked too.
"""

import glob
import os
import time

import pytest

from velvaroot import VelvaRoot

FALLBACK_REASON = "compound planner stats coverage incomplete; conservative fallback estimate included"


def wait_ready(db, timeout=60.0):
    deadline = time.monotonic() + timeout
    while any(i.state == "building" for i in db.list_node_property_indexes()):
        assert time.monotonic() < deadline
        time.sleep(0.005)


def prop(key):
    return {"source": "property", "key": key}


def meta(field):
    return {"source": "metadata", "field": field}


def index(db, label, kind, *fields):
    info = db.ensure_node_property_index(label, {"kind": kind, "fields": list(fields)})
    wait_ready(db)
    return info.index_id


def label(name, known, mode):
    return {"alias": None, "name": name, "known": known, "mode": mode}


def plan(root, estimate, warnings=(), notes=(), labels=()):
    return {"kind": "node_query", "root": {"kind": "verify_node_filter", "input": root},
            "estimated_candidates": estimate, "warnings": list(warnings), "notes": list(notes),
            "public_inputs": {"node_labels": list(labels), "edge_labels": []}}


def src(kind):
    return {"kind": kind}


def eq(key, value):
    return {"property": key, "eq": value}


def person(*labels_, mode="all"):
    return {"labels": list(labels_) or ["Person"], "mode": mode}


PERSON = [label("Person", True, "all")]
STALE = ["stale_node_label_membership_verification"]


# ---- Universe drivers, filter sources and warnings (memtable only: every count is exact) ----------------

@pytest.fixture
def people(db):
    """200 Person nodes (age = i % 40; a, b, c and score set on the first 10, 40, 60 and 6) and 5 Animals,
    with equality indexes on Person's age, a, b, c and score."""
    ids = []
    for i in range(200):
        props = {"age": i % 40}
        for key, n in (("a", 10), ("b", 40), ("c", 60), ("score", 6)):
            if i < n:
                props[key] = 1
        ids.append(db.upsert_node(["Person"], f"p{i}", props=props))
    for i in range(5):
        db.upsert_node(["Animal"], f"a{i}", props={"age": i})
    for key in ("age", "a", "b", "c", "score"):
        index(db, "Person", "equality", prop(key))
    return db, ids


def ids_of(n):
    return lambda ids: ids[:n]


ANY_NOTES = ["node_label_any_dedupe_before_pagination", "node_label_any_final_verification"] + STALE

PEOPLE_CASES = [
    ("a label alone is a plain label scan",
     lambda ids: {"label_filter": person()},
     plan(src("node_label_index"), 200, notes=STALE, labels=PERSON)),
    ("a filter no index serves falls back to the label scan",
     lambda ids: {"label_filter": person(), "filter": {"property": "x", "exists": True}},
     plan(src("fallback_node_label_scan"), 200, ["using_fallback_scan", "verify_only_filter"], STALE, PERSON)),
    ("three ids are verified without consulting the index",
     lambda ids: {"ids": ids[:3], "label_filter": person(), "filter": eq("age", 30)},
     plan(src("explicit_ids"), 3, labels=PERSON)),
    ("17 ids against an index estimate of 5: equal cost, smaller count",
     lambda ids: {"ids": ids[:17], "label_filter": person(), "filter": eq("age", 30)},
     plan(src("property_equality_index"), 5, labels=PERSON)),
    ("17 ids against an index estimate of 6: the ids are cheaper",
     lambda ids: {"ids": ids[:17], "label_filter": person(), "filter": eq("score", 1)},
     plan(src("explicit_ids"), 17, labels=PERSON)),
    ("ids with a verify-only predicate",
     lambda ids: {"ids": ids[:3], "filter": {"property": "x", "missing": True}},
     plan(src("explicit_ids"), 3, ["verify_only_filter"])),
    ("a full scan without a label scope",
     lambda ids: {"allow_full_scan": True, "filter": eq("age", 3)},
     plan(src("fallback_full_node_scan"), 205,
          ["missing_ready_index", "full_scan_explicitly_allowed", "verify_only_filter"])),
    ("an equality under an any-of label set",
     lambda ids: {"label_filter": person("Person", "Animal", mode="any"), "filter": eq("age", 3)},
     plan(src("node_label_any_index"), 205, ["missing_ready_index", "verify_only_filter"], ANY_NOTES,
          [label("Person", True, "any"), label("Animal", True, "any")])),
    ("an or of 257 predicates",
     lambda ids: {"label_filter": person(), "filter": {"or": [eq(f"p{i}", 1) for i in range(257)]}},
     plan(src("fallback_node_label_scan"), 200,
          ["using_fallback_scan", "verify_only_filter", "boolean_branch_fallback", "planning_probe_budget_exceeded"],
          STALE, PERSON)),
    ("a value list of 257 distinct values",
     lambda ids: {"label_filter": person(), "filter": {"property": "age", "in": [30] + list(range(1000, 1256))}},
     plan(src("fallback_node_label_scan"), 200,
          ["using_fallback_scan", "verify_only_filter", "planning_probe_budget_exceeded"], STALE, PERSON)),
    ("a value list of 256 values, one of them present",
     lambda ids: {"label_filter": person(), "filter": {"property": "age", "in": [30] + list(range(1000, 1255))}},
     plan(src("property_equality_index"), 5, labels=PERSON)),
    ("an and of estimates 10 and 40 keeps both (88 is within four times 28)",
     lambda ids: {"label_filter": person(), "filter": {"and": [eq("a", 1), eq("b", 1)]}},
     plan({"kind": "intersect", "inputs": [src("property_equality_index"), src("property_equality_index")]}, 10,
          labels=PERSON)),
    ("an and of estimates 10 and 60 drops the second (128 exceeds 112)",
     lambda ids: {"label_filter": person(), "filter": {"and": [eq("a", 1), eq("c", 1)]}},
     plan(src("property_equality_index"), 10, ["index_skipped_as_broad", "verify_only_filter"], labels=PERSON)),
    ("a value no node holds proves the query empty",
     lambda ids: {"label_filter": person(), "filter": eq("age", 999)},
     plan(src("empty_result"), 0, labels=PERSON)),
    ("warnings come in code order",
     lambda ids: {"label_filter": person("Person", "Nope", mode="any"), "filter": {"property": "x", "exists": True}},
     plan(src("fallback_node_label_scan"), 200, ["using_fallback_scan", "verify_only_filter", "unknown_node_label"],
          STALE, [label("Person", True, "any"), label("Nope", False, "any")])),
    ("an unknown label in an all-of set matches nothing",
     lambda ids: {"label_filter": person("Nope", "Person")},
     plan(src("empty_result"), 0, ["unknown_node_label"], labels=[label("Nope", False, "all"), PERSON[0]])),
    ("keys under an unknown label",
     lambda ids: {"keys": ["p1"], "label_filter": person("Nope")},
     plan(src("empty_result"), 0, ["unknown_node_label"], labels=[label("Nope", False, "all")])),
]


@pytest.mark.parametrize("what, request_of, expected", PEOPLE_CASES, ids=[c[0] for c in PEOPLE_CASES])
def test_explain_examples(people, what, request_of, expected):
    db, ids = people
    request = request_of(ids)
    assert db.explain_node_query(request) == expected


def test_boolean_budgets_against_the_driver(db):
    """Two indexed equalities of 5000 and 4000 under 8000 nodes pass the budget and reach the driver; 3000
    and 4000 under 6000 stay within 8192 but still reach it."""
    for name, n, x, y in (("Big", 8000, 5000, 4000), ("Mid", 6000, 3000, 4000)):
        db.batch_upsert_nodes([{"labels": [name], "key": f"{name}{i}",
                                "props": dict(({"x": 1} if i < x else {}), **({"y": 1} if i >= n - y else {}))}
                               for i in range(n)])
        index(db, name, "equality", prop("x"))
        index(db, name, "equality", prop("y"))
    request = {"label_filter": person("Big"), "filter": {"or": [eq("x", 1), eq("y", 1)]}}
    assert db.explain_node_query(request) == plan(
        src("fallback_node_label_scan"), 8000,
        ["using_fallback_scan", "verify_only_filter", "boolean_branch_fallback", "planning_probe_budget_exceeded"],
        STALE, [label("Big", True, "all")])
    request = {"label_filter": person("Mid"), "filter": {"or": [eq("x", 1), eq("y", 1)]}}
    assert db.explain_node_query(request) == plan(
        src("fallback_node_label_scan"), 6000,
        ["using_fallback_scan", "index_skipped_as_broad", "verify_only_filter", "boolean_branch_fallback"],
        STALE, [label("Mid", True, "all")])
    # Within budget and below the driver an or becomes a union of its branches.
    request = {"label_filter": person("Mid"), "filter": {"or": [eq("x", 1), eq("y", 5)]}}
    assert db.explain_node_query(request) == plan(src("property_equality_index"), 3000,
                                                  labels=[label("Mid", True, "all")])


def edge_plan(root, estimate, warnings=(), labels=()):
    return {"kind": "edge_query", "root": {"kind": "verify_edge_filter", "input": root},
            "estimated_candidates": estimate, "warnings": list(warnings), "notes": [],
            "public_inputs": {"node_labels": [], "edge_labels": list(labels)}}


def test_edge_explain_examples(db):
    a, b = db.upsert_node(["P"], "a"), db.upsert_node(["P"], "b")
    db.upsert_edge(a, b, "E", props={"x": 1})
    e = label("E", True, None)
    cases = [
        ({"label": "E", "filter": {"and": [eq("x", 1), eq("x", 2)]}}, edge_plan(src("empty_result"), 0, labels=[e])),
        ({"label": "Nope", "filter": eq("x", 1)},
         edge_plan(src("empty_result"), 0, ["unknown_edge_label"], [label("Nope", False, None)])),
        ({"label": "E"}, edge_plan(src("edge_label_index"), 1, labels=[e])),
        ({"allow_full_scan": True, "filter": eq("x", 1)},
         edge_plan(src("fallback_full_edge_scan"), 1,
                   ["missing_ready_index", "full_scan_explicitly_allowed", "edge_property_post_filter",
                    "verify_only_filter"])),
    ]
    for request, expected in cases:
        assert db.explain_edge_query(request) == expected, request


# ---- Compound indexes --------------------------------------------------------------------------------

def towns(db, label_name="Person", n=60):
    """n nodes: country cycles fr, de, it; city paris on even i, lyon on odd; zip 10000 + i; age i."""
    return [db.upsert_node([label_name], f"{label_name}{i}",
                           props={"country": ["fr", "de", "it"][i % 3], "city": ["paris", "lyon"][i % 2],
                                  "zip": 10000 + i, "age": i})
            for i in range(n)]


def details(index_id, kind, fields, k, expansions, estimate, coverage="memtable-only", residual=0, range_field=None,
            label_name="Person"):
    return {"index_id": index_id, "target_kind": "node", "label": label_name, "kind": kind, "fields": fields,
            "compound": True, "matched_prefix_len": k, "range_field": range_field, "in_expansions": expansions,
            "estimated_candidates": estimate, "coverage": coverage, "residual_predicates": residual,
            "final_verification": True,
            "fallback_reason": FALLBACK_REASON if coverage in ("partial", "fallback") else None}


def compound(kind, d):
    return {"kind": f"compound_{kind}_index", "details": d}


MISSING_VERIFY = ["missing_ready_index", "verify_only_filter"]
COUNTRY_CITY = [{"key": "country", "source": "property"}, {"key": "city", "source": "property"}]
COUNTRY_AGE = [{"key": "country", "source": "property"}, {"key": "age", "source": "property"}]
AGE = {"key": "age", "source": "property"}


def model(ids, test):
    return [ids[i] for i in range(len(ids)) if test(i)]


def test_compound_prefix_with_an_in_list(db):
    ids = towns(db)
    cc = index(db, "Person", "equality", prop("country"), prop("city"))
    request = {"label_filter": person(),
               "filter": {"and": [{"property": "country", "in": ["fr", "de"]}, eq("city", "paris")]}}
    # fr and paris: i = 0 mod 6; de and paris: i = 4 mod 6.
    expected = plan(compound("equality", details(cc, "equality", COUNTRY_CITY, 2, 2, 20)), 20, MISSING_VERIFY,
                    labels=PERSON)
    assert db.explain_node_query(request) == expected
    assert list(db.query_node_ids(request).items) == model(ids, lambda i: i % 6 in (0, 4))
    db.flush()
    # The segment's statistics list every prefix exactly: the estimate stays 20, now complete.
    expected = plan(compound("equality", details(cc, "equality", COUNTRY_CITY, 2, 2, 20, "complete")), 20,
                    MISSING_VERIFY, labels=PERSON)
    assert db.explain_node_query(request) == expected
    assert list(db.query_node_ids(request).items) == model(ids, lambda i: i % 6 in (0, 4))


def test_compound_expansions_beyond_64_are_too_broad(db):
    towns(db)
    index(db, "Person", "equality", prop("country"), prop("city"), prop("zip"))
    request = {"label_filter": person(),
               "filter": {"and": [{"property": "country", "in": ["fr", "de"]}, eq("city", "paris"),
                                  {"property": "zip", "in": list(range(10000, 10040))}]}}
    assert db.explain_node_query(request) == plan(
        src("fallback_node_label_scan"), 60,
        ["missing_ready_index", "using_fallback_scan", "index_skipped_as_broad", "verify_only_filter"], STALE, PERSON)


@pytest.mark.parametrize("kind", ["range", "equality"])
def test_compound_range_after_the_prefix(db, kind):
    ids = towns(db)
    ca = index(db, "Person", kind, prop("country"), prop("age"))
    request = {"label_filter": person(), "filter": {"and": [eq("country", "fr"), {"property": "age", "gte": 30}]}}
    if kind == "range":
        d = details(ca, "range", COUNTRY_AGE, 1, 1, 10, range_field=AGE)
        expected = plan(compound("range", d), 10, MISSING_VERIFY, labels=PERSON)
    else:
        # An equality declaration serves the prefix only; the age range is left to verification.
        d = details(ca, "equality", COUNTRY_AGE, 1, 1, 20, residual=1)
        expected = plan(compound("equality", d), 20, MISSING_VERIFY, labels=PERSON)
    assert db.explain_node_query(request) == expected
    assert list(db.query_node_ids(request).items) == model(ids, lambda i: i % 3 == 0 and i >= 30)
    # The range alone does not fix the first field.
    alone = {"label_filter": person(), "filter": {"property": "age", "gte": 30}}
    assert db.explain_node_query(alone) == plan(
        src("fallback_node_label_scan"), 60,
        ["missing_ready_index", "using_fallback_scan", "verify_only_filter", "compound_index_prefix_not_satisfied"],
        STALE, PERSON)


def test_compound_sources_serve_conjunctions_under_an_or(db):
    """Each and-branch of an or reads its own compound lookup; the branches are united."""
    ids = towns(db)
    cc = index(db, "Person", "equality", prop("country"), prop("city"))
    fr_paris = {"and": [eq("country", "fr"), eq("city", "paris")]}
    de_lyon = {"and": [eq("country", "de"), eq("city", "lyon")]}
    request = {"label_filter": person(), "filter": {"or": [fr_paris, de_lyon]}}
    # fr and paris: i = 0 mod 6; de and lyon: i = 1 mod 6.
    branch = compound("equality", details(cc, "equality", COUNTRY_CITY, 2, 1, 10))
    expected = plan({"kind": "union", "inputs": [branch, branch]}, 20, MISSING_VERIFY, labels=PERSON)
    assert db.explain_node_query(request) == expected
    assert list(db.query_node_ids(request).items) == model(ids, lambda i: i % 6 in (0, 1))
    # A branch the index cannot serve sends the whole or back to the label scan.
    request["filter"]["or"][1] = {"and": [eq("city", "lyon"), {"property": "age", "gte": 50}]}
    got = db.explain_node_query(request)
    assert got["root"]["input"]["kind"] == "fallback_node_label_scan"
    assert "boolean_branch_fallback" in got["warnings"]
    assert list(db.query_node_ids(request).items) == model(ids, lambda i: i % 6 == 0 or (i % 2 == 1 and i >= 50))


def test_compound_candidate_order(db):
    """Equal estimates: more fixed fields win, then a range source, then the lower index id."""
    ids = [db.upsert_node(["Person"], f"t{i}", props={"country": ["fr", "de"][i % 2],
                                                       "city": ["paris", "berlin"][i % 2], "zip": i, "age": i})
           for i in range(30)]
    country_city = index(db, "Person", "equality", prop("country"), prop("city"))
    country_zip = index(db, "Person", "equality", prop("country"), prop("zip"))
    country_age = index(db, "Person", "range", prop("country"), prop("age"))
    assert country_city < country_zip < country_age
    cases = [
        ({"and": [eq("country", "fr"), eq("city", "paris")]},
         compound("equality", details(country_city, "equality", COUNTRY_CITY, 2, 1, 15))),
        ({"and": [eq("country", "fr"), {"property": "age", "gte": 0}]},
         compound("range", details(country_age, "range", COUNTRY_AGE, 1, 1, 15, range_field=AGE))),
        (eq("country", "fr"), compound("equality", details(country_city, "equality", COUNTRY_CITY, 1, 1, 15))),
    ]
    for f, root in cases:
        got = db.explain_node_query({"label_filter": person(), "filter": f})
        assert got["root"]["input"] == root, got
        assert list(db.query_node_ids({"label_filter": person(), "filter": f}).items) == ids[0::2]


CITY_COUNTRY = [{"key": "city", "source": "property"}, {"key": "country", "source": "property"}]


@pytest.mark.parametrize("flushed", [False, True])
def test_compound_source_beside_a_cheaper_single_property_source(db, flushed):
    """A compound source that the single-property source comes before in the cost order is dropped from
    their intersection, with its warning and the verification it leaves; one that comes first drops the
    single-property source instead. A child that proves the conjunction empty keeps the compound warnings."""
    ids = towns(db)
    city = index(db, "Person", "equality", prop("city"))
    cc = index(db, "Person", "equality", prop("city"), prop("country"))
    assert city < cc
    if flushed:
        db.flush()
    coverage = "complete" if flushed else "memtable-only"
    broad_verify = ["index_skipped_as_broad", "verify_only_filter"]
    cases = [
        # Both fix the city alone: equal counts and costs, and the single-property source ranks first.
        ("the city alone", eq("city", "paris"), plan(src("property_equality_index"), 30, broad_verify, labels=PERSON),
         lambda i: i % 2 == 0),
        ("the city and an unindexed zip", {"and": [eq("city", "paris"), eq("zip", 10000)]},
         plan(src("property_equality_index"), 30, ["missing_ready_index"] + broad_verify, labels=PERSON),
         lambda i: i == 0),
        # Both fields fixed: 10 postings against the city's 30, so the compound source comes first.
        ("the city and the country", {"and": [eq("country", "fr"), eq("city", "paris")]},
         plan(compound("equality", details(cc, "equality", CITY_COUNTRY, 2, 1, 10, coverage)), 10,
              ["missing_ready_index"] + broad_verify, labels=PERSON),
         lambda i: i % 6 == 0),
    ]
    if not flushed:
        # The memtable proves that no node holds any of 9 cities, which empties the conjunction; 9 x 8 tuples
        # are too many for the compound index, which still says so.
        cases.append(("an empty conjunction", {"and": [{"property": "city", "in": [f"nowhere{j}" for j in range(9)]},
                                                       {"property": "country", "in": [f"c{j}" for j in range(8)]}]},
                      plan(src("empty_result"), 0, ["index_skipped_as_broad"], labels=PERSON), lambda i: False))
    for name, f, expected, test in cases:
        request = {"label_filter": person(), "filter": f}
        assert db.explain_node_query(request) == expected, name
        assert list(db.query_node_ids(request).items) == model(ids, test), name
        assert list(db.query_node_ids(dict(request, limit=3)).items) == model(ids, test)[:3], name


def test_compound_sources_for_each_label_of_an_any_set(db):
    p = towns(db, "P", 30)
    q = towns(db, "Q", 12)
    on_p = index(db, "P", "equality", prop("country"), prop("city"))
    on_q = index(db, "Q", "equality", prop("country"), prop("city"))
    fields = COUNTRY_CITY
    request = {"label_filter": {"labels": ["P", "Q"], "mode": "any"}, "filter": eq("country", "fr")}
    union = {"kind": "union", "inputs": [compound("equality", details(on_p, "equality", fields, 1, 1, 10, label_name="P")),
                                         compound("equality", details(on_q, "equality", fields, 1, 1, 4, label_name="Q"))]}
    assert db.explain_node_query(request) == plan(union, 14, MISSING_VERIFY, ["node_label_any_final_verification"],
                                                  [label("P", True, "any"), label("Q", True, "any")])
    assert list(db.query_node_ids(request).items) == p[0::3] + q[0::3]
    # A label without a compound declaration leaves the any-of set without compound sources.
    db.upsert_node(["R"], "r0", props={"country": "fr"})
    request = {"label_filter": {"labels": ["P", "Q", "R"], "mode": "any"}, "filter": eq("country", "fr")}
    assert db.explain_node_query(request)["root"]["input"] == src("node_label_any_index")


def test_compound_fields_of_metadata(db):
    ids = [db.upsert_node(["M"], f"m{i}", props={"a": i % 2}) for i in range(20)]
    am = index(db, "M", "range", prop("a"), meta("updated_at"))
    fields = [{"key": "a", "source": "property"}, {"field": "updated_at", "source": "metadata"}]
    request = {"label_filter": person("M"), "filter": {"and": [eq("a", 1), {"updated_at": {"gte": 0}}]}}
    got = db.explain_node_query(request)
    d = details(am, "range", fields, 1, 1, 10, range_field={"field": "updated_at", "source": "metadata"},
                label_name="M")
    # The timestamp source is dropped beside a compound source; the predicates it leaves are verified.
    assert got == plan(compound("range", d), 10, ["missing_ready_index", "index_skipped_as_broad", "verify_only_filter"],
                       labels=[label("M", True, "all")])
    assert list(db.query_node_ids(request).items) == ids[1::2]


def damage_statistics(path, segment_dirs):
    for d in segment_dirs:
        for name in glob.glob(os.path.join(d, "planner_stats*.dat")):
            with open(name, "r+b") as handle:
                handle.seek(0, os.SEEK_END)
                size = handle.tell()
                handle.seek(min(40, max(size - 8, 0)))
                handle.write(b"\xff\x00\xff\x00\x13\x37\x00\x10")


def test_compound_coverage_follows_the_statistics(tmp_path):
    """Statistics for every segment: complete. Damaged statistics in one segment: that segment's sidecar is
    counted and the coverage is partial. In every segment: fallback. The estimate stays exact throughout."""
    path = str(tmp_path / "db")
    db = VelvaRoot.open(path, compact_after_n_flushes=1000)
    ids = towns(db)
    cc = index(db, "Person", "equality", prop("country"), prop("city"))
    request = {"label_filter": person(), "filter": {"and": [eq("country", "fr"), eq("city", "paris")]}}
    assert db.explain_node_query(request)["root"]["input"]["details"] == details(cc, "equality", COUNTRY_CITY, 2, 1, 10)
    db.flush()
    first = set(glob.glob(os.path.join(path, "segments", "*")))
    more = [db.upsert_node(["Person"], f"extra{i}", props={"country": "fr", "city": "paris"}) for i in range(4)]
    db.flush()
    second = set(glob.glob(os.path.join(path, "segments", "*"))) - first
    expected_ids = model(ids, lambda i: i % 6 == 0) + more
    assert db.explain_node_query(request)["root"]["input"]["details"] == details(
        cc, "equality", COUNTRY_CITY, 2, 1, 14, "complete")
    db.close()
    for damaged, coverage in ((first, "partial"), (second, "fallback")):
        damage_statistics(path, damaged)
        db = VelvaRoot.open(path, compact_after_n_flushes=1000)
        got = db.explain_node_query(request)
        assert got == plan(compound("equality", details(cc, "equality", COUNTRY_CITY, 2, 1, 14, coverage)), 14,
                           MISSING_VERIFY, labels=PERSON), coverage
        assert list(db.query_node_ids(request).items) == expected_ids
        db.close()


# ---- Estimates from a flushed segment's statistics -----------------------------------------------------

def test_equality_estimates_use_the_index_value_hash(db):
    """Value k is held by k + 2 nodes (k = 0..39): the statistics track the 32 largest groups (k >= 8) and
    leave 44 postings to 8 untracked groups, 6 each (rounded up). The planner must look values up by the
    same hash the sidecar and its statistics file them under, or every value would read as untracked."""
    ids = {k: [] for k in range(40)}
    for k in range(40):
        for j in range(k + 2):
            ids[k].append(db.upsert_node(["E"], f"e{k}_{j}", props={"v": k}))
    index(db, "E", "equality", prop("v"))
    db.flush()
    labels = [label("E", True, "all")]
    cases = [
        (eq("v", 39), src("property_equality_index"), 41),  # tracked: the exact group size
        (eq("v", 8), src("property_equality_index"), 10),
        (eq("v", 0), src("property_equality_index"), 6),  # untracked: the average of the rest
        ({"property": "v", "in": [0, 1]}, {"kind": "union", "inputs": [src("property_equality_index")] * 2}, 12),
        (eq("v", 2.0), src("property_equality_index"), 6),  # 2.0 is the value 2, filed under the same hash
    ]
    for f, root, estimate in cases:
        request = {"label_filter": person("E"), "filter": f}
        assert db.explain_node_query(request) == plan(root, estimate, labels=labels), f
    assert list(db.query_node_ids({"label_filter": person("E"), "filter": eq("v", 39)}).items) == ids[39]
    assert list(db.query_node_ids({"label_filter": person("E"), "filter": eq("v", 2.0)}).items) == ids[2]


def test_range_estimates_from_the_histogram(db):
    ids = [db.upsert_node(["W"], f"w{i}", props={"w": 10 + i % 11}) for i in range(100)]
    index(db, "W", "range", prop("w"))
    db.flush()
    labels = [label("W", True, "all")]
    # min 10 and max 20: [0, 30] holds every entry, (20, 30] none, both exactly.
    whole = {"label_filter": person("W"), "filter": {"property": "w", "gte": 0, "lte": 30}}
    assert db.explain_node_query(whole) == plan(src("property_range_index"), 100, labels=labels)
    above = {"label_filter": person("W"), "filter": {"property": "w", "gt": 20, "lte": 30}}
    assert db.explain_node_query(above) == plan(src("property_range_index"), 0, labels=labels)
    assert list(db.query_node_ids(whole).items) == ids
    assert list(db.query_node_ids(above).items) == []


def test_timestamp_estimates_from_the_histogram(db):
    ids = [db.upsert_node(["T"], f"t{i}") for i in range(50)]
    db.flush()
    labels = [label("T", True, "all")]
    far = 2**62
    # A range that covers the histogram's min and max counts all of it exactly; one past max counts none.
    everything = {"label_filter": person("T"), "filter": {"updated_at": {"gte": 0}}}
    assert db.explain_node_query(everything) == plan(src("timestamp_index"), 50, labels=labels)
    later = {"label_filter": person("T"), "filter": {"updated_at": {"gte": far}}}
    assert db.explain_node_query(later) == plan(src("timestamp_index"), 0, labels=labels)
    assert list(db.query_node_ids(everything).items) == ids
    assert list(db.query_node_ids(later).items) == []
    # Nodes written after the flush are counted in the memtable on top of the statistics.
    newer = [db.upsert_node(["T"], f"n{i}") for i in range(3)]
    assert db.explain_node_query(everything)["estimated_candidates"] == 53
    assert list(db.query_node_ids(everything).items) == ids + newer


# ---- Filters at the nesting cap -------------------------------------------------------------------------

def deep_filter(depth):
    """Alternating or / and levels that normalization keeps apart: `depth` levels in all."""
    tree = eq("v", 0)
    for level in range(1, depth):
        if level % 2:
            tree = {"or": [tree, eq("v", level)]}
        else:
            tree = {"and": [tree, {"property": "w", "gte": level // 4}]}
    return tree


def matches(tree, props):
    if "or" in tree:
        return any(matches(c, props) for c in tree["or"])
    if "and" in tree:
        return all(matches(c, props) for c in tree["and"])
    if "eq" in tree:
        return props.get(tree["property"]) == tree["eq"]
    return props.get(tree["property"], -1) >= tree["gte"]


def test_filters_at_the_nesting_cap(db):
    """Every walk over the filter (normalization, canonical keys, the planner with indexed leaves at every
    level, compound analysis, verification) handles the deepest accepted tree; one level more is refused."""
    props = [{"v": i % 130, "w": i % 40} for i in range(300)]
    ids = [db.upsert_node(["D"], f"d{i}", props=p) for i, p in enumerate(props)]
    index(db, "D", "equality", prop("v"))
    index(db, "D", "range", prop("w"))
    index(db, "D", "equality", prop("v"), prop("w"))
    tree = deep_filter(128)
    expected = [n for n, p in zip(ids, props) if matches(tree, p)]
    assert expected
    for request in ({"label_filter": person("D"), "filter": tree}, {"allow_full_scan": True, "filter": tree}):
        assert db.explain_node_query(request)["kind"] == "node_query"
        assert list(db.query_node_ids(request).items) == expected
        for method in (db.query_node_ids, db.explain_node_query):
            with pytest.raises(ValueError, match="must not nest filters more than 128 levels deep"):
                method(dict(request, filter=deep_filter(129)))
    db.flush()
    assert list(db.query_node_ids({"label_filter": person("D"), "filter": tree}).items) == expected
    # Edge filters share the cap.
    for i in range(1, 40):
        db.upsert_edge(ids[0], ids[i], "E", props={"v": i % 130, "w": i})
    edge_tree = deep_filter(128)
    page = db.query_edge_ids({"label": "E", "filter": edge_tree})
    assert len(list(page.items)) == sum(matches(edge_tree, {"v": i % 130, "w": i}) for i in range(1, 40))
    with pytest.raises(ValueError, match="must not nest filters more than 128 levels deep"):
        db.query_edge_ids({"label": "E", "filter": deep_filter(129)})
