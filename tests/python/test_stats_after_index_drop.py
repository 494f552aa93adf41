"""Planner statistics survive the drop of an index: the segments' statistics are re-keyed to the indexes
still declared (a new generation of each segment's statistics file), and explain gives the same plans and
estimates across the drop, a reopen and a later build."""

import glob
import os
import time

from velvaroot import VelvaRoot

OPTIONS = dict(memtable_flush_threshold=1 << 30, compact_after_n_flushes=1000)


def wait_ready(db, timeout=60.0):
    deadline = time.monotonic() + timeout
    while any(i.state == "building" for i in db.list_node_property_indexes()):
        assert time.monotonic() < deadline
        time.sleep(0.005)


def stats_files(path):
    return sorted(glob.glob(os.path.join(path, "segments", "*", "planner_stats*.dat")))


def wait_for_change(path, before, timeout=30.0):
    deadline = time.monotonic() + timeout
    while stats_files(path) == before:
        assert time.monotonic() < deadline, "the statistics were not re-keyed after the drop"
        time.sleep(0.01)


def test_explain_estimates_stay_statistics_based_after_an_unrelated_index_drop(tmp_path):
    path = str(tmp_path / "db")
    db = VelvaRoot.open(path, **OPTIONS)
    spec_v = {"kind": "equality", "fields": [{"source": "property", "key": "v"}]}
    spec_w = {"kind": "range", "fields": [{"source": "property", "key": "w"}]}
    db.ensure_node_property_index("P", spec_v)
    db.ensure_node_property_index("P", spec_w)
    wait_ready(db)
    for part in range(3):
        for i in range(part * 300, part * 300 + 300):
            db.upsert_node(["P"], f"p{i}", props={"v": i % 50, "w": i})
        db.flush()
    requests = [{"label_filter": {"labels": ["P"]}, "filter": {"property": "v", "eq": 7}},
                {"label_filter": {"labels": ["P"]}, "filter": {"property": "v", "in": [1, 2, 3]}}]
    plans = [db.explain_node_query(r) for r in requests]
    # The equality estimates are the exact group sizes.
    assert [p["estimated_candidates"] for p in plans] == [18, 54], plans
    answers = [list(db.query_node_ids(r).items) for r in requests]
    db.close()

    db = VelvaRoot.open(path, **OPTIONS)
    assert [db.explain_node_query(r) for r in requests] == plans
    before = stats_files(path)
    assert len(before) == 3
    assert db.drop_node_property_index("P", spec_w) is True
    wait_for_change(path, before)
    assert [db.explain_node_query(r) for r in requests] == plans
    db.close()

    db = VelvaRoot.open(path, **OPTIONS)
    try:
        assert [db.explain_node_query(r) for r in requests] == plans
        assert [list(db.query_node_ids(r).items) for r in requests] == answers
        # A new index built afterwards refreshes the statistics again; the estimates hold.
        db.ensure_node_property_index("P", spec_w)
        wait_ready(db)
        assert [db.explain_node_query(r) for r in requests] == plans
    finally:
        db.close()


def test_statistics_keyed_to_a_dropped_index_are_rekeyed_when_the_database_opens(tmp_path):
    """A database closed after a drop but before the builder re-keyed the statistics (restored here from a
    copy taken before the drop) still plans from them at the next open, and keeps doing so."""
    path = str(tmp_path / "db")
    db = VelvaRoot.open(path, **OPTIONS)
    spec_v = {"kind": "equality", "fields": [{"source": "property", "key": "v"}]}
    spec_w = {"kind": "range", "fields": [{"source": "property", "key": "w"}]}
    db.ensure_node_property_index("P", spec_v)
    db.ensure_node_property_index("P", spec_w)
    wait_ready(db)
    # Per segment: 32 heavy values (the ones the statistics track) ten times each, and 50 light ones once or
    # three times. A light value is estimated from the statistics at the light average (2 per segment); a
    # sidecar count would give its exact 1 per segment, so the estimate tells which one planned.
    for part in range(2):
        heavy = [v for v in range(32) for _ in range(10)]
        light = [100 + j for j in range(50) for _ in range(1 + 2 * (j % 2))]
        values = heavy + light
        for i, v in enumerate(values):
            db.upsert_node(["P"], f"p{part}-{i}", props={"v": v, "w": i})
        db.flush()
    request = {"label_filter": {"labels": ["P"]}, "filter": {"property": "v", "eq": 100}}
    plan = db.explain_node_query(request)
    assert plan["estimated_candidates"] == 4, plan
    answer = list(db.query_node_ids(request).items)
    db.close()

    keyed_to_both = {}
    for name in stats_files(path) + sorted(glob.glob(os.path.join(path, "segments", "*", "segment_manifest.dat"))):
        with open(name, "rb") as f:
            keyed_to_both[name] = f.read()
    db = VelvaRoot.open(path, **OPTIONS)
    assert db.drop_node_property_index("P", spec_w) is True
    wait_for_change(path, sorted(n for n in keyed_to_both if "planner_stats" in n))
    db.close()
    for name in stats_files(path):
        os.remove(name)
    for name, data in keyed_to_both.items():
        with open(name, "wb") as f:
            f.write(data)

    for _ in range(2):
        db = VelvaRoot.open(path, **OPTIONS)
        try:
            assert db.explain_node_query(request) == plan
            assert list(db.query_node_ids(request).items) == answer
        finally:
            db.close()
