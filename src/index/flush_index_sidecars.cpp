/*
 * Writes the secondary-index sidecars for one side (node or edge) of a segment during a flush.
 * flush_write_secondary_index_sidecars makes four passes in a fixed order: single-property
 * equality, compound equality, single-property range, compound range. Property targets take their
 * entries from the memtable's exported postings, which are fetched once per kind. Field-list
 * targets go through flush_write_compound_sidecars, which reads the flush's compound key snapshot.
 * Every written component's record goes into one list, and Ready declarations add planner
 * statistics to per-kind lists, which are sorted at the end. A sidecar that cannot be formed
 * becomes a SidecarWriteFailure and the pass goes on; any writer or statistics error returns at
 * once. install_index_sidecar_hooks wraps this job once per side into the flush hooks.
 */
#include "index/flush_index_sidecars.hpp"

#include <fmt/core.h>

#include "common/secondary_index_key.hpp"
#include "index/sidecar_paths.hpp"
#include "memtable/memtable.hpp"
#include "segment/component_writer.hpp"

namespace velvaroot {

namespace {

// True only for the property alternative of the requested side, so field-list targets and the
// other side's targets are skipped by the property passes.
bool is_property_target_of(const SecondaryIndexManifestEntry& d, IndexTargetSide side) noexcept {
  return side == IndexTargetSide::Node ? std::holds_alternative<SecondaryIndexTarget::NodeProperty>(d.target.target)
                                       : std::holds_alternative<SecondaryIndexTarget::EdgeProperty>(d.target.target);
}

// The field-list counterpart of the previous function; it selects which declarations are handed to
// flush_write_compound_sidecars.
bool is_field_target_of(const SecondaryIndexManifestEntry& d, IndexTargetSide side) noexcept {
  return side == IndexTargetSide::Node ? std::holds_alternative<SecondaryIndexTarget::NodeFieldIndex>(d.target.target)
                                       : std::holds_alternative<SecondaryIndexTarget::EdgeFieldIndex>(d.target.target);
}

// Opens the declaration's sidecar path in the segment directory with a spec for the declaration's
// component kind. The caller supplies the build fingerprint: property sidecars pass the kind
// fingerprint and compound sidecars a semantic one.
Result<ComponentFileWriter> create_sidecar(const FlushSidecarContext& context, const SecondaryIndexManifestEntry& d,
                                           std::uint64_t build_fingerprint) {
  return ComponentFileWriter::create_in_dir(
      *context.fs, context.segment_dir, declared_index_sidecar_path(d),
      ComponentFileSpec::for_kind(context.segment_id, declared_index_component_kind(d), build_fingerprint));
}

// Writes one single-property sidecar through `write_payload` and returns its record.
template <class WritePayload>
Result<SegmentComponentRecord> write_property_sidecar(const FlushSidecarContext& context,
                                                      const SecondaryIndexManifestEntry& d,
                                                      DeclarationFingerprintFn fingerprint,
                                                      WritePayload&& write_payload) {
  // When the kind has no fingerprint, 0 is stored as the build fingerprint.
  auto writer = create_sidecar(context, d, component_kind_fingerprint(declared_index_component_kind(d)).value_or(0));
  if (!writer) return fail(std::move(writer.error()));
  // On a payload error the writer is dropped without finish, so no component record is produced.
  if (auto ok = write_payload(*writer); !ok) return fail(std::move(ok.error()));
  // finish consumes the writer and records the declaration's fingerprint and the context's sources
  // as the component's dependency.
  return std::move(*writer).finish(index_declaration_dependency(d, fingerprint(d), *context.sources));
}

// A failed statistics computation becomes the caller's error. A successful one is appended with
// its opaque value untouched.
Status append_stats(std::vector<IndexPlannerStatsEntry>& into, const SecondaryIndexManifestEntry& d,
                    Result<std::any> stats) {
  if (!stats) return fail(std::move(stats.error()));
  into.push_back(IndexPlannerStatsEntry{d.index_id, d.kind, std::move(*stats)});
  return {};
}

}  // namespace

Result<std::vector<IndexPlannerStatsEntry>> flush_write_compound_sidecars(
    const FlushSidecarContext& context, std::span<const SecondaryIndexManifestEntry* const> declarations,
    DeclarationFingerprintFn declaration_fingerprint, const IndexSidecarStatsFns& stats,
    std::vector<SegmentComponentRecord>& records, std::vector<SidecarWriteFailure>& failures) {
  std::vector<IndexPlannerStatsEntry> out;
  // A declaration missing from the snapshot, or a null snapshot, still gets a sidecar, encoded
  // from no entries (the empty 128-byte layout).
  static const std::vector<CompoundSidecarEntry> kNoEntries;
  for (const SecondaryIndexManifestEntry* d : declarations) {
    if (!d->target.is_field_index()) continue;
    const std::vector<CompoundSidecarEntry>* entries = &kNoEntries;
    if (context.compound_keys != nullptr) {
      if (const auto it = context.compound_keys->find(d->index_id); it != context.compound_keys->end()) {
        entries = &it->second;
      }
    }
    auto expectation = compound_sidecar_expectation(*d, declaration_fingerprint);
    // Only a field-list declaration yields an expectation. Anything else is skipped without
    // recording a failure.
    if (!expectation) continue;
    // The file is formed in memory before it is created: a key that does not decode leaves no file behind.
    auto bytes = compound_sidecar_encode(*expectation, *entries);
    // An encode error (an undecodable key, a field count outside 1..8, a layout overflow) is
    // recorded against this declaration only; the loop moves on to the next.
    if (!bytes) {
      failures.push_back(SidecarWriteFailure{d->index_id, compound_unavailable_reason_from_error(bytes.error())});
      continue;
    }
    const ComponentKind kind = declared_index_component_kind(*d);
    // The build fingerprint is computed over this single declaration, viewed as a one-element
    // span.
    auto writer = create_sidecar(context, *d,
                                 compound_sidecar_semantic_fingerprint(kind, std::span(d, 1), declaration_fingerprint));
    // Unlike encode errors, create, write and finish errors end the whole job.
    if (!writer) return fail(std::move(writer.error()));
    if (auto ok = writer->write(*bytes); !ok) return fail(std::move(ok.error()));
    auto record =
        std::move(*writer).finish(index_declaration_dependency(*d, declaration_fingerprint(*d), *context.sources));
    if (!record) return fail(std::move(record.error()));
    records.push_back(std::move(*record));
    // Statistics see the same entries that were encoded, and only for Ready declarations with a
    // compound function set.
    if (d->state == SecondaryIndexState::Ready && stats.compound) {
      if (auto ok = append_stats(out, *d, stats.compound(*d, *entries)); !ok) return fail(std::move(ok.error()));
    }
  }
  return out;
}

Result<IndexSidecarJobResult> flush_write_secondary_index_sidecars(
    const FlushSidecarContext& context, IndexTargetSide side,
    std::span<const SecondaryIndexManifestEntry* const> equality,
    std::span<const SecondaryIndexManifestEntry* const> range, DeclarationFingerprintFn declaration_fingerprint,
    const IndexSidecarStatsFns& stats) {
  // Checked before any memtable export or file creation, so a missing function leaves nothing
  // behind.
  if (declaration_fingerprint == nullptr) {
    return fail(EngineError::invalid_operation("secondary index sidecars need the declaration fingerprint"));
  }
  IndexSidecarJobResult result;
  std::vector<SegmentComponentRecord>& records = result.written.records;
  SidecarOutputs& outputs = result.written.stats;

  // Equality: the memtable's postings are copied once, and only when some declaration needs them.
  std::optional<EqualityEntriesExport> postings;
  static const EqualityGroups kNoGroups;
  for (const SecondaryIndexManifestEntry* d : equality) {
    if (!is_property_target_of(*d, side)) continue;
    // The first property declaration of this side triggers the export; later ones reuse it.
    if (!postings) postings = context.memtable->present_equality_entries();
    const auto it = postings->find(d->index_id);
    // An index id absent from the export writes an empty equality sidecar rather than skipping it.
    const EqualityGroups& groups = it != postings->end() ? it->second : kNoGroups;
    // A group the 32-bit count cannot hold makes the sidecar unwritable: the segment goes without it
    // rather than carrying a wrapped count.
    bool fits = true;
    for (const auto& [hash, ids] : groups) {
      // Stops at the first group whose id count is refused, recording that group's error text as
      // the reason.
      if (auto count = equality_group_id_count(hash, ids.size()); !count) {
        result.failures.push_back(SidecarWriteFailure{d->index_id, count.error().display()});
        fits = false;
        break;
      }
    }
    if (!fits) continue;
    auto record = write_property_sidecar(context, *d, declaration_fingerprint, [&](ComponentFileWriter& w) {
      return write_equality_sidecar_payload(groups, w);
    });
    if (!record) return fail(std::move(record.error()));
    records.push_back(std::move(*record));
    if (d->state == SecondaryIndexState::Ready && stats.equality) {
      if (auto ok = append_stats(outputs.equality_index_stats, *d, stats.equality(*d, groups)); !ok) {
        return fail(std::move(ok.error()));
      }
    }
  }
  // The compound pass runs after all single-property equality sidecars, which fixes the order of
  // `records`.
  std::vector<const SecondaryIndexManifestEntry*> compound_equality;
  for (const SecondaryIndexManifestEntry* d : equality) {
    if (is_field_target_of(*d, side)) compound_equality.push_back(d);
  }
  auto compound_stats = flush_write_compound_sidecars(context, compound_equality, declaration_fingerprint, stats,
                                                      records, result.failures);
  if (!compound_stats) return fail(std::move(compound_stats.error()));
  // Compound statistics of both kinds are collected into the single compound_index_stats list.
  for (IndexPlannerStatsEntry& e : *compound_stats) outputs.compound_index_stats.push_back(std::move(e));

  std::optional<RangeEntriesExport> range_entries;
  static const std::vector<RangeEntryKey> kNoEntries;
  for (const SecondaryIndexManifestEntry* d : range) {
    if (!is_property_target_of(*d, side)) continue;
    // The range export is likewise taken only once, and only when a range property declaration of
    // this side exists.
    if (!range_entries) range_entries = context.memtable->present_range_entries();
    const auto it = range_entries->find(d->index_id);
    const std::vector<RangeEntryKey>& entries = it != range_entries->end() ? it->second : kNoEntries;
    auto record = write_property_sidecar(context, *d, declaration_fingerprint, [&](ComponentFileWriter& w) {
      return write_range_sidecar_payload(entries, w);
    });
    if (!record) return fail(std::move(record.error()));
    records.push_back(std::move(*record));
    if (d->state == SecondaryIndexState::Ready && stats.range) {
      if (auto ok = append_stats(outputs.range_index_stats, *d, stats.range(*d, entries)); !ok) {
        return fail(std::move(ok.error()));
      }
    }
  }
  std::vector<const SecondaryIndexManifestEntry*> compound_range;
  for (const SecondaryIndexManifestEntry* d : range) {
    if (is_field_target_of(*d, side)) compound_range.push_back(d);
  }
  // The variable is reused here; its earlier entries have already been moved out into outputs.
  compound_stats =
      flush_write_compound_sidecars(context, compound_range, declaration_fingerprint, stats, records, result.failures);
  if (!compound_stats) return fail(std::move(compound_stats.error()));
  for (IndexPlannerStatsEntry& e : *compound_stats) outputs.compound_index_stats.push_back(std::move(e));
  // Sorting makes the statistics order independent of the pass order above.
  sidecar_outputs_sort(outputs);
  return result;
}

void install_index_sidecar_hooks(FlushSidecarHooks& hooks, DeclarationFingerprintFn declaration_fingerprint,
                                 IndexSidecarStatsFns stats) {
  // The statistics functions are moved into one shared const object, so both side hooks use the
  // same instance.
  auto shared = std::make_shared<const IndexSidecarStatsFns>(std::move(stats));
  // Returns a hook with the side bound by value; it is called once for Node and once for Edge.
  const auto side_hook = [declaration_fingerprint, shared](IndexTargetSide side) {
    return [declaration_fingerprint, shared, side](
               const FlushSidecarContext& context, std::span<const SecondaryIndexManifestEntry* const> equality,
               std::span<const SecondaryIndexManifestEntry* const> range) -> Result<SecondarySidecarResult> {
      // The job's failures are dropped here; only the written records and statistics reach the
      // flush.
      auto job = flush_write_secondary_index_sidecars(context, side, equality, range, declaration_fingerprint, *shared);
      if (!job) return fail(std::move(job.error()));
      // A flush marks no declaration failed: a sidecar it could not form is simply not listed.
      return std::move(job->written);
    };
  };
  hooks.node_secondary = side_hook(IndexTargetSide::Node);
  hooks.edge_secondary = side_hook(IndexTargetSide::Edge);
  hooks.declaration_fingerprint = declaration_fingerprint;
}

}  // namespace velvaroot
