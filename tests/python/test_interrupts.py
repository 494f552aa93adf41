"""Long calls stop on Ctrl-C and on a forced close, and the database stays whole.

Each SIGINT case runs in a child process: the child opens a database, starts one long call and reports
when it began and when KeyboardInterrupt reached it; the parent sends SIGINT once the call is under way.
The latency asserted (a second) is ten times what the engine needs, so a loaded machine does not flake.
"""

import os
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from velvaroot import VelvaRoot, VelvaRootError

# A ring of 300 nodes with chords; PageRank over it never converges with epsilon 0, and a four-way
# cartesian count over it is 8.1e9 rows.
CHILD = textwrap.dedent(
    r"""
    import sys, time
    from velvaroot import VelvaRoot

    path, kind = sys.argv[1], sys.argv[2]
    db = VelvaRoot.open(path)
    if db.count_nodes_by_labels(["N"]) == 0:
        ids = [db.upsert_node(["N"], f"n{i}") for i in range(300)]
        for i in range(300):
            db.upsert_edge(ids[i], ids[(i + 1) % 300], "E")
            db.upsert_edge(ids[i], ids[(i * 7 + 3) % 300], "F")
    seed = db.get_node_by_key("N", "n0").id
    BIG = 2**62
    calls = {
        "pagerank": lambda: db.personalized_pagerank([seed], max_iterations=2**31, epsilon=0.0),
        "gql_count": lambda: db.execute_gql(
            "MATCH (a:N) MATCH (b:N) MATCH (c:N) MATCH (d:N) RETURN count(*) AS n", allow_full_scan=True,
            max_intermediate_bindings=BIG, max_frontier=BIG, max_pipeline_rows=BIG, max_rows=BIG),
        "writes": None,
    }
    if kind == "big_batch":
        big = [{"labels": ["W"], "key": f"b{j}", "props": {"x": j}} for j in range(300000)]
        calls[kind] = lambda: db.batch_upsert_nodes(big)
    print("ready", time.monotonic(), flush=True)
    batches = 0
    try:
        if kind == "writes":
            while True:
                db.batch_upsert_nodes([{"labels": ["W"], "key": f"w{batches}-{j}"} for j in range(500)])
                batches += 1
        else:
            calls[kind]()
        print("finished", time.monotonic(), flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
    db.close()
    again = VelvaRoot.open(path)
    print("nodes", again.count_nodes_by_labels(["N"]), again.count_nodes_by_labels(["W"]), flush=True)
    again.close()
    """
)


def start_child(script, db_path, kind):
    # Unbuffered, so that reading the first line leaves the rest for communicate().
    child = subprocess.Popen([sys.executable, "-c", script, db_path, kind], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, bufsize=0)
    ready = child.stdout.readline().decode().split()
    assert ready and ready[0] == "ready", child.communicate(timeout=60)
    return child


def finish_child(child):
    out, err = child.communicate(timeout=60)
    return out.decode(), err.decode()


def run_interrupted(db_path, kind, delay=0.5):
    child = start_child(CHILD, db_path, kind)
    try:
        time.sleep(delay)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = finish_child(child)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    lines = dict(line.split(" ", 1) for line in out.splitlines())
    assert child.returncode == 0, err
    assert "interrupted" in lines, (out, err)
    return float(lines["interrupted"]) - sent, [int(n) for n in lines["nodes"].split()], err


@pytest.mark.parametrize("kind", ["pagerank", "gql_count"])
def test_sigint_stops_a_long_read_within_a_second(db_path, kind):
    latency, (ring, written), err = run_interrupted(db_path, kind)
    assert latency < 1.0
    assert (ring, written) == (300, 0)
    assert err == ""


def test_sigint_during_writes_leaves_every_batch_whole(db_path):
    latency, (ring, written), err = run_interrupted(db_path, "writes")
    assert latency < 1.0
    assert ring == 300 and written > 0
    # A batch is committed whole or not at all.
    assert written % 500 == 0
    assert err == ""


def test_sigint_during_a_large_batch_writes_all_of_it_or_none(db_path):
    # Converting 300,000 node dicts usually takes well over the 0.2 s before the signal, and Ctrl-C then
    # ends the conversion before anything reaches the database. Once converted, the batch is refused while
    # the engine plans it; once logged, it is applied whole and Ctrl-C arrives when it is answered. Which
    # of these a run sees depends on how busy the machine is; a part of the batch is never written.
    latency, (ring, written), err = run_interrupted(db_path, "big_batch", delay=0.2)
    assert ring == 300
    assert written in (0, 300000)
    assert latency < 1.0
    assert err == ""


def test_sigint_ignored_by_the_program_stays_ignored(db_path):
    # A program that ignores SIGINT is not interrupted: the call finishes.
    script = CHILD.replace("from velvaroot import VelvaRoot",
                           "import signal\nsignal.signal(signal.SIGINT, signal.SIG_IGN)\nfrom velvaroot import VelvaRoot")
    script = script.replace("max_iterations=2**31", "max_iterations=300")
    child = start_child(script, db_path, "pagerank")
    child.send_signal(signal.SIGINT)
    out, err = finish_child(child)
    assert child.returncode == 0, err
    assert "finished" in out and "interrupted" not in out


def test_a_forced_close_stops_a_long_read_in_another_thread(db_path):
    db = VelvaRoot.open(db_path)
    ids = [db.upsert_node(["N"], f"n{i}") for i in range(300)]
    for i in range(300):
        db.upsert_edge(ids[i], ids[(i + 1) % 300], "E")
    outcome = {}

    def long_read():
        try:
            db.personalized_pagerank([ids[0]], max_iterations=2**31, epsilon=0.0)
            outcome["result"] = "finished"
        except VelvaRootError as error:
            outcome["result"] = str(error)

    reader = threading.Thread(target=long_read)
    reader.start()
    time.sleep(0.3)
    started = time.monotonic()
    db.close(force=True)
    closed_after = time.monotonic() - started
    reader.join(timeout=10)
    assert not reader.is_alive()
    assert closed_after < 1.0
    assert outcome["result"] == "database is closed"
    again = VelvaRoot.open(db_path)
    assert again.count_nodes_by_labels(["N"]) == 300
    again.close()


def test_a_graceful_close_lets_a_running_read_finish(db_path):
    db = VelvaRoot.open(db_path)
    ids = [db.upsert_node(["N"], f"n{i}") for i in range(300)]
    for i in range(300):
        db.upsert_edge(ids[i], ids[(i + 1) % 300], "E")
    outcome = {}
    admitted = threading.Event()

    def bounded_read():
        admitted.set()
        outcome["ranked"] = db.personalized_pagerank([ids[0]], max_iterations=200000, epsilon=0.0)

    reader = threading.Thread(target=bounded_read)
    reader.start()
    admitted.wait()
    time.sleep(0.3)
    db.close()
    reader.join(timeout=60)
    # The read began well before the close, so it ran to its end instead of being cut short.
    assert outcome["ranked"].iterations == 200000


# ---- Every kind of long call, on one shared database -------------------------------------------------------

# Sizes: built in a few seconds; one scan then takes from about 20 ms (the searches) to a second (the GQL
# count), and is repeated until the signal lands inside one. That each of these loops polls at all is
# pinned by the C++ tests, with the flag raised before the call; here the whole path from SIGINT to
# KeyboardInterrupt is checked, and the database afterwards.
LABELLED = 200_000
VECTORS = 20_000
DIMENSION = 8

SCANS = {
    "label scan": "db.nodes_by_labels(['L'])",
    "label count": "db.count_nodes_by_labels(['L', 'M'])",
    "edge label scan": "db.edges_by_label('E')",
    "edge query": "db.query_edge_ids({'label': 'E', 'filter': {'property': 'w', 'gte': 0}})",
    "hnsw search": f"db.vector_search('dense', {VECTORS}, dense_query=[0.5] * {DIMENSION})",
    "sparse search": f"db.vector_search('sparse', {VECTORS}, sparse_query=[(d, 1.0) for d in range(8)])",
    "gql label count": "db.execute_gql('MATCH (n:L) RETURN count(*) AS n', allow_full_scan=True, "
                       "max_intermediate_bindings=2**62, max_frontier=2**62, max_pipeline_rows=2**62)",
    "key lookup": f"db.get_nodes_by_keys([{{'labels': 'L', 'key': f'l{{j}}'}} for j in range({LABELLED})])",
    # Over the vectors the child wrote after the last flush (see SET_UP), scored from the memtable.
    "memtable search": f"db.vector_search('dense', {VECTORS}, dense_query=[0.5] * {DIMENSION})",
}

# Kinds whose child first writes vectors of label U after the last flush, on a copy of the shared database:
# a search then scores them from the memtable, and a compaction merges their segment with the first,
# building the merged HNSW graph.
SET_UP = {"memtable search", "compaction"}

# Each child opens the shared database, runs its call (a scan is repeated until the signal lands inside one)
# and reports when KeyboardInterrupt reached it; then it reopens the database and counts what is there.
LONG_CALL_CHILD = textwrap.dedent(
    r"""
    import sys, time
    from velvaroot import VelvaRoot

    path, kind, text = sys.argv[1], sys.argv[2], sys.argv[3]
    # Compiled into a function once: a KeyboardInterrupt leaving code run by eval() itself would make the
    # interpreter exit by SIGINT even though it is caught.
    scope = {}
    exec(f"def call(db):\n    return {text}\n", scope)
    call = scope["call"]
    options = {"dense_vector_dimension": DIMENSION}
    db = None if kind == "open" else VelvaRoot.open(path, **options)
    if kind == "batch write":
        batch = [{"labels": ["W"], "key": f"w{j}", "props": {"x": j}} for j in range(LABELLED)]
    elif kind == "transaction commit":
        txn = db.begin_write_txn()
        for j in range(50_000):
            txn.upsert_node(["T"], f"t{j}", props={"x": j})
    elif kind == "index build":
        db.ensure_node_property_index("L", {"kind": "range", "fields": [{"source": "property", "key": "x"}]})
    if kind in SET_UP:
        db.batch_upsert_nodes([{"labels": ["U"], "key": f"u{j}",
                                "dense_vector": [((j * 3 + d) % 7) / 7 for d in range(DIMENSION)]}
                               for j in range(VECTORS)])
        if kind == "compaction":
            db.flush()
    print("ready", time.monotonic(), flush=True)
    try:
        if kind == "batch write":
            db.batch_upsert_nodes(batch)
        elif kind == "transaction commit":
            txn.commit()
        elif kind == "open":
            db = VelvaRoot.open(path, **options)
        elif kind == "index build":
            while True:
                time.sleep(0.001)
        elif kind == "compaction":
            db.compact()
        else:
            while True:
                call(db)
        print("finished", time.monotonic(), flush=True)
    except KeyboardInterrupt:
        # An index build runs on the engine's thread: what the signal has to stop is the close behind it.
        if kind == "index build":
            db.close()
        print("interrupted", time.monotonic(), flush=True)
    if db is not None:
        db.close()
    again = VelvaRoot.open(path, **options)
    counts = [again.count_nodes_by_labels([label]) for label in ("L", "V", "W", "T", "O", "U")]
    print("counts", again.count_edges_by_label("E"), *counts, flush=True)
    print("indexes", len(again.list_node_property_indexes()), flush=True)
    again.close()
    """
).replace("DIMENSION", str(DIMENSION)).replace("LABELLED", str(LABELLED)).replace("VECTORS", str(VECTORS)).replace(
    "SET_UP", repr(SET_UP))


def build_shared(path):
    db = VelvaRoot.open(path, dense_vector_dimension=DIMENSION)
    ids = []
    for start in range(0, LABELLED, 50_000):
        ids += db.batch_upsert_nodes([{"labels": ["L"], "key": f"l{j}", "props": {"x": j}}
                                      for j in range(start, start + 50_000)])
    for start in range(0, LABELLED, 50_000):
        db.batch_upsert_edges([{"from_id": ids[j], "to_id": ids[(j * 13 + 1) % LABELLED], "label": "E",
                                "props": {"w": j}} for j in range(start, start + 50_000)])
    db.batch_upsert_nodes([{"labels": ["V"], "key": f"v{j}",
                            "dense_vector": [((j * 7 + d) % 11) / 11 for d in range(DIMENSION)],
                            "sparse_vector": [(d, ((j + d) % 5 + 1) / 5) for d in range(8)]}
                           for j in range(VECTORS)])
    db.flush()
    db.close()


def build_unreplayed_log(path):
    # Logged and then abandoned without a close: the next open replays all of it.
    script = textwrap.dedent(
        f"""
        import os, sys
        from velvaroot import VelvaRoot
        db = VelvaRoot.open(sys.argv[1], dense_vector_dimension={DIMENSION})
        for s in range(0, {LABELLED}, 50_000):
            db.batch_upsert_nodes([{{"labels": ["O"], "key": f"o{{j}}"}} for j in range(s, s + 50_000)])
        db.sync()
        os._exit(0)
        """
    )
    subprocess.run([sys.executable, "-c", script, path], check=True)


@pytest.fixture(scope="module")
def shared_db(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("long_calls") / "db")
    build_shared(path)
    return path


# kind -> (call text for scans, delay before the signal)
LONG_CALLS = [(kind, call, 0.3) for kind, call in SCANS.items()] + [
    ("batch write", "", 0.2),
    ("transaction commit", "", 0.05),
    ("open", "", 0.1),
    ("index build", "", 0.05),
    ("compaction", "", 0.3),
]


@pytest.mark.parametrize("kind,call,delay", LONG_CALLS, ids=[case[0] for case in LONG_CALLS])
def test_sigint_stops_each_kind_of_long_call_and_the_database_stays_whole(shared_db, tmp_path, kind, call, delay):
    path = shared_db
    if kind == "open":
        path = str(tmp_path / "replay")
        build_unreplayed_log(path)
    elif kind in SET_UP:
        path = str(tmp_path / "copy")
        shutil.copytree(shared_db, path)
    child = subprocess.Popen([sys.executable, "-c", LONG_CALL_CHILD, path, kind, call], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, bufsize=0)
    try:
        ready = child.stdout.readline().decode().split()
        assert ready and ready[0] == "ready", child.communicate(timeout=120)
        time.sleep(delay)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    out, err = out.decode(), err.decode()
    assert child.returncode == 0, err
    lines = dict(line.split(" ", 1) for line in out.splitlines())
    assert "interrupted" in lines, (out, err)
    assert float(lines["interrupted"]) - sent < 1.0
    edges, labelled, vectors, written, committed, replayed, unflushed = (int(n) for n in lines["counts"].split())
    if kind == "open":
        # Stopped in the replay, the open changed nothing: the next open replays the whole log.
        assert replayed == LABELLED
        return
    assert (edges, labelled, vectors) == (LABELLED, LABELLED, VECTORS)
    # A write is whole or absent, never in part.
    assert written in (0, LABELLED)
    assert committed in (0, 50_000)
    # Written before the call, the vectors are all there whether a compaction over them finished or not.
    assert unflushed == (VECTORS if kind in SET_UP else 0)
    if kind == "index build":
        assert int(lines["indexes"]) == 1
    assert err == ""
