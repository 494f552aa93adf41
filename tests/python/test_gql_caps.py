"""Caps of GQL reads over graphs big enough to reach them: a cap fails only when the count really passes it,
and its error names the option that set the limit."""

import pytest

from velvaroot import VelvaRoot, VelvaRootError

LEAVES = 4097
HIGH = 10**9
HIGH_CAPS = {"max_frontier": HIGH, "max_intermediate_bindings": HIGH, "max_pipeline_rows": HIGH,
             "max_order_materialization": HIGH, "max_rows": 10}


@pytest.fixture(scope="module")
def star(tmp_path_factory):
    """One hub with an outgoing E edge to each of LEAVES leaves, all labelled N; half flushed."""
    db = VelvaRoot.open(str(tmp_path_factory.mktemp("star") / "db"))
    hub = db.upsert_node(["N"], "hub")
    for i in range(LEAVES):
        leaf = db.upsert_node(["N"], f"leaf{i}")
        db.upsert_edge(hub, leaf, "E")
        if i == LEAVES // 2:
            db.flush()
    yield db
    db.close()


@pytest.mark.parametrize("query", [
    "MATCH (a:N)-[:E]->(b:N) RETURN count(*) AS n",
    "MATCH (a:N)-[e:E]->(b:N) RETURN count(e) AS n",
    "MATCH (a)-[:E]->(b) WITH a, b RETURN count(*) AS n",
])
def test_a_hub_past_a_source_batch_counts_every_edge(star, query):
    assert star.execute_gql(query, allow_full_scan=True, **HIGH_CAPS)["rows"] == [{"n": LEAVES}]


def test_the_frontier_cap_fails_only_past_the_count(star):
    query = "MATCH (a:N)-[:E]->(b:N) RETURN count(*) AS n"
    caps = dict(HIGH_CAPS)
    caps["max_frontier"] = LEAVES
    assert star.execute_gql(query, **caps)["rows"] == [{"n": LEAVES}]
    caps["max_frontier"] = LEAVES - 1
    with pytest.raises(VelvaRootError, match=f"max_frontier exceeded configured cap {LEAVES - 1}"):
        star.execute_gql(query, **caps)


@pytest.mark.parametrize("query", [
    "MATCH (a:N)-[:E]->(b:N) RETURN count(*) AS n",
    "MATCH (a:N)-[:E]->(b:N) WITH b RETURN count(b) AS n",
])
def test_a_row_cap_names_the_option_that_set_it(star, query):
    caps = dict(HIGH_CAPS)
    caps["max_pipeline_rows"] = 100
    with pytest.raises(VelvaRootError, match="max_pipeline_rows 100") as raised:
        star.execute_gql(query, **caps)
    assert "max_intermediate_bindings" not in str(raised.value)
    caps["max_pipeline_rows"], caps["max_intermediate_bindings"] = HIGH, 100
    with pytest.raises(VelvaRootError, match="max_intermediate_bindings exceeded configured cap 100"):
        star.execute_gql(query, **caps)
