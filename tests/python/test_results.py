"""Maintenance and scrub result classes: immutable snapshots with typed attributes and exact reprs.

DbStats and SegmentInfo come from a real database; the classes whose operations are not in this build are
built from their stored fields through the test-only module velvaroot_testprobes."""

import pytest

import velvaroot

# The test-only module is built beside the engine, not installed: without it these tests skip.
velvaroot_testprobes = pytest.importorskip("velvaroot_testprobes")

probe = velvaroot_testprobes.conversion_probe


def make(class_name, **fields):
    return probe("result", class_name, fields)


DB_STATS_FIELDS = [
    "pending_wal_bytes", "segment_count", "node_tombstone_count", "edge_tombstone_count", "last_compaction_ms",
    "wal_sync_mode", "active_memtable_bytes", "immutable_memtable_bytes", "immutable_memtable_count",
    "pending_flush_count", "active_wal_generation_id", "oldest_retained_wal_generation_id",
]


def test_db_stats_is_a_read_only_snapshot(db):
    stats = db.stats()
    assert [name for name in dir(type(stats)) if not name.startswith("_")] == sorted(DB_STATS_FIELDS)
    for name in DB_STATS_FIELDS:
        value = getattr(stats, name)
        if name == "wal_sync_mode":
            assert value == "group-commit"
        elif name == "last_compaction_ms":
            assert value is None
        else:
            assert type(value) is int and value >= 0
    for attempt in (lambda: setattr(stats, "segment_count", 5), lambda: delattr(stats, "segment_count"),
                    lambda: setattr(stats, "extra", 1)):
        with pytest.raises(AttributeError):
            attempt()
    assert stats.segment_count == 0
    assert not hasattr(stats, "__dict__")
    # A later change of the database does not reach an earlier snapshot.
    db.upsert_node(["Person"], "k")
    db.flush()
    assert (stats.segment_count, db.stats().segment_count) == (0, 1)


def test_segment_info_from_flush(db):
    db.upsert_node(["A"], "1")
    db.upsert_node(["B"], "2")
    segment = db.flush()
    assert type(segment) is velvaroot.SegmentInfo
    assert (type(segment.id), segment.node_count, segment.edge_count) == (int, 2, 0)
    assert repr(segment) == f"SegmentInfo(id={segment.id}, nodes=2, edges=0)"
    with pytest.raises(AttributeError):
        segment.id = 7


U64_MAX = 2**64 - 1


@pytest.mark.parametrize(
    "name, fields, expected",
    [
        (
            "CompactionStats",
            dict(segments_merged=3, nodes_kept=10, edges_kept=4, nodes_removed=2, edges_removed=1, duration_ms=7),
            "CompactionStats(merged=3, kept=10/4, removed=2/1, 7ms)",
        ),
        (
            "CompactionProgress",
            dict(phase=1, segments_processed=2, total_segments=5, records_processed=40, total_records=90),
            "CompactionProgress(phase='merging_nodes', 40/90)",
        ),
        ("PruneResult", dict(nodes_pruned=U64_MAX, edges_pruned=0), f"PruneResult(nodes={U64_MAX}, edges=0)"),
        (
            "NamedPrunePolicy",
            dict(name="old", max_age_ms=1000),
            "PrunePolicy(name='old', max_age_ms=Some(1000), max_weight=None, label=None)",
        ),
        (
            "NamedPrunePolicy",
            dict(name="w", max_age_ms=-5, max_weight=2.0, label='Per"son'),
            "PrunePolicy(name='w', max_age_ms=Some(-5), max_weight=Some(2.0), label=Some(\"Per\\\"son\"))",
        ),
        (
            "OrphanSegmentScrubResult",
            dict(path="/x/seg_12", segment_id=12, semantic_checks_skipped=True),
            "OrphanSegmentScrubResult(segment_id=Some(12), findings=0, semantic_checks_skipped=true)",
        ),
        (
            "OrphanSegmentScrubResult",
            dict(path="/x/junk"),
            "OrphanSegmentScrubResult(segment_id=None, findings=0, semantic_checks_skipped=false)",
        ),
        (
            "WalScrubResult",
            dict(generation_id=4, role="FrozenPendingFlush", findings=[{}, {}]),
            "WalScrubResult(generation_id=4, role='FrozenPendingFlush', findings=2)",
        ),
        (
            "DatabaseScrubReport",
            dict(total_components_checked=9, total_components_failed=1, duration_ms=3, findings=[{}],
                 orphan_segments=[{}, {}]),
            "DatabaseScrubReport(manifest=false, findings=1, segments=0, wal_generations=0, orphan_segments=2, "
            "checked=9, failed=1, duration_ms=3)",
        ),
    ],
)
def test_reprs(name, fields, expected):
    assert repr(make(name, **fields)) == expected


@pytest.mark.parametrize(
    "weight, text",
    [(0.5, "0.5"), (2.0, "2.0"), (-0.0, "-0.0"), (0.0, "0.0"), (-2.25, "-2.25"), (1e16, "1e16"),
     (1.5e-5, "1.5e-5"), (1e-4, "0.0001"), (123456.789, "123456.789"), (float("nan"), "NaN"),
     (float("inf"), "inf"), (float("-inf"), "-inf"), (0.1, "0.1"), (1e300, "1e300"), (5e-324, "5e-324")],
)
def test_optional_floats_print_in_their_shortest_form(weight, text):
    policy = make("NamedPrunePolicy", name="p", max_weight=weight)
    assert repr(policy) == f"PrunePolicy(name='p', max_age_ms=None, max_weight=Some({text}), label=None)"
    assert policy.max_weight == weight or weight != weight


@pytest.mark.parametrize(
    "label, shown",
    [("tab\there", '"tab\\there"'), ("nl\n", '"nl\\n"'), ("back\\slash", '"back\\\\slash"'), ("z\0", '"z\\0"'),
     ("bell\x07", '"bell\\u{7}"'), ("ümlaut", '"ümlaut"')],
)
def test_optional_labels_are_escaped(label, shown):
    assert repr(make("NamedPrunePolicy", name="p", label=label)).endswith(f"label=Some({shown}))")


def test_phases_are_named():
    names = [make("CompactionProgress", phase=code).phase for code in range(4)]
    assert names == ["collecting_tombstones", "merging_nodes", "merging_edges", "writing_output"]


def test_database_scrub_report_nested_reads_are_new_copies():
    finding = dict(component_kind="wal", finding_type="WalTrailingBytes", severity="warning", detail="3 bytes")
    component = dict(component_kind="flush.node_records", finding_type="PayloadDigestMismatch", detail="d")
    report = make(
        "DatabaseScrubReport",
        manifest=dict(source="Prev", segment_count=2, pending_flush_count=1, active_wal_generation_id=5,
                      next_wal_generation_id=6),
        findings=[finding],
        segments=[dict(segment_id=1, components_ok=7, bytes_digested=100, findings=[component])],
        wal_generations=[dict(generation_id=5, role="Active", epoch_id=None, segment_id=9, findings=[finding])],
    )
    assert report.manifest is not report.manifest
    assert repr(report.manifest) == "ManifestScrubSummary(source='Prev', segments=2, pending_flushes=1)"
    assert (report.manifest.active_wal_generation_id, report.manifest.next_wal_generation_id) == (5, 6)
    assert repr(report).startswith("DatabaseScrubReport(manifest=true, findings=1, segments=1, wal_generations=1,")

    first, second = report.segments, report.segments
    assert first is not second and first[0] is not second[0]
    first.clear()
    assert len(report.segments) == 1
    segment = report.segments[0]
    assert repr(segment) == "SegmentScrubResult(segment_id=1, ok=7, findings=1)"
    assert repr(segment.findings[0]) == (
        "ScrubFinding(kind='flush.node_records', type='PayloadDigestMismatch', detail='d')"
    )
    [db_finding] = report.findings
    assert (db_finding.finding_type, db_finding.severity) == ("WalTrailingBytes", "warning")
    assert repr(db_finding) == (
        "DatabaseScrubFinding(kind='wal', type='WalTrailingBytes', severity='warning', detail='3 bytes')"
    )
    [wal] = report.wal_generations
    assert (wal.epoch_id, wal.segment_id, wal.role) == (None, 9, "Active")
    assert wal.findings[0].detail == "3 bytes"
    assert report.orphan_segments == []


def test_scrub_report_lists_segments_in_order():
    report = make(
        "ScrubReport",
        total_components_checked=4, total_components_ok=3, total_components_failed=1, duration_ms=2,
        segments=[dict(segment_id=3), dict(segment_id=1)],
    )
    assert [s.segment_id for s in report.segments] == [3, 1]
    assert repr(report) == "ScrubReport(segments=2, checked=4, ok=3, failed=1, duration_ms=2)"
