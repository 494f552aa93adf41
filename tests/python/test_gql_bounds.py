"""Inputs inside every cap do bounded work: a long IN list plans in O(n log n), a long fixed path compiles
in linear time or is refused with a clear error, and a parameter is shared by the rows of a mutation rather
than copied into each. The time bounds are loose guards against the quadratic and cubic costs these inputs
had (an IN list of 10,000 values planned for 102 s, a path of 8,000 hops for 82 s); the figures themselves
belong to the benchmarks."""

import subprocess
import sys
import textwrap
import time

import pytest

from velvaroot import VelvaRoot, VelvaRootError


@pytest.fixture
def indexed(db_path):
    """A label with an equality index on `a` and a compound index on (a, b) beside it."""
    db = VelvaRoot.open(db_path)
    for i in range(50):
        db.upsert_node(["L"], f"k{i}", props={"a": i, "b": i % 3})
    eq = db.ensure_node_property_index("L", {"kind": "equality", "fields": [{"source": "property", "key": "a"}]})
    compound = db.ensure_node_property_index(
        "L", {"kind": "equality", "fields": [{"source": "property", "key": "a"}, {"source": "property", "key": "b"}]})
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        states = {i.index_id: i.state for i in db.list_node_property_indexes()}
        if states.get(eq.index_id) == states.get(compound.index_id) == "ready":
            break
        time.sleep(0.01)
    yield db
    db.close()


def test_an_in_list_of_ten_thousand_values_plans_quickly_in_every_form(indexed):
    values = list(range(10000))
    want = sorted(range(50))
    literal = "MATCH (n:L) WHERE n.a IN [" + ", ".join(map(str, values)) + "] RETURN n.a AS a"
    started = time.monotonic()
    assert sorted(r["a"] for r in indexed.execute_gql(literal)["rows"]) == want
    got = indexed.execute_gql("MATCH (n:L) WHERE n.a IN $v RETURN n.a AS a", {"v": values})
    assert sorted(r["a"] for r in got["rows"]) == want
    request = {"label_filter": {"labels": ["L"]}, "filter": {"property": "a", "in": values}}
    assert len(indexed.query_node_ids(request).items) == 50
    # Repeated values and a second predicate on the same property (the two lists intersect) stay fast too.
    both = {"label_filter": {"labels": ["L"]},
            "filter": {"and": [{"property": "a", "in": values + values}, {"property": "a", "in": values[::-1]},
                               {"property": "b", "eq": 1}]}}
    assert len(indexed.query_node_ids(both).items) == len([i for i in range(50) if i % 3 == 1])
    # Was about 150 s for the three calls above.
    assert time.monotonic() - started < 10


def hops(n):
    return "MATCH (a:N)" + "-[:E]->()" * n + " RETURN a"


def test_a_path_longer_than_the_stated_limit_is_refused_quickly(db):
    db.upsert_node(["N"], "a")
    started = time.monotonic()
    assert db.execute_gql(hops(64))["rows"] == []  # the longest pattern a query may hold
    limit = "holds more than 64 relationships, the most one query may hold"
    for n in (65, 100000):  # 100,000 hops are 0.9 MB of text, inside max_query_bytes
        with pytest.raises(VelvaRootError, match=limit):
            db.execute_gql(hops(n))
    # A chain spread over patterns that share their aliases counts as one.
    chain = ", ".join(f"(n{i})-[:E]->(n{i + 1})" for i in range(65))
    with pytest.raises(VelvaRootError, match=limit):
        db.execute_gql(f"MATCH (n0:N), {chain} RETURN n0")
    # So does a graph-row request, which does not pass the language's parser.
    def chain_request(n):
        return {"nodes": [{"alias": "n0", "label_filter": {"labels": ["N"]}}] + [{"alias": f"n{i}"} for i in range(1, n + 1)],
                "pieces": [{"kind": "edge", "from": f"n{i}", "to": f"n{i + 1}"} for i in range(n)],
                "return": [{"expr": {"binding": "n0"}, "alias": "n0"}]}
    assert db.query_graph_rows(chain_request(64))["rows"] == []
    with pytest.raises(VelvaRootError, match="graph row pattern holds more than 64 relationships"):
        db.query_graph_rows(chain_request(65))
    assert time.monotonic() - started < 5  # 256 hops alone took 2.5 s to plan, 8,000 took 82 s


PARAMETER_CHILD = textwrap.dedent(
    """
    import resource, sys, velvaroot
    db = velvaroot.VelvaRoot.open(sys.argv[1])
    # 2 x 1,000 rows each setting a 10,000-item list: a copy per row needed about 5 GB.
    resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
    result = db.execute_gql("MATCH (t:T) MATCH (r:R) SET t.m = $q", {"q": list(range(10000))})
    print(result["mutation_stats"]["mutation_rows"])
    db.close()
    """
)


def test_a_parameter_is_shared_by_the_rows_of_a_mutation_not_copied(db_path):
    with VelvaRoot.open(db_path) as db:
        db.batch_upsert_nodes([{"labels": ["T"], "key": f"t{i}"} for i in range(2)])
        db.batch_upsert_nodes([{"labels": ["R"], "key": f"r{i}"} for i in range(1000)])
    child = subprocess.run([sys.executable, "-c", PARAMETER_CHILD, db_path], capture_output=True, text=True,
                           timeout=300)
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout.split() == ["2000"]
    with VelvaRoot.open(db_path) as db:
        for i in range(2):
            assert db.get_node_by_key("T", f"t{i}").props["m"] == list(range(10000))
