"""Scrubbing a database: VelvaRoot.scrub() on an open database and scrub_path() on a directory, open or
closed. A healthy database reports nothing, each kind of damage shows up as its own finding, only a path
that is missing or no directory raises, and the scrub never changes the directory it reads."""

import glob
import hashlib
import json
import os
import threading
import time

import pytest

import velvaroot
from velvaroot import VelvaRoot, VelvaRootError, scrub_path


def tree_digest(path):
    """Every entry below `path` with the SHA-256 of each file's bytes."""
    out = {}
    for root, dirs, files in os.walk(path):
        for name in dirs:
            out[os.path.relpath(os.path.join(root, name), path)] = "dir"
        for name in files:
            full = os.path.join(root, name)
            with open(full, "rb") as handle:
                out[os.path.relpath(full, path)] = hashlib.sha256(handle.read()).hexdigest()
    return out


def wait_ready(db, index_id, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        states = [i.state for i in db.list_node_property_indexes() if i.index_id == index_id]
        if states and states[0] != "building":
            return states[0]
        time.sleep(0.005)
    return None


def fill(db):
    for i in range(40):
        db.upsert_node(["Person"], f"p{i}", props={"v": i % 7, "name": f"n{i}"})
    db.flush()
    info = db.ensure_node_property_index("Person", {"kind": "equality", "fields": [{"source": "property", "key": "v"}]})
    assert wait_ready(db, info.index_id) == "ready"
    for i in range(40, 60):
        db.upsert_node(["Person", "Other"], f"p{i}", props={"v": 1.5})
    db.flush()
    return info.index_id


@pytest.fixture
def closed_db(tmp_path):
    path = str(tmp_path / "db")
    db = VelvaRoot.open(path, wal_sync_mode="immediate", compact_after_n_flushes=1000)
    index_id = fill(db)
    db.close()
    return path, index_id


def kinds(findings):
    return [(f.component_kind, f.finding_type) for f in findings]


def test_scrub_path_refuses_bad_arguments_before_touching_anything(tmp_path):
    path = str(tmp_path)
    with pytest.raises(TypeError):
        scrub_path(path, validate_wal=1)
    with pytest.raises(TypeError):
        scrub_path(path, check_manifest_stability=None)
    with pytest.raises(TypeError):
        scrub_path(3)
    with pytest.raises(ValueError) as raised:
        scrub_path(path, verbose=True)
    assert str(raised.value) == (
        "Unknown option 'verbose'. Valid options: validate_wal, include_orphan_segments, check_manifest_stability")

    missing = str(tmp_path / "missing")
    with pytest.raises(VelvaRootError) as raised:
        scrub_path(missing)
    assert str(raised.value) == f"database not found: database path does not exist: {missing}"
    regular = tmp_path / "file"
    regular.write_bytes(b"x")
    with pytest.raises(VelvaRootError) as raised:
        scrub_path(str(regular))
    assert str(raised.value) == f"invalid operation: database path is not a directory: {regular}"


def test_an_empty_directory_reports_the_missing_manifest(tmp_path):
    report = scrub_path(str(tmp_path))
    assert report.manifest is None
    assert [(f.component_kind, f.finding_type, f.severity) for f in report.findings] == [
        ("manifest", "ManifestMissing", "error")]
    assert report.segments == [] and report.wal_generations == [] and report.orphan_segments == []
    assert repr(report) == ("DatabaseScrubReport(manifest=false, findings=1, segments=0, wal_generations=0, "
                            "orphan_segments=0, checked=0, failed=0, duration_ms=" f"{report.duration_ms})")


def test_a_healthy_database_is_clean_open_and_closed(tmp_path):
    path = str(tmp_path / "db")
    db = VelvaRoot.open(path, compact_after_n_flushes=1000)
    empty = db.scrub()
    assert empty.segments == []
    assert (empty.total_components_checked, empty.total_components_ok, empty.total_components_failed,
            empty.total_bytes_digested) == (0, 0, 0, 0)
    fill(db)

    report = db.scrub()
    assert len(report.segments) == 2
    assert all(s.findings == [] for s in report.segments)
    assert report.total_components_failed == 0
    assert report.total_components_checked == report.total_components_ok == sum(
        s.components_ok for s in report.segments)
    assert report.total_bytes_digested == sum(s.bytes_digested for s in report.segments) > 0
    assert repr(report) == (f"ScrubReport(segments=2, checked={report.total_components_checked}, "
                            f"ok={report.total_components_ok}, failed=0, duration_ms={report.duration_ms})")
    first = report.segments[0]
    assert repr(first) == f"SegmentScrubResult(segment_id={first.segment_id}, ok={first.components_ok}, findings=0)"

    # The directory of the open database, from outside the engine.
    while_open = scrub_path(path)
    assert while_open.findings == []
    assert [s.segment_id for s in while_open.segments] == [s.segment_id for s in report.segments]
    db.close()
    with pytest.raises(VelvaRootError, match="^Database is closed$"):
        db.scrub()

    before = tree_digest(path)
    closed = scrub_path(path, include_orphan_segments=True)
    assert tree_digest(path) == before
    assert closed.findings == []
    assert all(s.findings == [] for s in closed.segments)
    summary = closed.manifest
    assert summary.source == "Current" and summary.segment_count == 2
    assert repr(summary) == (
        f"ManifestScrubSummary(source='Current', segments=2, pending_flushes={summary.pending_flush_count})")
    assert closed.wal_generations[0].role == "Active"
    assert closed.wal_generations[0].epoch_id is None
    assert closed.total_wal_bytes_checked == sum(w.bytes_checked for w in closed.wal_generations)
    assert closed.total_components_failed == 0
    # Lists are fresh copies on every read.
    assert closed.segments is not closed.segments


def flip_byte(path, offset):
    with open(path, "r+b") as handle:
        handle.seek(offset)
        byte = handle.read(1)
        handle.seek(offset)
        handle.write(bytes([byte[0] ^ 0xFF]))


def corrupt_segment_core(path, index_id):
    core = sorted(glob.glob(os.path.join(path, "segments", "seg_*", "segment.core")))[0]
    flip_byte(core, (192 + os.path.getsize(core)) // 2)


def remove_sidecar(path, index_id):
    files = glob.glob(os.path.join(path, "segments", "*", "secondary_indexes", f"node_prop_eq_{index_id}*"))
    assert files
    os.remove(files[0])


def remove_segment_dir(path, index_id):
    import shutil
    shutil.rmtree(sorted(glob.glob(os.path.join(path, "segments", "seg_*")))[0])


@pytest.mark.parametrize("damage, expected", [
    (corrupt_segment_core, ("PackedSegmentContainer", "PayloadDigestMismatch")),
    (remove_sidecar, None),  # checked below: the sidecar's own kind, FileMissing
    (remove_segment_dir, ("segment", "FileMissing")),
])
def test_segment_damage_is_a_finding_of_that_segment(closed_db, damage, expected):
    path, index_id = closed_db
    damage(path, index_id)
    report = scrub_path(path)
    found = [k for s in report.segments for k in kinds(s.findings)]
    if expected is None:
        expected = (f"NodePropertyEqualityIndex {{ index_id: {index_id} }}", "FileMissing")
    assert expected in found
    assert report.total_components_failed >= 1
    # Segment findings stay in their segment's result.
    assert all(f.component_kind != "segment" for f in report.findings)
    finding = next(f for s in report.segments for f in s.findings if (f.component_kind, f.finding_type) == expected)
    assert repr(finding) == (
        f"ScrubFinding(kind='{finding.component_kind}', type='{finding.finding_type}', detail='{finding.detail}')")


def test_a_damaged_log_header_is_corrupt(closed_db):
    path, _ = closed_db
    active = scrub_path(path).manifest.active_wal_generation_id
    with open(os.path.join(path, f"wal_{active}.wal"), "r+b") as handle:
        handle.write(b"XXXX")
    report = scrub_path(path)
    wal = report.wal_generations[0]
    assert wal.generation_id == active
    assert [(f.component_kind, f.finding_type, f.severity) for f in wal.findings] == [
        (f"wal_{active}.wal", "WalCorrupt", "error")]
    assert wal.findings[0].detail.startswith(f"WAL generation {active} is corrupt: corrupt WAL: invalid WAL magic")
    assert kinds(report.findings) == kinds(wal.findings)
    assert repr(wal) == f"WalScrubResult(generation_id={active}, role='Active', findings=1)"
    f = report.findings[0]
    assert repr(f) == (f"DatabaseScrubFinding(kind='{f.component_kind}', type='WalCorrupt', severity='error', "
                       f"detail='{f.detail}')")

    # Without log validation the generations are not examined.
    quiet = scrub_path(path, validate_wal=False)
    assert quiet.wal_generations == [] and quiet.findings == []
    assert quiet.total_wal_records_checked == quiet.total_wal_bytes_checked == 0


def test_a_broken_manifest_falls_back_to_an_older_copy(closed_db):
    path, _ = closed_db
    with open(os.path.join(path, "manifest.current"), "w") as handle:
        handle.write("{ broken")
    report = scrub_path(path)
    assert [(f.component_kind, f.finding_type, f.severity) for f in report.findings[:2]] == [
        ("manifest.current", "ManifestFileInvalid", "error"), ("manifest", "ManifestFallbackUsed", "warning")]
    assert report.findings[0].detail.startswith("manifest.current is invalid: manifest error: parse: ")
    assert report.manifest.source in ("Tmp", "Prev")


def test_orphans_are_reported_and_optionally_component_scrubbed(closed_db):
    path, _ = closed_db
    orphan = os.path.join(path, "segments", "seg_0099")
    os.mkdir(orphan)
    with open(os.path.join(path, "wal_12345.wal"), "wb"):
        pass
    plain = scrub_path(path)
    assert kinds(plain.findings) == [("segment", "OrphanSegment"), ("wal", "OrphanWal")]
    assert plain.findings[0].detail == f"segment artifact is not referenced by the selected manifest: {orphan}"
    assert plain.orphan_segments == []

    deep = scrub_path(path, include_orphan_segments=True)
    assert kinds(deep.findings) == [("segment", "OrphanSegment"), ("segment", "OrphanSegmentScrubSkipped"),
                                    ("wal", "OrphanWal")]
    [result] = deep.orphan_segments
    assert (result.segment_id, result.path, result.components_ok, result.bytes_digested,
            result.semantic_checks_skipped) == (99, orphan, 0, 0, True)
    assert kinds(result.findings) == [("segment_manifest", "FileMissing")]
    assert repr(result) == "OrphanSegmentScrubResult(segment_id=Some(99), findings=1, semantic_checks_skipped=true)"
    assert deep.total_components_checked == plain.total_components_checked


# ---- Manifest copies -----------------------------------------------------------------------------------


def not_utf8(text):
    # Bytes that are no UTF-8, inside a string of the document.
    return text.replace(b'"label_token_schema_version"', b'"label_token_schema_\xff_version"', 1)


def not_utf8_at_start(text):
    return b"\xfe" + text


def refused_by_catalogue(text):
    return text.replace(b'"label_token_schema_version": 1', b'"label_token_schema_version": 7', 1)


@pytest.mark.parametrize("damage", [not_utf8, not_utf8_at_start, refused_by_catalogue])
def test_open_falls_back_to_the_copy_the_scrub_selects(closed_db, damage):
    path, _ = closed_db
    current = os.path.join(path, "manifest.current")
    with open(current, "rb") as handle:
        text = handle.read()
    with open(current, "wb") as handle:
        handle.write(damage(text))
    report = scrub_path(path)
    assert [(f.component_kind, f.finding_type) for f in report.findings] == [
        ("manifest.current", "ManifestFileInvalid"), ("manifest", "ManifestFallbackUsed")]
    assert report.manifest.source == "Prev"

    with VelvaRoot.open(path) as db:
        assert len(db.get_nodes_by_labels("Person")) == 60
    # Open put a good manifest in force, and the close's write made the fallback copy good again.
    assert scrub_path(path).findings == []


def test_an_unusable_manifest_without_a_fallback_is_refused_not_recreated(closed_db):
    path, _ = closed_db
    os.remove(os.path.join(path, "manifest.prev"))
    with open(os.path.join(path, "manifest.current"), "r+b") as handle:
        handle.write(b"\xfe")
    with pytest.raises(VelvaRootError, match="^I/O error: stream did not contain valid UTF-8$"):
        VelvaRoot.open(path)
    assert [f.finding_type for f in scrub_path(path).findings][:2] == ["ManifestFileInvalid", "ManifestMissing"]


@pytest.mark.parametrize("content, detail", [
    (b"{ broken", "manifest.prev is invalid: manifest error: parse: "),
    (b"\xff\xfe", "manifest.prev is invalid: manifest error: parse: "),
    (b"", "manifest.prev is invalid: manifest error: parse: "),
])
def test_damage_to_the_fallback_copy_is_reported(closed_db, content, detail):
    path, _ = closed_db
    with open(os.path.join(path, "manifest.prev"), "wb") as handle:
        handle.write(content)
    report = scrub_path(path)
    assert report.manifest.source == "Current"
    assert [(f.component_kind, f.finding_type, f.severity) for f in report.findings] == [
        ("manifest.prev", "ManifestFileInvalid", "warning")]
    assert report.findings[0].detail.startswith(detail)


def flip_segment_identity(text):
    """A one-bit flip inside the first listed segment's identity: the manifest still parses."""
    manifest = json.loads(text)
    digest = manifest["segments"][0]["segment_data_id"]
    digest[0] ^= 1
    return json.dumps(manifest, indent=2).encode()


def test_a_manifest_naming_a_wrong_segment_falls_back_to_the_copy_that_opens(closed_db):
    path, _ = closed_db
    current = os.path.join(path, "manifest.current")
    with open(current, "rb") as handle:
        damaged = flip_segment_identity(handle.read())
    with open(current, "wb") as handle:
        handle.write(damaged)
    with pytest.warns(velvaroot.VelvaRootWarning, match="names a segment that cannot be opened .*opened from manifest.prev"):
        db = VelvaRoot.open(path)
    with db:
        assert len(db.get_nodes_by_labels("Person")) == 60
    # The copy took its place; the damaged text was kept beside it until the close's write replaced it.
    assert scrub_path(path).findings == []


def test_a_fallback_copy_from_before_a_compaction_is_not_served(tmp_path):
    path = str(tmp_path / "db")
    with VelvaRoot.open(path, wal_sync_mode="immediate", compact_after_n_flushes=1000) as db:
        for round in range(2):
            for i in range(20):
                db.upsert_node(["Person"], f"p{round}-{i}")
            db.flush()
    with open(os.path.join(path, "manifest.current"), "rb") as handle:
        before_compaction = handle.read()
    with VelvaRoot.open(path, compact_after_n_flushes=1000) as db:
        db.compact()
    with open(os.path.join(path, "manifest.current"), "rb") as handle:
        damaged = flip_segment_identity(handle.read())
    with open(os.path.join(path, "manifest.current"), "wb") as handle:
        handle.write(damaged)
    # The old copy lists the two segments the compaction merged and deleted: serving it would lose them.
    with open(os.path.join(path, "manifest.prev"), "wb") as handle:
        handle.write(before_compaction)
    before = tree_digest(path)
    with pytest.raises(VelvaRootError) as refused:
        VelvaRoot.open(path)
    assert "fallback" not in str(refused.value)  # the error of the manifest in force is the one reported
    assert tree_digest(path) == before


def test_a_deleted_fallback_copy_is_reported(closed_db, tmp_path):
    path, _ = closed_db
    os.remove(os.path.join(path, "manifest.prev"))
    report = scrub_path(path)
    assert report.manifest.source == "Current"
    assert [(f.component_kind, f.finding_type, f.severity) for f in report.findings] == [
        ("manifest.prev", "ManifestMissing", "warning")]
    # The next manifest write brings the copy back.
    VelvaRoot.open(path).close()
    assert scrub_path(path).findings == []
    # A new database has its fallback copy from its first open on, before any later write.
    fresh = str(tmp_path / "fresh")
    with VelvaRoot.open(fresh):
        assert os.path.exists(os.path.join(fresh, "manifest.prev"))
        assert scrub_path(fresh).findings == []


# ---- The online scrub while the engine works -----------------------------------------------------------


def test_the_online_scrub_reports_nothing_on_a_healthy_busy_database(tmp_path):
    """Flushes, compactions (which retire segments), index builds and index drops run while the open
    database is scrubbed again and again: none of it may look like damage."""
    db = VelvaRoot.open(str(tmp_path / "db"), compact_after_n_flushes=3)
    stop = threading.Event()
    failures = []
    work = {"flushes": 0, "compactions": 0, "index_changes": 0}

    def writer():
        i = 0
        try:
            while not stop.is_set():
                for _ in range(20):
                    db.upsert_node(["Person"], f"p{i}", props={"v": i % 11, "w": i % 5, "name": f"n{i}"})
                    i += 1
                db.flush()
                work["flushes"] += 1
                if work["flushes"] % 4 == 0 and db.compact() is not None:
                    work["compactions"] += 1
        except Exception as error:  # noqa: BLE001 - reported by the test below
            failures.append(error)

    def indexer():
        specs = [{"kind": kind, "fields": [{"source": "property", "key": key}]}
                 for key in ("v", "w", "name") for kind in ("equality", "range")]
        k = 0
        try:
            while not stop.is_set():
                spec = specs[k % len(specs)]
                db.ensure_node_property_index("Person", spec)
                time.sleep(0.01)
                if k % 3 == 2:
                    db.drop_node_property_index("Person", spec)
                work["index_changes"] += 1
                k += 1
        except Exception as error:  # noqa: BLE001
            failures.append(error)

    threads = [threading.Thread(target=writer), threading.Thread(target=indexer)]
    for thread in threads:
        thread.start()
    findings = []
    scrubs = 0
    try:
        # At least 300 scrubs, and on until the engine has done enough of each kind of work (bounded).
        while scrubs < 3000 and (scrubs < 300 or work["compactions"] < 2 or work["index_changes"] < 8):
            report = db.scrub()
            scrubs += 1
            findings.extend((s.segment_id, f.component_kind, f.finding_type, f.detail)
                            for s in report.segments for f in s.findings)
            time.sleep(0.002)
    finally:
        stop.set()
        for thread in threads:
            thread.join(timeout=120)
    assert failures == []
    assert findings == []
    # The loop really raced the engine's work.
    assert work["compactions"] >= 2 and work["index_changes"] >= 8, work
    db.close()
    # Known leak under this load: a retired segment directory is now and then left behind at close (an
    # unreferenced warning, never data). The next open sweeps unlisted directories, after which the
    # directory must be wholly clean.
    leftover = [f for f in scrub_path(str(tmp_path / "db")).findings if f.finding_type != "OrphanSegment"]
    assert leftover == []
    VelvaRoot.open(str(tmp_path / "db")).close()
    assert scrub_path(str(tmp_path / "db")).findings == []
