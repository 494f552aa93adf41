// The maintenance and scrub result classes: attributes and representations.
#include "results/maintenance_results.hpp"

#include <fmt/core.h>

#include "core/py_classes.hpp"
#include "results/result_fields.hpp"

namespace velvaroot::py {

// Gives the text of each of the four phases; these are the strings the CompactionProgress class
// doc lists for its phase attribute. Both the phase getter and the progress repr call it.
const char* compaction_phase_name(CompactionPhase phase) {
  switch (phase) {
    case CompactionPhase::CollectingTombstones:
      return "collecting_tombstones";
    case CompactionPhase::MergingNodes:
      return "merging_nodes";
    case CompactionPhase::MergingEdges:
      return "merging_edges";
    case CompactionPhase::WritingOutput:
      return "writing_output";
  }
  // Reached only when the value matches none of the four enumerators, for example an integer cast
  // to CompactionPhase; every listed phase returns from inside the switch.
  internal_fault("compaction phase outside its table");
}

// Turns engine findings into the stored value records behind the Python finding objects, one
// record per finding and in the same order. Each enum kind is replaced by its name text, and
// component_kind and detail are copied across as they are.
std::vector<ComponentScrubFindingValue> collect_component_scrub_findings(
    std::span<const ComponentScrubFinding> findings) {
  std::vector<ComponentScrubFindingValue> values;
  // Reserving the input's size lets the loop fill the vector with a single allocation.
  values.reserve(findings.size());
  for (const ComponentScrubFinding& f : findings) {
    values.push_back(ComponentScrubFindingValue{.component_kind = f.component_kind,
                                                .finding_type = component_scrub_finding_kind_name(f.kind),
                                                .detail = f.detail});
  }
  return values;
}

// Same shape as the component version, with a severity text added. Both the directory-level
// findings and each log generation's findings go through it, so every DatabaseScrubFinding is
// built here.
std::vector<DatabaseScrubFindingValue> collect_database_scrub_findings(std::span<const DatabaseScrubFinding> findings) {
  std::vector<DatabaseScrubFindingValue> values;
  values.reserve(findings.size());
  for (const DatabaseScrubFinding& f : findings) {
    values.push_back(DatabaseScrubFindingValue{.component_kind = f.component_kind,
                                               .finding_type = database_scrub_finding_kind_name(f.kind),
                                               .severity = scrub_severity_text(f.severity),
                                               .detail = f.detail});
  }
  return values;
}

namespace {

// Copies each segment result with its own findings converted, so the value records keep nothing
// that refers back into the engine report.
std::vector<SegmentScrubResultValue> segment_scrub_values(std::span<const SegmentScrubResult> segments) {
  std::vector<SegmentScrubResultValue> values;
  values.reserve(segments.size());
  for (const SegmentScrubResult& s : segments) {
    values.push_back(SegmentScrubResultValue{.segment_id = s.segment_id,
                                             .components_ok = s.components_ok,
                                             .bytes_digested = s.bytes_digested,
                                             .findings = collect_component_scrub_findings(s.findings)});
  }
  return values;
}

}  // namespace

// Builds the stored value of a ScrubReport: the totals and duration are copied, and the segments
// are converted through segment_scrub_values.
ScrubReportValue scrub_report_value(const ScrubReport& report) {
  return ScrubReportValue{.total_components_checked = report.total_components_checked,
                          .total_components_ok = report.total_components_ok,
                          .total_components_failed = report.total_components_failed,
                          .total_bytes_digested = report.total_bytes_digested,
                          .duration_ms = report.duration_ms,
                          .segments = segment_scrub_values(report.segments)};
}

// Builds the stored value of a DatabaseScrubReport in steps: first the totals and duration, then
// the manifest only when one was selected, then the findings, segments, log generations and orphan
// segments, each kept in the report's order.
DatabaseScrubReportValue database_scrub_report_value(const DatabaseScrubReport& report) {
  DatabaseScrubReportValue value{.total_components_checked = report.total_components_checked,
                                 .total_components_ok = report.total_components_ok,
                                 .total_components_failed = report.total_components_failed,
                                 .total_bytes_digested = report.total_bytes_digested,
                                 .total_wal_records_checked = report.total_wal_records_checked,
                                 .total_wal_bytes_checked = report.total_wal_bytes_checked,
                                 .duration_ms = report.duration_ms};
  // With no manifest, value.manifest stays unset, and the Python manifest attribute then reads
  // None through database_scrub_manifest.
  if (report.manifest) {
    const ManifestScrubSummary& m = *report.manifest;
    // The manifest's source choice is stored as its name text; the counts and generation ids are
    // copied as they are.
    value.manifest = ManifestScrubSummaryValue{.source = scrub_manifest_choice_name(m.source),
                                               .segment_count = m.segment_count,
                                               .pending_flush_count = m.pending_flush_count,
                                               .active_wal_generation_id = m.active_wal_generation_id,
                                               .next_wal_generation_id = m.next_wal_generation_id};
  }
  value.findings = collect_database_scrub_findings(report.findings);
  value.segments = segment_scrub_values(report.segments);
  // Each log generation keeps its numbers as they are, gets its role as a name, and gets its own
  // findings converted through the database finding path.
  value.wal_generations.reserve(report.wal_generations.size());
  for (const WalScrubResult& w : report.wal_generations) {
    value.wal_generations.push_back(WalScrubResultValue{.generation_id = w.generation_id,
                                                        .role = wal_generation_role_name(w.role),
                                                        .epoch_id = w.epoch_id,
                                                        .segment_id = w.segment_id,
                                                        .file_len = w.file_len,
                                                        .durable_len = w.durable_len,
                                                        .trailing_bytes = w.trailing_bytes,
                                                        .records_checked = w.records_checked,
                                                        .bytes_checked = w.bytes_checked,
                                                        .findings = collect_database_scrub_findings(w.findings)});
  }
  // Orphan segments keep their optional segment id and their path, and their findings take the
  // component finding form that listed segments use.
  value.orphan_segments.reserve(report.orphan_segments.size());
  for (const OrphanSegmentScrubResult& o : report.orphan_segments) {
    value.orphan_segments.push_back(
        OrphanSegmentScrubResultValue{.segment_id = o.segment_id,
                                      .path = o.path,
                                      .components_ok = o.components_ok,
                                      .bytes_digested = o.bytes_digested,
                                      .semantic_checks_skipped = o.semantic_checks_skipped,
                                      .findings = collect_component_scrub_findings(o.findings)});
  }
  return value;
}

namespace {

// Formatters handed to debug_optional for integer fields that may be absent.
std::string u64_text(std::uint64_t value) { return std::to_string(value); }
std::string i64_text(std::int64_t value) { return std::to_string(value); }

// ---- DbStats ----

std::string db_stats_repr(const DatabaseStats& s) {
  // The repr shows a subset of the fields. The two tombstone counts appear as a pair, nodes first,
  // and the sync mode appears in quotes; for example, 3 node and 1 edge tombstones read
  // "tombstones=(3, 1)".
  return fmt::format(
      "DbStats(segments={}, wal_bytes={}, tombstones=({}, {}), sync='{}', immutables={}, pending_flushes={}, "
      "wal_gen={})",
      s.segment_count, s.pending_wal_bytes, s.node_tombstone_count, s.edge_tombstone_count, s.wal_sync_mode,
      s.immutable_memtable_count, s.pending_flush_count, s.active_wal_generation_id);
}

// Each VR_STORED_FIELD entry exposes one field of the stored DatabaseStats under that field's
// name. CPython reads a PyGetSetDef array up to its entry with a null name, which VR_GETSET_END
// supplies; the entries above it may come in any order.
PyGetSetDef g_db_stats_getset[] = {
    VR_STORED_FIELD(DatabaseStats, pending_wal_bytes),
    VR_STORED_FIELD(DatabaseStats, segment_count),
    VR_STORED_FIELD(DatabaseStats, node_tombstone_count),
    VR_STORED_FIELD(DatabaseStats, edge_tombstone_count),
    VR_STORED_FIELD(DatabaseStats, last_compaction_ms),
    VR_STORED_FIELD(DatabaseStats, wal_sync_mode),
    VR_STORED_FIELD(DatabaseStats, active_memtable_bytes),
    VR_STORED_FIELD(DatabaseStats, immutable_memtable_bytes),
    VR_STORED_FIELD(DatabaseStats, immutable_memtable_count),
    VR_STORED_FIELD(DatabaseStats, pending_flush_count),
    VR_STORED_FIELD(DatabaseStats, active_wal_generation_id),
    VR_STORED_FIELD(DatabaseStats, oldest_retained_wal_generation_id),
    VR_GETSET_END,
};

// A PyType_Slot array ends at the {0, nullptr} entry. The repr slot wraps db_stats_repr around the
// object's stored DatabaseStats.
const PyType_Slot g_db_stats_slots[] = {
    {Py_tp_getset, g_db_stats_getset},
    {Py_tp_repr, reinterpret_cast<void*>(&unary_entry<repr_of<DatabaseStats, db_stats_repr>>)},
    {0, nullptr},
};

// ---- SegmentInfo ----

std::string segment_info_repr(const FlushedSegment& s) {
  // Only the id and the two record counts appear, in the same order as the getset entries.
  return fmt::format("SegmentInfo(id={}, nodes={}, edges={})", s.id, s.node_count, s.edge_count);
}

PyGetSetDef g_segment_info_getset[] = {
    VR_STORED_FIELD(FlushedSegment, id),
    VR_STORED_FIELD(FlushedSegment, node_count),
    VR_STORED_FIELD(FlushedSegment, edge_count),
    VR_GETSET_END,
};

const PyType_Slot g_segment_info_slots[] = {
    {Py_tp_getset, g_segment_info_getset},
    {Py_tp_repr, reinterpret_cast<void*>(&unary_entry<repr_of<FlushedSegment, segment_info_repr>>)},
    {0, nullptr},
};

// ---- CompactionStats ----

std::string compaction_stats_repr(const CompactionStats& s) {
  // Counts are paired nodes then edges, so nodes_kept 10 and edges_kept 4 read "kept=10/4". The
  // auto-pruned counts and the output segment id appear only as attributes.
  return fmt::format("CompactionStats(merged={}, kept={}/{}, removed={}/{}, {}ms)", s.segments_merged, s.nodes_kept,
                     s.edges_kept, s.nodes_removed, s.edges_removed, s.duration_ms);
}

PyGetSetDef g_compaction_stats_getset[] = {
    VR_STORED_FIELD(CompactionStats, segments_merged),
    VR_STORED_FIELD(CompactionStats, nodes_kept),
    VR_STORED_FIELD(CompactionStats, nodes_removed),
    VR_STORED_FIELD(CompactionStats, edges_kept),
    VR_STORED_FIELD(CompactionStats, edges_removed),
    VR_STORED_FIELD(CompactionStats, duration_ms),
    VR_STORED_FIELD(CompactionStats, output_segment_id),
    VR_STORED_FIELD(CompactionStats, nodes_auto_pruned),
    VR_STORED_FIELD(CompactionStats, edges_auto_pruned),
    VR_GETSET_END,
};

const PyType_Slot g_compaction_stats_slots[] = {
    {Py_tp_getset, g_compaction_stats_getset},
    {Py_tp_repr, reinterpret_cast<void*>(&unary_entry<repr_of<CompactionStats, compaction_stats_repr>>)},
    {0, nullptr},
};

// ---- CompactionProgress ----

PyResult<OwnedRef> compaction_progress_phase(PyObject* self) {
  // Phase is a computed attribute because the stored field is an enum. A failed borrow of the
  // stored report is returned as the error; otherwise the phase comes back as its name text.
  auto borrow = SharedBorrow<CompactionProgressReport>::take(self);
  VR_TRY(borrow);
  return make_str(compaction_phase_name(borrow->value().phase));
}

std::string compaction_progress_repr(const CompactionProgressReport& p) {
  // Only the record progress is shown: 50 of 200 records while merging nodes reads
  // "CompactionProgress(phase='merging_nodes', 50/200)".
  return fmt::format("CompactionProgress(phase='{}', {}/{})", compaction_phase_name(p.phase), p.records_processed,
                     p.total_records);
}

// The computed phase comes first; the four progress counters are stored fields read as they are.
PyGetSetDef g_compaction_progress_getset[] = {
    VR_COMPUTED_FIELD("phase", compaction_progress_phase),
    VR_STORED_FIELD(CompactionProgressReport, segments_processed),
    VR_STORED_FIELD(CompactionProgressReport, total_segments),
    VR_STORED_FIELD(CompactionProgressReport, records_processed),
    VR_STORED_FIELD(CompactionProgressReport, total_records),
    VR_GETSET_END,
};

const PyType_Slot g_compaction_progress_slots[] = {
    {Py_tp_getset, g_compaction_progress_getset},
    {Py_tp_repr,
     reinterpret_cast<void*>(&unary_entry<repr_of<CompactionProgressReport, compaction_progress_repr>>)},
    {0, nullptr},
};

// ---- PruneResult ----

std::string prune_result_repr(const PruneResultValue& p) {
  // Shows both deletion counts, nodes first.
  return fmt::format("PruneResult(nodes={}, edges={})", p.nodes_pruned, p.edges_pruned);
}

PyGetSetDef g_prune_result_getset[] = {
    VR_STORED_FIELD(PruneResultValue, nodes_pruned),
    VR_STORED_FIELD(PruneResultValue, edges_pruned),
    VR_GETSET_END,
};

const PyType_Slot g_prune_result_slots[] = {
    {Py_tp_getset, g_prune_result_getset},
    {Py_tp_repr, reinterpret_cast<void*>(&unary_entry<repr_of<PruneResultValue, prune_result_repr>>)},
    {0, nullptr},
};

// ---- NamedPrunePolicy ----

std::string named_prune_policy_repr(const NamedPrunePolicyValue& p) {
  return fmt::format("PrunePolicy(name='{}', max_age_ms={}, max_weight={}, label={})", p.name,
                     debug_optional(p.max_age_ms, i64_text), debug_optional(p.max_weight, debug_f64),
                     debug_optional(p.label, [](const std::string& s) { return debug_str(s); }));
}

// Absent optional fields are exposed by the stored-field getters; the class doc gives their Python
// form as None.
PyGetSetDef g_named_prune_policy_getset[] = {
    VR_STORED_FIELD(NamedPrunePolicyValue, name),
    VR_STORED_FIELD(NamedPrunePolicyValue, max_age_ms),
    VR_STORED_FIELD(NamedPrunePolicyValue, max_weight),
    VR_STORED_FIELD(NamedPrunePolicyValue, label),
    VR_GETSET_END,
};

const PyType_Slot g_named_prune_policy_slots[] = {
    {Py_tp_getset, g_named_prune_policy_getset},
    {Py_tp_repr, reinterpret_cast<void*>(&unary_entry<repr_of<NamedPrunePolicyValue, named_prune_policy_repr>>)},
    {0, nullptr},
};

// ---- ComponentScrubFinding ----

std::string component_finding_repr(const ComponentScrubFindingValue& f) {
  // All three texts are placed inside single quotes as they are, without escaping, so a detail
  // that holds a quote prints one.
  return fmt::format("ScrubFinding(kind='{}', type='{}', detail='{}')", f.component_kind, f.finding_type, f.detail);
}

// These three fields are the whole record built by collect_component_scrub_findings.
PyGetSetDef g_component_finding_getset[] = {
    VR_STORED_FIELD(ComponentScrubFindingValue, component_kind),
    VR_STORED_FIELD(ComponentScrubFindingValue, finding_type),
    VR_STORED_FIELD(ComponentScrubFindingValue, detail),
    VR_GETSET_END,
};

const PyType_Slot g_component_finding_slots[] = {
    {Py_tp_getset, g_component_finding_getset},
    {Py_tp_repr, reinterpret_cast<void*>(&unary_entry<repr_of<ComponentScrubFindingValue, component_finding_repr>>)},
    {0, nullptr},
};

// ---- SegmentScrubResult ----

std::string segment_scrub_repr(const SegmentScrubResultValue& s) {
  // Findings appear only as their count; the ok value is the components_ok count.
  return fmt::format("SegmentScrubResult(segment_id={}, ok={}, findings={})", s.segment_id, s.components_ok,
                     s.findings.size());
}

// Findings are exposed through copied_list with g_component_scrub_finding_class, so each element
// reaches Python as a ComponentScrubFinding object.
PyGetSetDef g_segment_scrub_getset[] = {
    VR_STORED_FIELD(SegmentScrubResultValue, segment_id),
    VR_STORED_FIELD(SegmentScrubResultValue, components_ok),
    VR_STORED_FIELD(SegmentScrubResultValue, bytes_digested),
    VR_COMPUTED_FIELD("findings", (copied_list<SegmentScrubResultValue, &SegmentScrubResultValue::findings,
                                               &g_component_scrub_finding_class>)),
    VR_GETSET_END,
};

const PyType_Slot g_segment_scrub_slots[] = {
    {Py_tp_getset, g_segment_scrub_getset},
    {Py_tp_repr, reinterpret_cast<void*>(&unary_entry<repr_of<SegmentScrubResultValue, segment_scrub_repr>>)},
    {0, nullptr},
};

// ---- ScrubReport ----

std::string scrub_report_repr(const ScrubReportValue& r) {
  // The segment list appears as its length, followed by the three component totals and the
  // duration.
  return fmt::format("ScrubReport(segments={}, checked={}, ok={}, failed={}, duration_ms={})", r.segments.size(),
                     r.total_components_checked, r.total_components_ok, r.total_components_failed, r.duration_ms);
}

// The segments attribute yields SegmentScrubResult objects through copied_list; the totals are
// stored fields.
PyGetSetDef g_scrub_report_getset[] = {
    VR_STORED_FIELD(ScrubReportValue, total_components_checked),
    VR_STORED_FIELD(ScrubReportValue, total_components_ok),
    VR_STORED_FIELD(ScrubReportValue, total_components_failed),
    VR_STORED_FIELD(ScrubReportValue, total_bytes_digested),
    VR_STORED_FIELD(ScrubReportValue, duration_ms),
    VR_COMPUTED_FIELD("segments",
                      (copied_list<ScrubReportValue, &ScrubReportValue::segments, &g_segment_scrub_result_class>)),
    VR_GETSET_END,
};

// The repr slot wraps scrub_report_repr around the stored ScrubReportValue.
const PyType_Slot g_scrub_report_slots[] = {
    {Py_tp_getset, g_scrub_report_getset},
    {Py_tp_repr, reinterpret_cast<void*>(&unary_entry<repr_of<ScrubReportValue, scrub_report_repr>>)},
    {0, nullptr},
};

// ---- DatabaseScrubFinding ----

std::string database_finding_repr(const DatabaseScrubFindingValue& f) {
  // Like the component finding repr, with the severity text added; every text is quoted as it is.
  return fmt::format("DatabaseScrubFinding(kind='{}', type='{}', severity='{}', detail='{}')", f.component_kind,
                     f.finding_type, f.severity, f.detail);
}

// These four fields are the whole record built by collect_database_scrub_findings.
PyGetSetDef g_database_finding_getset[] = {
    VR_STORED_FIELD(DatabaseScrubFindingValue, component_kind),
    VR_STORED_FIELD(DatabaseScrubFindingValue, finding_type),
    VR_STORED_FIELD(DatabaseScrubFindingValue, severity),
    VR_STORED_FIELD(DatabaseScrubFindingValue, detail),
    VR_GETSET_END,
};

const PyType_Slot g_database_finding_slots[] = {
    {Py_tp_getset, g_database_finding_getset},
    {Py_tp_repr, reinterpret_cast<void*>(&unary_entry<repr_of<DatabaseScrubFindingValue, database_finding_repr>>)},
    {0, nullptr},
};

// ---- ManifestScrubSummary ----

std::string manifest_summary_repr(const ManifestScrubSummaryValue& m) {
  // Only the source, the segment count and the pending flush count appear; the two log generation
  // ids are attributes only.
  return fmt::format("ManifestScrubSummary(source='{}', segments={}, pending_flushes={})", m.source, m.segment_count,
                     m.pending_flush_count);
}

// Exposes all five fields of the record built in database_scrub_report_value when a manifest was
// selected.
PyGetSetDef g_manifest_summary_getset[] = {
    VR_STORED_FIELD(ManifestScrubSummaryValue, source),
    VR_STORED_FIELD(ManifestScrubSummaryValue, segment_count),
    VR_STORED_FIELD(ManifestScrubSummaryValue, pending_flush_count),
    VR_STORED_FIELD(ManifestScrubSummaryValue, active_wal_generation_id),
    VR_STORED_FIELD(ManifestScrubSummaryValue, next_wal_generation_id),
    VR_GETSET_END,
};

const PyType_Slot g_manifest_summary_slots[] = {
    {Py_tp_getset, g_manifest_summary_getset},
    {Py_tp_repr, reinterpret_cast<void*>(&unary_entry<repr_of<ManifestScrubSummaryValue, manifest_summary_repr>>)},
    {0, nullptr},
};

// ---- WalScrubResult ----

std::string wal_scrub_repr(const WalScrubResultValue& w) {
  // Shows the generation id, the role name in quotes and the number of findings.
  return fmt::format("WalScrubResult(generation_id={}, role='{}', findings={})", w.generation_id, w.role,
                     w.findings.size());
}

// The lengths and counts are stored fields; findings yield DatabaseScrubFinding objects, the same
// class the directory-level findings use.
PyGetSetDef g_wal_scrub_getset[] = {
    VR_STORED_FIELD(WalScrubResultValue, generation_id),
    VR_STORED_FIELD(WalScrubResultValue, role),
    VR_STORED_FIELD(WalScrubResultValue, epoch_id),
    VR_STORED_FIELD(WalScrubResultValue, segment_id),
    VR_STORED_FIELD(WalScrubResultValue, file_len),
    VR_STORED_FIELD(WalScrubResultValue, durable_len),
    VR_STORED_FIELD(WalScrubResultValue, trailing_bytes),
    VR_STORED_FIELD(WalScrubResultValue, records_checked),
    VR_STORED_FIELD(WalScrubResultValue, bytes_checked),
    VR_COMPUTED_FIELD("findings", (copied_list<WalScrubResultValue, &WalScrubResultValue::findings,
                                               &g_database_scrub_finding_class>)),
    VR_GETSET_END,
};

const PyType_Slot g_wal_scrub_slots[] = {
    {Py_tp_getset, g_wal_scrub_getset},
    {Py_tp_repr, reinterpret_cast<void*>(&unary_entry<repr_of<WalScrubResultValue, wal_scrub_repr>>)},
    {0, nullptr},
};

// ---- OrphanSegmentScrubResult ----

std::string orphan_scrub_repr(const OrphanSegmentScrubResultValue& o) {
  // The segment id is optional and prints through debug_optional with u64_text; the skipped flag
  // prints as bool_word's text.
  return fmt::format("OrphanSegmentScrubResult(segment_id={}, findings={}, semantic_checks_skipped={})",
                     debug_optional(o.segment_id, u64_text), o.findings.size(), bool_word(o.semantic_checks_skipped));
}

// The path and the optional segment id are stored fields; findings use the component finding
// class, as listed segments do.
PyGetSetDef g_orphan_scrub_getset[] = {
    VR_STORED_FIELD(OrphanSegmentScrubResultValue, segment_id),
    VR_STORED_FIELD(OrphanSegmentScrubResultValue, path),
    VR_STORED_FIELD(OrphanSegmentScrubResultValue, components_ok),
    VR_STORED_FIELD(OrphanSegmentScrubResultValue, bytes_digested),
    VR_STORED_FIELD(OrphanSegmentScrubResultValue, semantic_checks_skipped),
    VR_COMPUTED_FIELD("findings", (copied_list<OrphanSegmentScrubResultValue, &OrphanSegmentScrubResultValue::findings,
                                               &g_component_scrub_finding_class>)),
    VR_GETSET_END,
};

const PyType_Slot g_orphan_scrub_slots[] = {
    {Py_tp_getset, g_orphan_scrub_getset},
    {Py_tp_repr, reinterpret_cast<void*>(&unary_entry<repr_of<OrphanSegmentScrubResultValue, orphan_scrub_repr>>)},
    {0, nullptr},
};

// ---- DatabaseScrubReport ----

PyResult<OwnedRef> database_scrub_manifest(PyObject* self) {
  // The only computed attribute that is not a list. A failed borrow is returned as the error, an
  // absent manifest gives None, and a present one is turned into a ManifestScrubSummary object by
  // copy_to_instance.
  auto borrow = SharedBorrow<DatabaseScrubReportValue>::take(self);
  VR_TRY(borrow);
  const auto& manifest = borrow->value().manifest;
  if (!manifest) return OwnedRef::borrow(Py_None);
  return copy_to_instance(g_manifest_scrub_summary_class, *manifest);
}

std::string database_scrub_repr(const DatabaseScrubReportValue& r) {
  // The manifest appears only as bool_word's text for whether it is present, and each list appears
  // as its length.
  return fmt::format(
      "DatabaseScrubReport(manifest={}, findings={}, segments={}, wal_generations={}, orphan_segments={}, "
      "checked={}, failed={}, duration_ms={})",
      bool_word(r.manifest.has_value()), r.findings.size(), r.segments.size(), r.wal_generations.size(),
      r.orphan_segments.size(), r.total_components_checked, r.total_components_failed, r.duration_ms);
}

using DbReport = DatabaseScrubReportValue;

// The four list attributes each go through copied_list with their own element class, and the
// manifest goes through database_scrub_manifest.
PyGetSetDef g_database_scrub_getset[] = {
    VR_STORED_FIELD(DbReport, total_components_checked),
    VR_STORED_FIELD(DbReport, total_components_ok),
    VR_STORED_FIELD(DbReport, total_components_failed),
    VR_STORED_FIELD(DbReport, total_bytes_digested),
    VR_STORED_FIELD(DbReport, total_wal_records_checked),
    VR_STORED_FIELD(DbReport, total_wal_bytes_checked),
    VR_STORED_FIELD(DbReport, duration_ms),
    VR_COMPUTED_FIELD("manifest", database_scrub_manifest),
    VR_COMPUTED_FIELD("findings", (copied_list<DbReport, &DbReport::findings, &g_database_scrub_finding_class>)),
    VR_COMPUTED_FIELD("segments", (copied_list<DbReport, &DbReport::segments, &g_segment_scrub_result_class>)),
    VR_COMPUTED_FIELD("wal_generations",
                      (copied_list<DbReport, &DbReport::wal_generations, &g_wal_scrub_result_class>)),
    VR_COMPUTED_FIELD("orphan_segments",
                      (copied_list<DbReport, &DbReport::orphan_segments, &g_orphan_segment_scrub_result_class>)),
    VR_GETSET_END,
};

// The repr slot wraps database_scrub_repr around the stored report value.
const PyType_Slot g_database_scrub_slots[] = {
    {Py_tp_getset, g_database_scrub_getset},
    {Py_tp_repr, reinterpret_cast<void*>(&unary_entry<repr_of<DbReport, database_scrub_repr>>)},
    {0, nullptr},
};

}  // namespace

// Class documentation: what Python shows as the class's __doc__.
constexpr const char* kDbStatsClassDoc =
    "Runtime statistics of an open database (stats()).\n"
    "\n"
    "Attributes:\n"
    "    pending_wal_bytes (int): log bytes written but not yet synced (0 with immediate syncs).\n"
    "    segment_count (int): on-disk segments.\n"
    "    node_tombstone_count (int), edge_tombstone_count (int): deletions held in the active memtable.\n"
    "    last_compaction_ms (int | None): end of the last compaction since open, epoch milliseconds.\n"
    "    wal_sync_mode (str): \"group-commit\" or \"immediate\".\n"
    "    active_memtable_bytes (int): estimated size of the active memtable.\n"
    "    immutable_memtable_bytes (int), immutable_memtable_count (int): frozen memtables awaiting flush.\n"
    "    pending_flush_count (int): flushes handed to the background writer.\n"
    "    active_wal_generation_id (int), oldest_retained_wal_generation_id (int): log generations";
constexpr const char* kSegmentInfoClassDoc =
    "A segment written by flush().\n"
    "\n"
    "Attributes:\n"
    "    id (int): the segment id.\n"
    "    node_count (int), edge_count (int): records in the segment";
constexpr const char* kCompactionStatsClassDoc =
    "What a compaction did.\n"
    "\n"
    "Attributes:\n"
    "    segments_merged (int): input segments.\n"
    "    nodes_kept (int), nodes_removed (int), edges_kept (int), edges_removed (int): record counts.\n"
    "    nodes_auto_pruned (int), edges_auto_pruned (int): records dropped by prune policies.\n"
    "    duration_ms (int): elapsed milliseconds.\n"
    "    output_segment_id (int): the segment written";
// The phase strings listed here must match compaction_phase_name.
constexpr const char* kCompactionProgressClassDoc =
    "One progress report passed to the callback of compact_with_progress.\n"
    "\n"
    "Attributes:\n"
    "    phase (str): \"collecting_tombstones\", \"merging_nodes\", \"merging_edges\" or \"writing_output\".\n"
    "    segments_processed (int), total_segments (int): progress over segments.\n"
    "    records_processed (int), total_records (int): progress over records";
constexpr const char* kPruneResultClassDoc =
    "What prune() deleted.\n"
    "\n"
    "Attributes:\n"
    "    nodes_pruned (int): nodes deleted.\n"
    "    edges_pruned (int): edges deleted with them";
// The Python type registered from this doc is named NamedPrunePolicy.
constexpr const char* kNamedPrunePolicyClassDoc =
    "A stored prune policy (list_prune_policies()).\n"
    "\n"
    "Attributes:\n"
    "    name (str): the policy name.\n"
    "    max_age_ms (int | None): age limit in milliseconds.\n"
    "    max_weight (float | None): weight limit.\n"
    "    label (str | None): the node label it is limited to";
constexpr const char* kScrubReportClassDoc =
    "The integrity check of an open database (scrub()).\n"
    "\n"
    "Attributes:\n"
    "    segments (list[SegmentScrubResult]): one per segment.\n"
    "    total_components_checked (int), total_components_ok (int), total_components_failed (int).\n"
    "    total_bytes_digested (int): bytes read and hashed.\n"
    "    duration_ms (int): elapsed milliseconds";
constexpr const char* kSegmentScrubResultClassDoc =
    "The integrity check of one segment.\n"
    "\n"
    "Attributes:\n"
    "    segment_id (int): the segment.\n"
    "    components_ok (int): components that passed.\n"
    "    bytes_digested (int): bytes read and hashed.\n"
    "    findings (list[ComponentScrubFinding]): what failed; empty when the segment is sound";
constexpr const char* kComponentScrubFindingClassDoc =
    "One problem found in a segment component.\n"
    "\n"
    "Attributes:\n"
    "    component_kind (str): the component.\n"
    "    finding_type (str): what kind of problem.\n"
    "    detail (str): a description";
// The attributes listed here match g_database_scrub_getset: seven stored totals plus four computed
// lists and the manifest.
constexpr const char* kDatabaseScrubReportClassDoc =
    "The integrity check of a database directory (scrub_path()).\n"
    "\n"
    "Attributes:\n"
    "    manifest (ManifestScrubSummary | None): the manifest that was selected, if any.\n"
    "    findings (list[DatabaseScrubFinding]): problems of the directory and its manifests.\n"
    "    segments (list[SegmentScrubResult]): one per listed segment.\n"
    "    wal_generations (list[WalScrubResult]): one per checked log file.\n"
    "    orphan_segments (list[OrphanSegmentScrubResult]): unlisted segment directories (on request).\n"
    "    total_components_checked (int), total_components_ok (int), total_components_failed (int).\n"
    "    total_bytes_digested (int), total_wal_records_checked (int), total_wal_bytes_checked (int).\n"
    "    duration_ms (int): elapsed milliseconds";
constexpr const char* kManifestScrubSummaryClassDoc =
    "The manifest a directory scrub selected.\n"
    "\n"
    "Attributes:\n"
    "    source (str): which manifest file was used.\n"
    "    segment_count (int), pending_flush_count (int): what it lists.\n"
    "    active_wal_generation_id (int), next_wal_generation_id (int): its log generations";
constexpr const char* kDatabaseScrubFindingClassDoc =
    "One problem found by a directory scrub.\n"
    "\n"
    "Attributes:\n"
    "    component_kind (str): what was checked.\n"
    "    finding_type (str): what kind of problem.\n"
    "    severity (str): how serious it is.\n"
    "    detail (str): a description";
constexpr const char* kWalScrubResultClassDoc =
    "The check of one log file.\n"
    "\n"
    "Attributes:\n"
    "    generation_id (int): the log generation.\n"
    "    role (str): why the manifest keeps it.\n"
    "    epoch_id (int | None), segment_id (int | None): the flush it belongs to, if any.\n"
    "    file_len (int), durable_len (int), trailing_bytes (int): sizes in bytes.\n"
    "    records_checked (int), bytes_checked (int): what was read.\n"
    "    findings (list[DatabaseScrubFinding]): problems found";
// The segment_id, path and semantic_checks_skipped entries match the orphan fields exposed by
// g_orphan_scrub_getset.
constexpr const char* kOrphanSegmentScrubResultClassDoc =
    "The check of a segment directory that the manifest does not list.\n"
    "\n"
    "Attributes:\n"
    "    segment_id (int | None): the id in its directory name, if it has one.\n"
    "    path (str): the directory.\n"
    "    components_ok (int), bytes_digested (int): what was verified.\n"
    "    semantic_checks_skipped (bool): True when only digests could be checked.\n"
    "    findings (list[ComponentScrubFinding]): problems found";

// Each ClassDef ties a Python class name and doc to one stored C++ type and its slot table.
ClassDef g_db_stats_class = make_class_def<DatabaseStats>("DbStats", kDbStatsClassDoc, g_db_stats_slots);
ClassDef g_segment_info_class = make_class_def<FlushedSegment>("SegmentInfo", kSegmentInfoClassDoc, g_segment_info_slots);
ClassDef g_compaction_stats_class =
    make_class_def<CompactionStats>("CompactionStats", kCompactionStatsClassDoc, g_compaction_stats_slots);
ClassDef g_compaction_progress_class =
    make_class_def<CompactionProgressReport>("CompactionProgress", kCompactionProgressClassDoc, g_compaction_progress_slots);
ClassDef g_prune_result_class = make_class_def<PruneResultValue>("PruneResult", kPruneResultClassDoc, g_prune_result_slots);
ClassDef g_named_prune_policy_class =
    make_class_def<NamedPrunePolicyValue>("NamedPrunePolicy", kNamedPrunePolicyClassDoc, g_named_prune_policy_slots);
ClassDef g_scrub_report_class = make_class_def<ScrubReportValue>("ScrubReport", kScrubReportClassDoc, g_scrub_report_slots);
// The getters above refer to these ClassDefs by address, so a ScrubReport's segments and a
// DatabaseScrubReport's segments both yield this same class.
ClassDef g_segment_scrub_result_class =
    make_class_def<SegmentScrubResultValue>("SegmentScrubResult", kSegmentScrubResultClassDoc, g_segment_scrub_slots);
// Used as the element class for the findings of both listed and orphan segments.
ClassDef g_component_scrub_finding_class =
    make_class_def<ComponentScrubFindingValue>("ComponentScrubFinding", kComponentScrubFindingClassDoc, g_component_finding_slots);
ClassDef g_database_scrub_report_class =
    make_class_def<DatabaseScrubReportValue>("DatabaseScrubReport", kDatabaseScrubReportClassDoc, g_database_scrub_slots);
// Used only by database_scrub_manifest, for a manifest that is present.
ClassDef g_manifest_scrub_summary_class =
    make_class_def<ManifestScrubSummaryValue>("ManifestScrubSummary", kManifestScrubSummaryClassDoc, g_manifest_summary_slots);
// Used as the element class for both the report-level findings and each log generation's findings.
ClassDef g_database_scrub_finding_class =
    make_class_def<DatabaseScrubFindingValue>("DatabaseScrubFinding", kDatabaseScrubFindingClassDoc, g_database_finding_slots);
// The element class of a DatabaseScrubReport's wal_generations list.
ClassDef g_wal_scrub_result_class = make_class_def<WalScrubResultValue>("WalScrubResult", kWalScrubResultClassDoc, g_wal_scrub_slots);
// The element class of a DatabaseScrubReport's orphan_segments list.
ClassDef g_orphan_segment_scrub_result_class =
    make_class_def<OrphanSegmentScrubResultValue>("OrphanSegmentScrubResult", kOrphanSegmentScrubResultClassDoc, g_orphan_scrub_slots);

}  // namespace velvaroot::py
