"""Opening, closing and dropping a database; the maintenance methods; statistics; crash recovery."""

import gc
import os
import signal
import subprocess
import sys
import textwrap
import threading

import pytest

import velvaroot
from velvaroot import VelvaRoot, VelvaRootError

# The test-only module is built beside the engine, not installed: without it these tests skip.
velvaroot_testprobes = pytest.importorskip("velvaroot_testprobes")

probe = velvaroot_testprobes.conversion_probe


def write_node(db, label="Person", key="k"):
    return db.upsert_node([label], key)


def no_callback(progress):
    return None


# Every method of the class that needs the engine, called with valid arguments.
ENGINE_METHODS = [
    ("stats", ()),
    ("scrub", ()),
    ("sync", ()),
    ("flush", ()),
    ("ingest_mode", ()),
    ("end_ingest", ()),
    ("compact", ()),
    ("compact_with_progress", (no_callback,)),
]


@pytest.mark.parametrize("close", ["close", "force", "exit"])
def test_every_method_refuses_a_closed_database(db_path, close):
    db = VelvaRoot.open(db_path)
    if close == "close":
        assert db.close() is None
    elif close == "force":
        assert db.close(force=True) is None
    else:
        assert db.__exit__(None, None, None) is False
    for name, args in ENGINE_METHODS:
        with pytest.raises(VelvaRootError) as info:
            getattr(db, name)(*args)
        assert str(info.value) == "Database is closed", name
    # Closing again does nothing; argument errors still come first.
    assert db.close() is None
    assert db.close(force=True) is None
    with pytest.raises(TypeError, match=r"compact_with_progress\(\) missing 1 required positional argument"):
        db.compact_with_progress()
    # The object still enters a with block; its methods keep refusing.
    with db as same:
        assert same is db


def test_close_arguments(db_path):
    db = VelvaRoot.open(db_path)
    with pytest.raises(TypeError) as info:
        db.close(force=1)
    assert str(info.value) == "argument 'force': 'int' object cannot be converted to 'bool'"
    # A refused call leaves the database open.
    assert db.stats().segment_count == 0
    with pytest.raises(TypeError, match="takes from 0 to 1 positional arguments but 2 were given"):
        db.close(True, True)
    with pytest.raises(TypeError):
        VelvaRoot.close(object())
    with pytest.raises(TypeError):
        db.stats(1)
    db.close()


def test_context_manager_closes_gracefully_and_lets_exceptions_through(db_path):
    with VelvaRoot.open(db_path) as db:
        write_node(db, key="a")
        write_node(db, key="b")
    with pytest.raises(VelvaRootError, match="^Database is closed$"):
        db.stats()
    # A graceful close flushed the memtable into a segment.
    with VelvaRoot.open(db_path) as db:
        stats = db.stats()
        assert (stats.segment_count, stats.active_memtable_bytes) == (1, 0)

    class Boom(Exception):
        pass

    with pytest.raises(Boom):
        with VelvaRoot.open(db_path) as db:
            raise Boom()
    with pytest.raises(VelvaRootError, match="^Database is closed$"):
        db.flush()


def reopened_state(db_path):
    db = VelvaRoot.open(db_path)
    stats = db.stats()
    flushed = db.flush()
    db.close()
    return stats.segment_count, flushed.node_count if flushed else 0


@pytest.mark.parametrize("how", ["force", "drop", "drop_with_result_alive"])
def test_forced_and_implicit_close_leave_writes_in_the_log_for_replay(db_path, how):
    db = VelvaRoot.open(db_path)
    for i in range(5):
        write_node(db, key=str(i))
    stats = db.stats()
    if how == "force":
        db.close(force=True)
    else:
        # Dropping the last reference closes the engine; a result object does not keep it open.
        del db
        gc.collect()
    assert stats.active_memtable_bytes > 0
    # Nothing was flushed at close: the five nodes come back from the log and flush into one segment.
    assert reopened_state(db_path) == (0, 5)


def test_graceful_close_flushes_and_reopen_sees_the_segment(db_path):
    db = VelvaRoot.open(db_path)
    for i in range(3):
        write_node(db, key=str(i))
    db.close()
    db = VelvaRoot.open(db_path)
    stats = db.stats()
    assert stats.segment_count == 1
    assert db.flush() is None  # nothing left to flush
    db.close()


def test_open_refusal_leaves_no_half_open_database(tmp_path):
    path = str(tmp_path / "missing")
    with pytest.raises(VelvaRootError) as info:
        VelvaRoot.open(path, create_if_missing=False)
    assert str(info.value) == f"database not found: {path}"
    assert not os.path.exists(path)
    # An argument refusal happens before the engine touches the directory.
    with pytest.raises(ValueError):
        VelvaRoot.open(path, bogus=True)
    assert not os.path.exists(path)


def test_stats_after_open_write_flush_and_close(db_path):
    db = VelvaRoot.open(db_path)
    fresh = db.stats()
    assert fresh.last_compaction_ms is None
    assert fresh.wal_sync_mode == "group-commit"
    assert (fresh.segment_count, fresh.immutable_memtable_count, fresh.pending_flush_count) == (0, 0, 0)
    assert (fresh.node_tombstone_count, fresh.edge_tombstone_count) == (0, 0)
    assert (fresh.active_memtable_bytes, fresh.immutable_memtable_bytes) == (0, 0)
    assert fresh.oldest_retained_wal_generation_id == fresh.active_wal_generation_id
    assert repr(fresh) == (
        f"DbStats(segments=0, wal_bytes={fresh.pending_wal_bytes}, tombstones=(0, 0), sync='group-commit', "
        f"immutables=0, pending_flushes=0, wal_gen={fresh.active_wal_generation_id})"
    )

    first = write_node(db, key="a")
    write_node(db, key="b")
    db.delete_node(first)
    written = db.stats()
    assert written.active_memtable_bytes > 0
    assert written.node_tombstone_count == 1

    segment = db.flush()
    assert (segment.node_count, segment.edge_count) == (1, 0)
    assert repr(segment) == f"SegmentInfo(id={segment.id}, nodes=1, edges=0)"
    flushed = db.stats()
    assert flushed.segment_count == 1
    assert flushed.active_memtable_bytes == 0
    assert flushed.node_tombstone_count == 0
    assert flushed.active_wal_generation_id > fresh.active_wal_generation_id
    assert flushed.oldest_retained_wal_generation_id == flushed.active_wal_generation_id
    db.close()
    # Results are snapshots: they read the same after close.
    assert flushed.segment_count == 1 and segment.node_count == 1
    assert VelvaRoot.open(db_path).stats().last_compaction_ms is None


def test_sync_makes_group_commit_bytes_durable_and_is_immediate_otherwise(tmp_path):
    # An interval of a minute keeps the sync thread from syncing during the test.
    db = VelvaRoot.open(str(tmp_path / "g"), wal_sync_mode="group_commit", group_commit_interval_ms=60000)
    write_node(db)
    assert db.stats().pending_wal_bytes > 0
    assert db.sync() is None
    assert db.stats().pending_wal_bytes == 0
    db.close()

    db = VelvaRoot.open(str(tmp_path / "i"), wal_sync_mode="immediate")
    write_node(db)
    assert db.stats().pending_wal_bytes == 0
    assert db.stats().wal_sync_mode == "immediate"
    assert db.sync() is None
    db.close()


def test_ingest_mode_and_end_ingest_flush_what_was_written(db_path):
    db = VelvaRoot.open(db_path)
    assert db.ingest_mode() is None
    assert db.ingest_mode() is None
    write_node(db, key="a")
    # Nothing to merge: one segment at most.
    assert db.end_ingest() is None
    assert db.stats().segment_count == 1
    assert db.end_ingest() is None
    db.close()


def test_scrub_path_refuses_missing_and_non_directory_paths(tmp_path):
    missing = str(tmp_path / "nope")
    with pytest.raises(VelvaRootError) as info:
        velvaroot.scrub_path(missing)
    assert str(info.value) == f"database not found: database path does not exist: {missing}"
    file_path = tmp_path / "file"
    file_path.write_text("x")
    with pytest.raises(VelvaRootError) as info:
        velvaroot.scrub_path(str(file_path))
    assert str(info.value) == f"invalid operation: database path is not a directory: {file_path}"


def test_threads_share_one_database(db_path):
    db = VelvaRoot.open(db_path)
    errors = []
    ids = []

    def worker(n):
        try:
            for i in range(40):
                ids.append(write_node(db, key=f"{n}-{i}"))
                db.stats()
                if i % 10 == 0:
                    db.flush()
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads)
    assert errors == []
    assert sorted(ids) == list(range(1, 161))
    db.close()
    assert reopened_state(db_path)[1] == 0  # everything was flushed by the graceful close


def test_close_while_other_threads_call_methods(db_path):
    db = VelvaRoot.open(db_path)
    outcomes = []
    started = threading.Barrier(5)

    def worker(n):
        started.wait()
        for i in range(200):
            try:
                write_node(db, key=f"{n}-{i}")
                db.stats()
            except VelvaRootError as exc:
                # Refused by the object once closed, or by the engine while it was closing.
                outcomes.append(str(exc))
                return
        outcomes.append("done")

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    started.wait()
    db.close()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads)
    assert len(outcomes) == 4
    assert set(outcomes) <= {"done", "Database is closed", "database is closed"}
    with pytest.raises(VelvaRootError, match="^Database is closed$"):
        db.stats()


CHILD = textwrap.dedent(
    """
    import sys, time, velvaroot
    path, mode, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    options = {"wal_sync_mode": mode}
    if mode == "group_commit":
        options["group_commit_interval_ms"] = 600000
    db = velvaroot.VelvaRoot.open(path, **options)
    for i in range(count):
        db.upsert_node(["Person"], str(i))
    if mode == "group_commit":
        db.sync()
    print("ready", flush=True)
    time.sleep(600)
    """
)


@pytest.mark.parametrize("mode", ["immediate", "group_commit"])
def test_writes_survive_a_killed_process(db_path, mode):
    """Immediate mode makes each write durable; group commit makes them durable at sync()."""
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, db_path, mode, "25"], stdout=subprocess.PIPE, text=True
    )
    try:
        assert child.stdout.readline().strip() == "ready"
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=30)
    assert child.returncode == -signal.SIGKILL
    assert reopened_state(db_path) == (0, 25)
    # The recovered database opens, flushes and closes again like any other.
    db = VelvaRoot.open(db_path)
    assert db.stats().segment_count == 1
    db.close()


# ---- One open per directory ----------------------------------------------------------------------------


def test_a_second_open_in_this_process_is_refused_and_the_first_is_unharmed(tmp_path, db_path):
    db = VelvaRoot.open(db_path, wal_sync_mode="immediate")
    first = write_node(db, key="a")
    link = str(tmp_path / "link")
    os.symlink(db_path, link)
    # A notebook cell run twice, and other spellings of the same directory.
    for spelling in (db_path, db_path + "/", os.path.join(db_path, "."), link):
        with pytest.raises(VelvaRootError) as info:
            VelvaRoot.open(spelling, wal_sync_mode="immediate")
        assert str(info.value) == f"invalid operation: database is already open in this process: {spelling}"
    assert os.path.isfile(os.path.join(db_path, "velvaroot.lock"))
    # The refused opens left the first one alone: ids go on, and everything reads back after a reopen.
    second = write_node(db, key="b")
    assert second > first
    db.close()
    with VelvaRoot.open(db_path) as again:
        assert [again.get_node(first).key, again.get_node(second).key] == ["a", "b"]


def end_by_refused_open(db_path, db):
    db.close()
    # Refused after the directory was locked (the dense configuration disagrees with the stored one).
    with pytest.raises(VelvaRootError, match="dense vector configuration mismatch"):
        VelvaRoot.open(db_path, dense_vector_dimension=3)


ENDINGS = {
    "close": lambda path, db: db.close(),
    "force": lambda path, db: db.close(force=True),
    "exit": lambda path, db: db.__exit__(None, None, None),
    "refused open": end_by_refused_open,
}


@pytest.mark.parametrize("ending", sorted(ENDINGS) + ["drop"])
def test_every_way_a_database_ends_gives_the_directory_back(db_path, ending):
    db = VelvaRoot.open(db_path, dense_vector_dimension=4)
    node = write_node(db, key="kept")
    if ending == "drop":
        # Dropped without close (a reassigned notebook variable, garbage collection).
        del db
        gc.collect()
    else:
        ENDINGS[ending](db_path, db)
    with VelvaRoot.open(db_path) as again:
        assert again.get_node(node).key == "kept"


LOCK_CHILD = textwrap.dedent(
    """
    import sys, time
    from velvaroot import VelvaRoot, VelvaRootError
    try:
        db = VelvaRoot.open(sys.argv[1], wal_sync_mode="immediate")
    except VelvaRootError as error:
        print("refused:", error, flush=True)
        sys.exit(0)
    print("open", db.upsert_node(["Person"], "child"), flush=True)
    time.sleep(600)
    """
)


def test_another_process_is_refused_until_the_holder_dies(db_path):
    # This process holds the directory: the other one is refused at once.
    db = VelvaRoot.open(db_path)
    refused = subprocess.run([sys.executable, "-c", LOCK_CHILD, db_path], capture_output=True, text=True,
                             timeout=120)
    assert refused.stdout.strip() == (
        f"refused: invalid operation: database is already open in another process: {db_path}")
    db.close()

    # The other process holds it: this one is refused until that process is killed.
    child = subprocess.Popen([sys.executable, "-c", LOCK_CHILD, db_path], stdout=subprocess.PIPE, text=True)
    try:
        word, node = child.stdout.readline().split()
        assert word == "open"
        with pytest.raises(VelvaRootError) as info:
            VelvaRoot.open(db_path)
        assert str(info.value) == f"invalid operation: database is already open in another process: {db_path}"
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=30)
    with VelvaRoot.open(db_path) as db:
        assert db.get_node(int(node)).key == "child"
