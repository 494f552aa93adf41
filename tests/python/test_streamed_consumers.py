"""Aggregates, counts and pages take the rows of a pattern as they are produced instead of holding them all:
a count over a cross product holds a batch of pairs, not the product, and pages of an unordered query stop
after their rows. The bounds are asserted on the rows a run reports it held or visited, never on time."""

import subprocess
import sys
import textwrap

import pytest

from velvaroot import VelvaRoot

MAX = 2**62
RAISED = {"allow_full_scan": True, "max_intermediate_bindings": MAX, "max_pipeline_rows": MAX, "max_frontier": MAX,
          "max_order_materialization": MAX}


def two_labels(db, a, b):
    db.batch_upsert_nodes([{"labels": ["A"], "key": f"a{i}", "props": {"v": i}} for i in range(a)])
    db.batch_upsert_nodes([{"labels": ["B"], "key": f"b{i}", "props": {"v": i}} for i in range(b)])


@pytest.mark.parametrize("options", [{"allow_full_scan": True}, RAISED], ids=["default caps", "raised caps"])
def test_a_count_over_a_cross_product_holds_a_batch_of_pairs_not_the_product(db, options):
    # 300 x 300 = 90,000 pairs: more than the default 65,536-row caps, which a held product would pass.
    two_labels(db, 300, 300)
    cases = [("MATCH (a:A) MATCH (b:B) RETURN count(*) AS n", [[90000]]),
             ("MATCH (a:A) MATCH (b:B) WHERE b.v < 10 RETURN count(*) AS n, sum(a.v) AS s", [[3000, 10 * 44850]]),
             ("MATCH (a:A) MATCH (b:B) RETURN a.v < 100 AS low, count(*) AS n ORDER BY low",
              [[False, 60000], [True, 30000]])]
    for text, want in cases:
        got = db.execute_gql(text, None, compact_rows=True, **options)
        assert got["rows"] == want, text
        assert got["stats"]["intermediate_bindings"] <= 9000, (text, got["stats"])


CROSS_PRODUCT_CHILD = textwrap.dedent(
    """
    import resource, sys, velvaroot
    db = velvaroot.VelvaRoot.open(sys.argv[1])
    # A million pairs held as rows need well over 256 MiB.
    resource.setrlimit(resource.RLIMIT_AS, (256 << 20, 256 << 20))
    MAX = 2**62
    got = db.execute_gql("MATCH (a:A) MATCH (b:B) RETURN count(*) AS n", None, compact_rows=True,
                         allow_full_scan=True, max_intermediate_bindings=MAX, max_pipeline_rows=MAX,
                         max_frontier=MAX, max_order_materialization=MAX)
    print(got["rows"][0][0])
    db.close()
    """
)


def test_a_count_over_a_million_pairs_runs_in_a_small_address_space(db_path):
    with VelvaRoot.open(db_path) as db:
        two_labels(db, 1000, 1000)
    child = subprocess.run([sys.executable, "-c", CROSS_PRODUCT_CHILD, db_path], capture_output=True, text=True,
                           timeout=300)
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout.split() == ["1000000"]


def page_through(db, text, page_size):
    rows, cursor, visited = [], None, []
    while True:
        page = db.execute_gql(text, None, compact_rows=True, allow_full_scan=True, max_rows=page_size, cursor=cursor)
        rows += page["rows"]
        visited.append(page["stats"]["rows_after_filter"])
        cursor = page.get("next_cursor")
        if cursor is None:
            return rows, visited


@pytest.mark.parametrize("page_size", [1, 2, 7])
def test_pages_of_an_unordered_scan_stop_after_their_rows(db, page_size):
    db.batch_upsert_nodes([{"labels": ["P"], "key": f"p{i:03d}", "props": {"age": i % 50}} for i in range(200)])
    text = "MATCH (p:P) WHERE p.age >= 10 RETURN elementKey(p) AS k"
    whole = db.execute_gql(text, None, compact_rows=True, allow_full_scan=True)["rows"]
    assert len(whole) == 160
    rows, visited = page_through(db, text, page_size)
    assert rows == whole
    # Each page visits its rows, the one that tells whether more follow, and the rows of the chunk it was
    # in; re-running the scan for every page visited 160 rows a page.
    assert sum(visited) <= 3 * len(whole), visited
    assert max(visited) <= 4 * (page_size + 1), visited
