"""Long calls stop on Ctrl-C and on a forced close, and the database stays whole.

Each SIGINT case runs in a child process: the child opens a database, starts one long call and reports
when it began and when KeyboardInterrupt reached it; the parent sends SIGINT once the call is under way.
The latency asserted (a second) is ten times what the engine needs, so a loaded machine does not flake.
"""

import os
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
    # ends the conversion before anything reaches the database. Once converted, the batch commits as one
    # write and Ctrl-C arrives when it is answered, with all of it written. Which of the two a run sees
    # depends on how busy the machine is; a part of the batch is never written either way.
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
