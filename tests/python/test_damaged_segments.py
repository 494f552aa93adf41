"""A damaged segment never answers wrongly: each file of each segment of a small database is damaged in
turn (bit flips, a zeroed block, truncations), and every read of a fixed battery either gives the undamaged
answer or raises VelvaRootError. A damaged required component fails the reads with its digest text; a
damaged optional sidecar is set aside and the reads stay exact. The longer seeded run of the same sweep is
scripts/corruption_sweep.py."""

import os
import shutil

import pytest

from velvaroot import VelvaRootError

from damage_harness import answers, battery, build_database, segment_files, sweep


@pytest.fixture(scope="module")
def pristine(tmp_path_factory):
    base = str(tmp_path_factory.mktemp("damage") / "db")
    plan = build_database(base, seed=20261212)
    reads = battery(plan)
    expected = answers(base, reads)
    assert all(kind == "ok" for kind, _ in expected), [r for r in expected if r[0] != "ok"][:3]
    return base, reads, expected


def test_the_database_has_every_component_kind_the_sweep_damages(pristine):
    base, _, _ = pristine
    names = {os.path.basename(f) for f in segment_files(base)}
    for name in ("segment.core", "segment_manifest.dat", "degree_delta.dat", "planner_stats.dat",
                 "dense_hnsw_meta.dat", "dense_hnsw_graph.dat", "sparse_posting_index.dat", "sparse_postings.dat"):
        assert name in names, sorted(names)
    assert any(os.sep + "secondary_indexes" + os.sep in f for f in segment_files(base))
    assert len({f.split(os.sep)[1] for f in segment_files(base)}) >= 3


def test_every_damaged_file_answers_exactly_or_raises(pristine, tmp_path):
    import random

    base, reads, expected = pristine
    wrong, counts = sweep(base, str(tmp_path / "copy"), reads, expected, random.Random(5), per_file=2)
    assert wrong == [], wrong[:3]
    # Both outcomes occur: damage to required bytes raises, damage to optional sidecars is absorbed.
    assert counts["raised"] > 0 and counts["clean"] > 0, counts


def _flip_middle(path):
    data = bytearray(open(path, "rb").read())
    data[192 + (len(data) - 192) // 2] ^= 0x10
    open(path, "wb").write(data)


def _copy_with(base, scratch, pattern):
    shutil.copytree(base, scratch)
    targets = [f for f in segment_files(scratch) if os.path.basename(f) == pattern or pattern in f]
    assert targets, pattern
    for target in targets:
        _flip_middle(os.path.join(scratch, target))
    return scratch


@pytest.mark.parametrize("pattern", ["degree_delta.dat", "planner_stats.dat", "dense_hnsw_graph.dat",
                                     "sparse_postings.dat", "secondary_indexes"])
def test_a_damaged_optional_sidecar_is_set_aside_and_reads_stay_exact(pristine, tmp_path, pattern):
    base, reads, expected = pristine
    scratch = _copy_with(base, str(tmp_path / "copy"), pattern)
    assert answers(scratch, reads) == expected


def test_a_damaged_record_table_fails_every_read_with_its_digest_text(pristine, tmp_path):
    base, reads, _ = pristine
    scratch = _copy_with(base, str(tmp_path / "copy"), "segment.core")
    got = answers(scratch, reads)
    messages = {text for kind, text in got if kind == "error"}
    assert all(kind == "error" for kind, _ in got)
    (message,) = messages
    assert message.startswith("corrupt record: component ") and " payload SHA-256 mismatch: expected " in message
