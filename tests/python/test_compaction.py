"""Compaction: compact(), end_ingest() and compact_with_progress() keep every read as it was (minus what
prune policies remove), also after a reopen; progress reports and their answers; callbacks that call back
into the database; background compaction and close; and a process killed while compacting."""

import os
import random
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from velvaroot import CompactionProgress, CompactionStats, VelvaRoot, VelvaRootError

INDEX = {"kind": "equality", "fields": [{"source": "property", "key": "n"}]}


def open_db(path, **options):
    settings = {"wal_sync_mode": "immediate", "memtable_flush_threshold": 0, "compact_after_n_flushes": 0}
    settings.update(options)
    return VelvaRoot.open(path, **settings)


def node_text(n):
    return None if n is None else (n.id, tuple(n.labels), n.key, n.props, n.weight, n.updated_at)


def edge_text(e):
    return None if e is None else (e.id, e.from_id, e.to_id, e.label, e.props, e.weight)


def read_everything(db, max_node, max_edge):
    """Every read answer over ids 1..max, labels A and B, property n in 0..4 and edge label E."""
    out = {}
    live_edges = []
    for i in range(1, max_node + 1):
        node = db.get_node(i)
        out[("node", i)] = node_text(node)
        if node is not None:
            for label in node.labels:
                out[("key", label, node.key)] = node_text(db.get_node_by_key(label, node.key))
    for i in range(1, max_edge + 1):
        edge = db.get_edge(i)
        # Compaction drops edges whose endpoint was deleted; edge reads before it may still show them. Only
        # edges between live nodes are compared (a lost one shows as a missing entry).
        if edge is None or db.get_node(edge.from_id) is None or db.get_node(edge.to_id) is None:
            continue
        out[("edge", i)] = edge_text(edge)
        live_edges.append(edge)
    # Several edges may share a triple: the lookup answers the newest whether they lie apart or share a
    # segment, so every triple is compared.
    for edge in live_edges:
        triple = (edge.from_id, edge.to_id, edge.label)
        out[("triple",) + triple] = edge_text(db.get_edge_by_triple(*triple))
    for label in ("A", "B"):
        out[("label", label)] = sorted(db.nodes_by_labels([label]))
        for n in range(5):
            out[("find", label, n)] = sorted(db.find_nodes(label, "n", n))
    out[("edges", "E")] = sorted(i for i in db.edges_by_label("E") if ("edge", i) in out)
    return out


def random_history(db, seed, rounds=4, ops=40):
    rng = random.Random(seed)
    nodes, edges = [], []
    for _ in range(rounds):
        for _ in range(ops):
            pick = rng.randrange(10)
            if pick < 5 or len(nodes) < 2:
                nodes.append(db.upsert_node([rng.choice("AB")], f"k{rng.randrange(50)}", props={"n": rng.randrange(5)},
                                            weight=rng.random()))
            elif pick < 8:
                edges.append(db.upsert_edge(rng.choice(nodes), rng.choice(nodes), "E", props={"w": rng.randrange(9)}))
            elif pick == 8:
                db.delete_node(rng.choice(nodes))
            elif edges:
                db.delete_edge(rng.choice(edges))
        db.flush()
    return max(nodes), max(edges, default=0)


@pytest.mark.parametrize("seed", [11, 12])
@pytest.mark.parametrize("how", ["compact", "end_ingest", "with_progress"])
def test_compaction_keeps_every_read_across_reopen(db_path, seed, how):
    db = open_db(db_path)
    db.ensure_node_property_index("A", INDEX)
    if how == "end_ingest":
        db.ingest_mode()
    max_node, max_edge = random_history(db, seed)
    segments = db.stats().segment_count
    assert segments >= 2
    before = read_everything(db, max_node, max_edge)

    if how == "compact":
        stats = db.compact()
    elif how == "end_ingest":
        stats = db.end_ingest()
    else:
        stats = db.compact_with_progress(lambda progress: None)
    assert isinstance(stats, CompactionStats)
    assert stats.segments_merged == segments
    assert stats.nodes_auto_pruned == 0 and stats.edges_auto_pruned == 0
    assert db.stats().segment_count == 1
    assert isinstance(db.stats().last_compaction_ms, int)
    assert read_everything(db, max_node, max_edge) == before
    # Only the output's directory remains: the inputs' go once the caller has the answer, and a close
    # waits for that.
    assert wait_for(lambda: len(os.listdir(os.path.join(db_path, "segments"))) == 1)
    db.close()
    assert len(os.listdir(os.path.join(db_path, "segments"))) == 1

    db = open_db(db_path)
    assert db.stats().segment_count == 1
    assert db.stats().last_compaction_ms is None
    assert read_everything(db, max_node, max_edge) == before
    db.close()


def test_end_ingest_of_a_bulk_load_keeps_every_read(db_path):
    """A load large enough that each flushed segment's indexes, postings and records span many of the
    merge's read buffers, with hubs whose posting groups are longer than one buffer and run on from one
    segment into the next, and keys long and short: every read answers the same after the merge, and
    after a reopen."""
    rng = random.Random(5)
    db = open_db(db_path, memtable_flush_threshold=512 * 1024)
    db.ingest_mode()
    nodes = []
    for chunk in range(4):
        nodes += db.batch_upsert_nodes([{"labels": [rng.choice("AB")],
                                         "key": f"k{chunk}-{i}" + "x" * rng.choice((0, 0, 40, 300)),
                                         "props": {"n": rng.randrange(5)}} for i in range(1500)])
        db.flush()
    hubs = nodes[:2]
    edges = []
    for chunk in range(6):
        batch = []
        for _ in range(6000):
            a = rng.choice(hubs) if rng.random() < 0.5 else rng.choice(nodes)
            b = rng.choice(hubs) if rng.random() < 0.5 else rng.choice(nodes)
            batch.append({"from_id": a, "to_id": b, "label": rng.choice(("E", "F")), "weight": rng.random()})
        edges += db.batch_upsert_edges(batch)
        db.flush()
    assert db.stats().segment_count >= 8

    def reads():
        out = read_everything(db, 0, 0)
        for node in nodes:
            for direction in ("outgoing", "incoming"):
                hits = db.neighbors(node, direction=direction, limit=len(edges))
                out[("neighbors", node, direction)] = sorted((h.edge_id, h.node_id) for h in hits)
                out[("degree", node, direction)] = db.degree(node, direction=direction)
        for label in ("A", "B"):
            out[("label", label)] = sorted(db.nodes_by_labels([label]))
        for label in ("E", "F"):
            out[("edges", label)] = sorted(db.edges_by_label(label))
        for node in nodes[::37]:
            n = db.get_node(node)
            out[("key", node)] = node_text(db.get_node_by_key(n.labels[0], n.key))
        for edge in edges[::53]:
            e = db.get_edge(edge)
            out[("edge", edge)] = edge_text(e)
            out[("triple", edge)] = edge_text(db.get_edge_by_triple(e.from_id, e.to_id, e.label))
        return out

    before = reads()
    assert sum(len(v) for k, v in before.items() if k[0] == "neighbors") == 2 * len(edges)
    assert db.end_ingest().segments_merged >= 8
    assert db.stats().segment_count == 1
    assert reads() == before
    # The inputs' degree sidecars passed their check and were merged: the output has one of its own (reads
    # would answer alike by counting without it).
    assert wait_for(lambda: len(os.listdir(os.path.join(db_path, "segments"))) == 1)
    (output,) = os.listdir(os.path.join(db_path, "segments"))
    assert "degree_delta.dat" in os.listdir(os.path.join(db_path, "segments", output))
    db.close()
    db = open_db(db_path)
    assert reads() == before
    db.close()


def test_nothing_to_merge_returns_none(db_path):
    db = open_db(db_path)
    calls = []
    assert db.compact() is None
    assert db.compact_with_progress(calls.append) is None
    db.upsert_node(["A"], "x")
    # The memtable is flushed first; one segment is not merged.
    assert db.compact_with_progress(calls.append) is None
    assert db.compact() is None
    assert calls == []
    assert db.stats().segment_count == 1
    assert db.stats().last_compaction_ms is None
    db.close()


def two_segments(db, p, r, q, s):
    first = [db.upsert_node(["A"], f"a{i}", props={"n": i % 5}) for i in range(p)]
    for i in range(r):
        db.upsert_edge(first[i % p], first[(i + 1) % p], "E")
    db.flush()
    second = [db.upsert_node(["B"], f"b{i}", props={"n": i % 5}) for i in range(q)]
    for i in range(s):
        db.upsert_edge(second[i % q], second[(i + 1) % q], "E")
    db.flush()


def test_fast_merge_reports_every_segment(db_path):
    db = open_db(db_path)
    two_segments(db, 3, 2, 4, 1)
    seen = []

    def callback(progress):
        assert isinstance(progress, CompactionProgress)
        seen.append((progress.phase, progress.segments_processed, progress.total_segments,
                     progress.records_processed, progress.total_records))
        return 0  # not a bool: goes on

    stats = db.compact_with_progress(callback)
    # Newest segment first: 4 nodes and 1 edge, then 3 nodes and 2 edges.
    assert seen == [
        ("collecting_tombstones", 2, 2, 0, 0),
        ("merging_nodes", 1, 2, 4, 7),
        ("merging_nodes", 2, 2, 7, 7),
        ("merging_edges", 1, 2, 1, 3),
        ("merging_edges", 2, 2, 3, 3),
        ("writing_output", 0, 1, 0, 10),
    ]
    assert (stats.nodes_kept, stats.edges_kept, stats.nodes_removed, stats.edges_removed) == (7, 3, 0, 0)
    assert repr(stats) == f"CompactionStats(merged=2, kept=7/3, removed=0/0, {stats.duration_ms}ms)"
    db.close()


def test_full_merge_with_tombstones_and_a_prune_policy(db_path):
    db = open_db(db_path)
    light = db.upsert_node(["A"], "light", weight=0.1)
    heavy = db.upsert_node(["A"], "heavy", weight=2.0)
    gone = db.upsert_node(["B"], "gone")
    db.upsert_edge(light, heavy, "E")
    db.upsert_edge(heavy, gone, "E")
    db.flush()
    db.delete_node(gone)
    db.upsert_node(["B"], "other")
    db.flush()
    db.set_prune_policy("light", max_weight=0.5, label="A")
    reports = []
    stats = db.compact_with_progress(lambda p: reports.append(repr(p)))
    assert reports == [
        "CompactionProgress(phase='collecting_tombstones', 0/0)",
        "CompactionProgress(phase='collecting_tombstones', 0/0)",
        "CompactionProgress(phase='merging_nodes', 0/4)",
        "CompactionProgress(phase='merging_nodes', 4/4)",
        "CompactionProgress(phase='merging_edges', 2/2)",
        "CompactionProgress(phase='writing_output', 0/6)",
    ]
    assert stats.nodes_auto_pruned == 1 and stats.edges_auto_pruned == 1
    assert (stats.nodes_kept, stats.edges_kept) == (2, 0)
    assert db.get_node(heavy) is not None and db.get_node(light) is None
    db.close()


class Stop(Exception):
    pass


def raise_stop(progress):
    raise Stop("from the callback")


np = None
try:
    import numpy as np
except ImportError:  # pragma: no cover - numpy is optional
    pass

STOPPERS = [
    ("false", lambda progress: False, VelvaRootError, "compaction cancelled by callback"),
    ("raises", raise_stop, Stop, "from the callback"),
    ("not callable", 42, TypeError, "'int' object is not callable"),
]
if np is not None:
    STOPPERS.append(("numpy false", lambda progress: np.False_, VelvaRootError, "compaction cancelled by callback"))


@pytest.mark.parametrize("name, callback, error, message", STOPPERS, ids=[s[0] for s in STOPPERS])
def test_a_stopping_callback_leaves_the_database_as_it_was(db_path, name, callback, error, message):
    db = open_db(db_path)
    two_segments(db, 3, 2, 4, 1)
    before = read_everything(db, 7, 3)
    with pytest.raises(error) as raised:
        db.compact_with_progress(callback)
    assert str(raised.value) == message
    assert db.stats().segment_count == 2
    assert sorted(os.listdir(os.path.join(db_path, "segments"))) == ["seg_0001", "seg_0002"]
    assert read_everything(db, 7, 3) == before
    # The database goes on working, and the cancelled attempt gave its segment id back.
    assert db.compact().output_segment_id == 3
    assert read_everything(db, 7, 3) == before
    db.close()


def test_a_callback_may_read_but_not_write(db_path):
    db = open_db(db_path)
    two_segments(db, 2, 1, 2, 1)
    refused = []

    def callback(progress):
        if refused:
            return None
        assert db.get_node(1).key == "a0"
        assert db.stats().segment_count == 2
        for write in (lambda: db.upsert_node(["A"], "late"), db.flush, db.compact,
                      lambda: db.compact_with_progress(print)):
            with pytest.raises(VelvaRootError, match="compaction progress callback") as raised:
                write()
            refused.append(str(raised.value))
        return None

    assert isinstance(db.compact_with_progress(callback), CompactionStats)
    assert len(refused) == 4
    assert db.get_node_by_key("A", "late") is None
    db.upsert_node(["A"], "after")
    db.close()


def test_close_from_a_callback_is_refused_and_loses_nothing(db_path):
    db = open_db(db_path)
    two_segments(db, 2, 1, 2, 1)
    raised = []

    def callback(progress):
        if not raised:
            with pytest.raises(VelvaRootError, match="compaction progress callback"):
                db.close()
            # The refused close leaves the object open.
            db.stats()
            raised.append(True)

    assert isinstance(db.compact_with_progress(callback), CompactionStats)
    assert raised
    assert db.stats().segment_count == 1
    db.close()
    db = open_db(db_path)
    assert db.stats().segment_count == 1
    assert sorted(db.nodes_by_labels(["A"])) == [1, 2]
    db.close()


def test_writes_from_other_threads_wait_for_the_compaction(db_path):
    db = open_db(db_path)
    two_segments(db, 2, 1, 2, 1)
    done = threading.Event()
    writer = threading.Thread(target=lambda: (db.upsert_node(["A"], "waiting"), done.set()))

    def callback(progress):
        if not writer.is_alive() and not done.is_set() and progress.phase == "collecting_tombstones":
            writer.start()
            # The writer runs Python code meanwhile (the lock is released) but its request waits.
            assert not done.wait(0.2)

    db.compact_with_progress(callback)
    writer.join(10)
    assert done.is_set()
    assert db.get_node_by_key("A", "waiting") is not None
    db.close()


def wait_for(predicate, timeout=60.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def test_triple_lookup_answers_the_newest_edge_before_and_after_compaction(db_path):
    db = open_db(db_path)
    x, y = db.upsert_node(["A"], "x"), db.upsert_node(["A"], "y")
    apart = []
    for _ in range(3):
        apart.append(db.upsert_edge(x, y, "E"))
        db.flush()
    together = [db.upsert_edge(y, x, "E") for _ in range(4)]
    answers = []
    for step in ("memtable", "flush", "compact", "reopen"):
        if step == "flush":
            db.flush()
        elif step == "compact":
            assert db.compact().segments_merged == 4
        elif step == "reopen":
            db.close()
            db = open_db(db_path)
        answers.append((step, db.get_edge_by_triple(x, y, "E").id, db.get_edge_by_triple(y, x, "E").id))
    assert answers == [(step, apart[-1], together[-1]) for step in ("memtable", "flush", "compact", "reopen")]
    db.close()


@pytest.mark.parametrize("tombstone", [False, True])  # a tombstone makes the merge a full one
def test_edges_to_nodes_no_input_holds_survive_compaction(db_path, tombstone):
    """Edges may name nodes that do not exist yet. Compaction keeps such an edge whether its endpoint was
    never written or lives only in the memtable when the merge runs, and reads before and after the merge
    and a reopen agree."""
    db = open_db(db_path, compact_after_n_flushes=2)
    a = db.upsert_node(["A"], "a")
    gone = db.upsert_node(["A"], "gone")
    never = db.upsert_edge(a, 10_000, "E")
    doomed = db.upsert_edge(a, gone, "E")
    db.flush()
    if tombstone:
        db.delete_node(gone)
    pad = db.upsert_node(["B"], "pad")
    later = db.upsert_edge(a, pad + 1, "E")  # the id the next node gets
    db.flush()  # the second flush starts a background merge of both segments
    created = db.upsert_node(["A"], "late")  # in the memtable only while the merge runs
    assert created == pad + 1
    assert wait_for(lambda: db.stats().segment_count == 1)
    for _ in range(2):
        assert edge_text(db.get_edge(never))[1:4] == (a, 10_000, "E")
        assert edge_text(db.get_edge(later))[1:4] == (a, created, "E")
        assert (db.get_edge(doomed) is None) == tombstone
        assert created in [n.node_id for n in db.neighbors(a)]
        db.close()
        db = open_db(db_path)
    db.close()


def test_background_compaction_keeps_edges_of_nodes_rewritten_in_a_memtable(db_path):
    """A prune policy selects the flushed version of some nodes, but each has a newer version, not selected,
    in a memtable when a background compaction starts: reads show the nodes and their edges, and so they
    must stay, also after the compaction and a reopen."""
    db = open_db(db_path, memtable_flush_threshold=256 * 1024, compact_after_n_flushes=2)
    hub = db.upsert_node(["B"], "hub", weight=5.0)
    light = db.batch_upsert_nodes([{"labels": ["A"], "key": f"l{i}", "weight": 0.1} for i in range(50)])
    edges = db.batch_upsert_edges([{"from_id": n, "to_id": hub, "label": "E"} for n in light])
    db.flush()
    db.set_prune_policy("light", max_weight=0.5, label="A")
    assert all(db.get_node(n) is None for n in light)
    # A write past the flush threshold freezes the memtable; the heavier versions land in the next one,
    # normally before the frozen one is flushed, whose installation starts the compaction.
    db.batch_upsert_nodes([{"labels": ["C"], "key": f"pad{i}", "props": {"pad": "x" * 512}} for i in range(1000)])
    assert db.batch_upsert_nodes([{"labels": ["A"], "key": f"l{i}", "weight": 1.0} for i in range(50)]) == light
    assert all(db.get_edge(e) is not None for e in edges)
    assert wait_for(lambda: db.stats().segment_count == 1)
    for _ in range(2):
        assert all(db.get_node(n).weight == 1.0 for n in light)
        assert all(db.get_edge(e) is not None for e in edges)
        db.compact()
        db.close()
        db = open_db(db_path)
    db.close()


def test_background_compaction_and_ingest_mode(db_path):
    db = open_db(db_path, compact_after_n_flushes=2)
    db.ingest_mode()
    for i in range(4):
        db.upsert_node(["A"], f"i{i}", props={"n": 1})
        db.flush()
    # Ingest mode holds the trigger at 0: four segments stay.
    time.sleep(0.1)
    assert db.stats().segment_count == 4
    assert db.end_ingest().segments_merged == 4
    # The trigger is back: two more flushes start a background compaction.
    for i in range(2):
        db.upsert_node(["B"], f"j{i}")
        db.flush()
    assert wait_for(lambda: db.stats().segment_count == 1)
    assert wait_for(lambda: len(os.listdir(os.path.join(db_path, "segments"))) == 1)
    assert sorted(db.find_nodes("A", "n", 1)) == [1, 2, 3, 4]
    assert len(db.nodes_by_labels(["B"])) == 2
    db.close()


@pytest.mark.parametrize("force", [False, True])
def test_close_with_a_running_background_compaction(db_path, force):
    db = open_db(db_path, compact_after_n_flushes=2)
    for segment in range(2):
        db.batch_upsert_nodes([{"labels": ["A"], "key": f"s{segment}-{i}"} for i in range(2000)])
        db.flush()  # the second flush starts the background compaction
    db.upsert_node(["A"], "unflushed")
    db.close(force=force)
    listed = os.listdir(os.path.join(db_path, "segments"))
    assert not [name for name in listed if name.endswith(".tmp")]
    db = open_db(db_path)
    assert db.stats().segment_count == len(listed)
    if not force:
        # The compaction was finished and published, then the close flushed the memtable.
        assert db.stats().segment_count == 2
    assert db.count_nodes_by_labels(["A"]) == 4001
    db.close()


CHILD = textwrap.dedent(
    """
    import sys, velvaroot
    db = velvaroot.VelvaRoot.open(sys.argv[1], wal_sync_mode="immediate", memtable_flush_threshold=0,
                                  compact_after_n_flushes=2)
    i = 0
    while True:
        ids = db.batch_upsert_nodes([{"labels": ["A"], "key": f"k{i}-{j}"} for j in range(200)])
        print(i, ids[0], ids[-1], flush=True)
        if i % 2 == 0:
            db.flush()
        else:
            db.compact_with_progress(lambda progress: None)
        i += 1
    """
)


@pytest.mark.parametrize("acks", [3, 7, 12])
def test_a_process_killed_while_compacting_loses_no_acknowledged_write(db_path, acks):
    child = subprocess.Popen([sys.executable, "-c", CHILD, db_path], stdout=subprocess.PIPE, text=True)
    seen = []
    try:
        for _ in range(acks):
            line = child.stdout.readline()
            assert line, "the child stopped before it was killed"
            seen.append(tuple(int(x) for x in line.split()))
        time.sleep(random.Random(acks).random() * 0.05)
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stdout.close()
    db = open_db(db_path)
    for i, first, last in seen:
        assert db.get_node(first).key == f"k{i}-0"
        assert db.get_node(last).key == f"k{i}-199"
    names = os.listdir(os.path.join(db_path, "segments"))
    assert len(names) == db.stats().segment_count
    assert db.count_nodes_by_labels(["A"]) >= 200 * len(seen)
    db.close()


def test_progress_arrives_while_the_output_is_written(db_path):
    # Big enough that the copy of the records takes several reports (one every 16384 records).
    db = open_db(db_path)
    for part in range(2):
        db.batch_upsert_nodes([{"labels": ["A"], "key": f"{part}-{i}"} for i in range(30000)])
        db.flush()
    for full in (False, True):
        if full:
            # A deletion makes the next compaction a full merge.
            db.delete_node(db.get_node_by_key("A", "0-0").id)
            db.batch_upsert_nodes([{"labels": ["A"], "key": f"2-{i}"} for i in range(30000)])
            db.flush()
        reports = []
        db.compact_with_progress(lambda p: reports.append(
            (p.phase, p.segments_processed, p.total_segments, p.records_processed, p.total_records)))
        writing = [r for r in reports if r[0] == "writing_output"]
        total = writing[0][4]
        assert writing[0] == ("writing_output", 0, 1, 0, total)
        copied = [r[3] for r in writing]
        # Reports during the copy advance by 16384 records at a time, then repeat the total after each
        # later stage of the write (and every 100 ms of a quiet stretch, which may repeat any figure).
        assert sorted(set(copied)) == [16384 * k for k in range(total // 16384 + 1)] + [total]
        assert copied == sorted(copied) and copied.count(total) >= 2
        assert all(r[1:3] == (0, 1) for r in writing)
    db.close()


def test_a_callback_answering_false_during_the_write_cancels_it(db_path):
    db = open_db(db_path)
    for part in range(2):
        db.batch_upsert_nodes([{"labels": ["A"], "key": f"{part}-{i}"} for i in range(20000)])
        db.flush()
    with pytest.raises(VelvaRootError, match="compaction cancelled"):
        db.compact_with_progress(lambda p: not (p.phase == "writing_output" and p.records_processed > 0))
    assert db.stats().segment_count == 2
    assert db.count_nodes_by_labels(["A"]) == 40000
    assert db.compact_with_progress(lambda p: True).segments_merged == 2
    db.close()
