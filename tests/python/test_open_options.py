"""The keyword options of VelvaRoot.open as the engine receives them: defaults, engine refusals and the
dense-vector configuration checked against the one a database was created with. The argument checks
themselves (types, ranges, unknown names) are in test_arguments.py."""

import os
import time

import pytest

import velvaroot
from velvaroot import VelvaRoot, VelvaRootError

# The test-only module is built beside the engine, not installed: without it these tests skip.
velvaroot_testprobes = pytest.importorskip("velvaroot_testprobes")

probe = velvaroot_testprobes.conversion_probe


def dense(dimension, metric):
    return (
        f"DenseVectorConfig {{ dimension: {dimension}, metric: {metric}, "
        "hnsw: HnswConfig { m: 16, ef_construction: 200 } }"
    )


@pytest.mark.parametrize(
    "options, message",
    [
        (
            {"wal_sync_mode": "group_commit", "group_commit_interval_ms": 0},
            "invalid operation: GroupCommit interval_ms must be > 0",
        ),
        # Group commit is the default mode, so its interval counts without naming the mode.
        ({"group_commit_interval_ms": 0}, "invalid operation: GroupCommit interval_ms must be > 0"),
        ({"dense_vector_dimension": 0}, "invalid operation: dense vector dimension must be > 0"),
    ],
)
def test_engine_refuses_invalid_settings(tmp_path, options, message):
    with pytest.raises(VelvaRootError) as info:
        VelvaRoot.open(str(tmp_path / "db"), **options)
    assert str(info.value) == message


def test_missing_directory_is_created_by_default_and_refused_on_request(tmp_path):
    path = tmp_path / "nested" / "db"
    with pytest.raises(VelvaRootError) as info:
        VelvaRoot.open(str(path), create_if_missing=False)
    assert str(info.value) == f"database not found: {path}"
    VelvaRoot.open(str(path)).close()
    assert os.path.isdir(path)
    # Once it exists, create_if_missing=False opens it.
    VelvaRoot.open(str(path), create_if_missing=False).close()


class _PathLike:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize("wrap", [str, _PathLike], ids=["str", "pathlike"])
def test_a_path_with_an_embedded_nul_is_refused_and_creates_nothing(tmp_path, wrap):
    # The operating system would read the path only up to the NUL: open would create "fresh" and the scrub
    # would report on it.
    path = wrap(str(tmp_path / "fresh") + "\x00db")
    with pytest.raises(ValueError, match="embedded null character"):
        VelvaRoot.open(path)
    with pytest.raises(ValueError, match="embedded null character"):
        velvaroot.scrub_path(path)
    assert os.listdir(tmp_path) == []


# (options the database is reopened with, the metric and dimension requested, or None when it opens)
DENSE_REOPENS = [
    ({}, None),
    ({"dense_vector_metric": "euclidean"}, None),  # the metric is not read without a dimension
    ({"dense_vector_dimension": 8}, None),
    ({"dense_vector_dimension": 8, "dense_vector_metric": "cosine"}, None),
    ({"dense_vector_dimension": 4}, (4, "Cosine")),
    ({"dense_vector_dimension": 8, "dense_vector_metric": "euclidean"}, (8, "Euclidean")),
    ({"dense_vector_dimension": 8, "dense_vector_metric": "dot_product"}, (8, "DotProduct")),
]


@pytest.mark.parametrize("reopen, mismatch", DENSE_REOPENS)
def test_dense_configuration_is_checked_against_the_stored_one(tmp_path, reopen, mismatch):
    path = str(tmp_path / "db")
    VelvaRoot.open(path, dense_vector_dimension=8).close()
    if mismatch is None:
        VelvaRoot.open(path, **reopen).close()
    else:
        with pytest.raises(VelvaRootError) as info:
            VelvaRoot.open(path, **reopen)
        assert str(info.value) == (
            "invalid operation: dense vector configuration mismatch: "
            f"manifest has {dense(8, 'Cosine')}, open requested {dense(*mismatch)}"
        )
    # Whatever the reopen asked, the stored configuration is unchanged.
    with pytest.raises(VelvaRootError, match="dense vector configuration mismatch"):
        VelvaRoot.open(path, dense_vector_dimension=3)


def test_a_database_without_dense_vectors_takes_the_first_configuration_requested(tmp_path):
    path = str(tmp_path / "db")
    VelvaRoot.open(path).close()
    VelvaRoot.open(path, dense_vector_dimension=16, dense_vector_metric="dot_product").close()
    with pytest.raises(VelvaRootError, match=r"manifest has DenseVectorConfig \{ dimension: 16, metric: DotProduct"):
        VelvaRoot.open(path, dense_vector_dimension=16)


@pytest.mark.parametrize(
    "metric, stored",
    [(None, "Cosine"), ("cosine", "Cosine"), ("euclidean", "Euclidean"), ("dot_product", "DotProduct")],
)
def test_each_metric_name_selects_its_metric(tmp_path, metric, stored):
    path = str(tmp_path / "db")
    options = {} if metric is None else {"dense_vector_metric": metric}
    VelvaRoot.open(path, dense_vector_dimension=3, **options).close()
    # The stored configuration shows through the mismatch a different dimension provokes.
    with pytest.raises(VelvaRootError) as info:
        VelvaRoot.open(path, dense_vector_dimension=4)
    assert f"manifest has {dense(3, stored)}" in str(info.value)


@pytest.mark.parametrize("metric", ["l2", "dot", "", "Cosine", "cosine ", "dot-product"])
def test_an_unknown_metric_name_is_refused(tmp_path, metric):
    path = tmp_path / "db"
    with pytest.raises(ValueError) as info:
        VelvaRoot.open(str(path), dense_vector_dimension=3, dense_vector_metric=metric)
    assert str(info.value) == (
        f"Invalid dense_vector_metric '{metric}': expected 'cosine', 'euclidean' or 'dot_product'"
    )
    assert not path.exists()  # refused before the engine touched the directory


def wait_until(condition, seconds=5.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.01)
    return False


@pytest.mark.parametrize(
    "options, syncs_soon",
    [
        # The interval applies to group commit whether the mode is named or taken by default; without it the
        # 50 ms default applies, and immediate syncs need no sync thread at all.
        ({"group_commit_interval_ms": 600000}, False),
        ({}, True),
        ({"wal_sync_mode": "group_commit", "group_commit_interval_ms": 600000}, False),
        ({"wal_sync_mode": "immediate", "group_commit_interval_ms": 600000}, True),
    ],
)
def test_group_commit_interval(tmp_path, options, syncs_soon):
    db = VelvaRoot.open(str(tmp_path / "db"), **options)
    db.upsert_node(["Person"], "k")
    synced = wait_until(lambda: db.stats().pending_wal_bytes == 0, seconds=3.0 if syncs_soon else 0.3)
    assert synced is syncs_soon
    db.close()


@pytest.mark.parametrize("threshold, freezes", [(None, False), (1, True)])
def test_memtable_flush_threshold_reaches_the_engine(tmp_path, threshold, freezes):
    options = {} if threshold is None else {"memtable_flush_threshold": threshold}
    db = VelvaRoot.open(str(tmp_path / "db"), **options)
    before = db.stats().active_wal_generation_id
    db.upsert_node(["Person"], "k")
    # A memtable past the threshold is frozen into a flush epoch with a new log generation.
    assert (db.stats().active_wal_generation_id > before) is freezes
    if freezes:
        assert wait_until(lambda: db.stats().segment_count == 1)
    db.close()
