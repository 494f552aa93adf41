"""Open and the scrub agree on the log generations a manifest needs. A log that the manifest needs and that
is missing, empty or torn inside its header holds acknowledged commits that are gone: open refuses with
"corrupt WAL: ..." and leaves every file as it was, so that the evidence survives for the scrub and for
recovery by hand. Only a log that a crash kept from ever being written (a new database's first log, created
by an older release after the manifest that names it) opens as empty."""

import hashlib
import json
import os

import pytest

from velvaroot import VelvaRoot, VelvaRootError, scrub_path


def tree_digest(path):
    out = {}
    for root, dirs, files in os.walk(path):
        for name in dirs:
            out[os.path.relpath(os.path.join(root, name), path)] = "dir"
        for name in files:
            full = os.path.join(root, name)
            with open(full, "rb") as handle:
                out[os.path.relpath(full, path)] = hashlib.sha256(handle.read()).hexdigest()
    return out


def read_manifest(path):
    with open(os.path.join(path, "manifest.current"), "rb") as handle:
        return json.loads(handle.read())


def write_manifest(path, manifest):
    with open(os.path.join(path, "manifest.current"), "w") as handle:
        json.dump(manifest, handle)


def active_log(path):
    return os.path.join(path, f"wal_{read_manifest(path)['active_wal_generation_id']}.wal")


def write_twenty_and_force_close(path):
    db = VelvaRoot.open(path, wal_sync_mode="immediate")
    for i in range(20):
        db.upsert_node(["T"], f"k{i}", props={"i": i})
    db.close(force=True)


def delete(log):
    os.remove(log)


def cut_to(size):
    def cut(log):
        with open(log, "r+b") as handle:
            handle.truncate(size)
    return cut


def wal_findings(path):
    return [(f.finding_type, f.severity) for f in scrub_path(path).findings if f.finding_type.startswith("Wal")]


@pytest.mark.parametrize("damage, finding", [
    (delete, ("WalMissing", "error")),
    (cut_to(0), ("WalMissing", "error")),
    (cut_to(5), ("WalCorrupt", "error")),
], ids=["deleted", "zero-bytes", "torn-header"])
def test_a_needed_log_that_is_gone_refuses_the_open_and_changes_nothing(tmp_path, damage, finding):
    path = str(tmp_path / "db")
    write_twenty_and_force_close(path)
    damage(active_log(path))
    before = tree_digest(path)
    for _ in range(2):  # a refused open erases nothing that a second one could still see
        with pytest.raises(VelvaRootError, match=r"^corrupt WAL: .*wal_0\.wal .*manifest needs the commits"):
            VelvaRoot.open(path, wal_sync_mode="immediate")
        assert tree_digest(path) == before
    assert finding in wal_findings(path)


def test_a_new_database_creates_its_log_before_the_manifest_names_it(tmp_path):
    path = str(tmp_path / "db")
    VelvaRoot.open(path).close()
    manifest = read_manifest(path)
    # The first manifest counts log 0 as allocated: every manifest now names only logs that exist.
    assert manifest["next_wal_generation_id"] > manifest["active_wal_generation_id"] == 0
    assert os.path.getsize(active_log(path)) == 8
    assert wal_findings(path) == []
    with VelvaRoot.open(path) as db:
        assert db.upsert_node(["T"], "a") == 1


def old_release_first_manifest(path, **figures):
    """The directory a crash leaves when an older release had written a new database's first manifest
    (log 0 not yet counted as allocated) but not yet its first log."""
    VelvaRoot.open(path).close()
    manifest = read_manifest(path)
    manifest["next_wal_generation_id"] = 0
    manifest.update(figures)
    write_manifest(path, manifest)
    os.remove(os.path.join(path, "manifest.prev"))
    os.remove(active_log(path))


@pytest.mark.parametrize("log", [None, b"VL"], ids=["no-log", "torn-header"])
def test_an_old_release_crash_before_the_first_log_opens_empty(tmp_path, log):
    path = str(tmp_path / "db")
    old_release_first_manifest(path)
    if log is not None:
        with open(active_log(path), "wb") as handle:
            handle.write(log)
    assert [s for _, s in wal_findings(path)] == ["warning"]
    with VelvaRoot.open(path, wal_sync_mode="immediate") as db:
        assert len(db.get_nodes_by_labels("T")) == 0
        db.upsert_node(["T"], "a")
    with VelvaRoot.open(path) as db:
        assert db.get_node_by_key("T", "a") is not None


@pytest.mark.parametrize("figures", [
    {"next_engine_seq": 20},
    {"next_node_id": 21},
    {"next_edge_id": 3},
])
def test_an_old_release_manifest_that_shows_commits_needs_its_log(tmp_path, figures):
    path = str(tmp_path / "db")
    old_release_first_manifest(path, **figures)
    before = tree_digest(path)
    with pytest.raises(VelvaRootError, match=r"^corrupt WAL: .*wal_0\.wal is missing"):
        VelvaRoot.open(path)
    assert tree_digest(path) == before
    assert wal_findings(path) == [("WalMissing", "error")]


@pytest.mark.parametrize("log", [b"", b"VLR", None], ids=["empty", "torn-header", "whole-header"])
def test_a_crash_before_the_first_manifest_leaves_a_new_database(tmp_path, log):
    path = tmp_path / "db"
    path.mkdir()
    if log is None:  # a whole header: take one from a real database
        VelvaRoot.open(str(tmp_path / "model")).close()
        with open(tmp_path / "model" / "wal_0.wal", "rb") as handle:
            log = handle.read()
        assert len(log) == 8
    with open(path / "wal_0.wal", "wb") as handle:
        handle.write(log)
    with VelvaRoot.open(str(path), wal_sync_mode="immediate") as db:
        db.upsert_node(["T"], "a")
    with VelvaRoot.open(str(path)) as db:
        assert db.get_node_by_key("T", "a") is not None


def test_a_first_log_with_frames_but_no_manifest_is_still_refused(tmp_path):
    source = tmp_path / "source"
    write_twenty_and_force_close(str(source))
    path = tmp_path / "db"
    path.mkdir()
    with open(source / "wal_0.wal", "rb") as src, open(path / "wal_0.wal", "wb") as dst:
        dst.write(src.read())
    with pytest.raises(VelvaRootError, match="database artifacts exist without a manifest"):
        VelvaRoot.open(str(path))
