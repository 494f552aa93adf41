/*
 * Supplies the engine's planner-statistics hooks and the background jobs that keep each segment's
 * planner-statistics sidecar current. At flush and compaction, a collect hook gathers node and
 * edge counts into a PlannerStatsCollection wrapped in std::any. The matching assemble_encode hook
 * merges it with the per-index sections the sidecar jobs produced and encodes the sidecar. At
 * open, planner_stats_read_fn turns the sidecar into the segment reader's outcome, and the
 * aggregate hook merges those outcomes across a view's segments and adds staleness grades. After
 * an index build or drop, refresh and rekey jobs load the manifest under the manifest mutex,
 * publish outside it, and retry up to three times when publication finds the segment changed.
 */
#include "engine/ext/planner_stats_runtime.hpp"

#include <algorithm>
#include <any>
#include <utility>
#include <vector>

#include "engine/ext/index_builder.hpp"
#include "engine/ext/index_runtime.hpp"
#include "engine/manifest/manifest.hpp"
#include "engine/read/read_view.hpp"
#include "engine/ext/dense_vector_extensions.hpp"
#include "engine/ext/sparse_vector_extensions.hpp"
#include "index/flush_index_sidecars.hpp"
#include "index/index_identity.hpp"
#include "index/segment_index_sidecars.hpp"
#include "index/sidecar_collectors.hpp"
#include "index/sidecar_publish.hpp"
#include "segment/component_verify.hpp"
#include "segment/component_writer.hpp"
#include "segment/segment_reader.hpp"
#include "stats/planner_stats_index.hpp"
#include "stats/planner_stats_refresh.hpp"
#include "stats/planner_stats_sidecar.hpp"

namespace velvaroot {

namespace {

// The index sections the sidecar jobs produced. An entry whose statistics could not be computed travels
// empty and is left out: its index simply has no statistics in this segment.
template <class T>
std::vector<T> take_index_stats(std::vector<IndexPlannerStatsEntry>& entries) {
  // std::any_cast on a pointer yields null when the any is empty or holds another type, so those
  // entries are skipped; the kept stats are moved out, leaving `entries` moved-from.
  std::vector<T> out;
  for (IndexPlannerStatsEntry& e : entries) {
    if (T* stats = std::any_cast<T>(&e.stats)) out.push_back(std::move(*stats));
  }
  return out;
}

Result<std::optional<std::vector<std::uint8_t>>> assemble_and_encode(std::uint64_t segment_id,
                                                                     PlannerStatsBuildKind kind,
                                                                     std::span<const SecondaryIndexManifestEntry> decls,
                                                                     PlannerStatsCollection collection,
                                                                     SidecarOutputs& index_stats) {
  // Sorting before extraction makes each section's order follow the sort, not the order the
  // sidecar jobs delivered their results.
  sidecar_outputs_sort(index_stats);
  SegmentPlannerStatsV1 stats =
      planner_stats_assemble(segment_id, kind, decls, std::move(collection),
                             take_index_stats<EqualityIndexPlannerStats>(index_stats.equality_index_stats),
                             take_index_stats<RangeIndexPlannerStats>(index_stats.range_index_stats),
                             take_index_stats<CompoundIndexPlannerStats>(index_stats.compound_index_stats));
  return planner_stats_sidecar_encode(std::move(stats));
}

}  // namespace

// Each callback returns its statistics inside std::any, or an empty any for "no statistics", which
// take_index_stats later drops. They run while the sidecar is being written, hence
// sidecar_present_at_build is true.
IndexSidecarStatsFns index_sidecar_stats_fns() {
  IndexSidecarStatsFns fns;
  fns.equality = [](const SecondaryIndexManifestEntry& d, const EqualityGroups& groups) -> Result<std::any> {
    std::vector<EqualityGroupPostings> postings;
    postings.reserve(groups.size());
    // Only each group's hash and posting count survive; a group of 3 node ids becomes {hash, 3}.
    for (const auto& [hash, ids] : groups) postings.push_back({hash, ids.size()});
    return std::any(equality_index_stats_from_sidecar(d, postings, /*sidecar_present_at_build=*/true));
  };
  fns.range = [](const SecondaryIndexManifestEntry& d, std::span<const RangeEntryKey> entries) -> Result<std::any> {
    std::vector<PlannerStatsKey> keys;
    keys.reserve(entries.size());
    // Each range key is copied out as bytes, one per sidecar entry, so duplicates in the sidecar
    // stay duplicates here.
    for (const RangeEntryKey& e : entries) keys.push_back(e.key.bytes());
    return std::any(range_index_stats_from_sidecar(d, std::move(keys), /*sidecar_present_at_build=*/true));
  };
  fns.compound = [](const SecondaryIndexManifestEntry& d,
                    std::span<const CompoundSidecarEntry> entries) -> Result<std::any> {
    // Statistics are advisory: a failure here yields no statistics for the index, never a failed flush.
    auto builder = CompoundStatsBuilder::check(d);
    // A declaration the compound builder rejects gets an empty any, so this index has no
    // statistics section in the segment.
    if (!builder) return std::any{};
    // Pointers are sorted instead of the entries, so no entry is copied; the builder is fed keys
    // in ascending order.
    std::vector<const CompoundSidecarEntry*> sorted;
    sorted.reserve(entries.size());
    for (const CompoundSidecarEntry& e : entries) sorted.push_back(&e);
    // The is_sorted check skips the sort when the entries already arrive in order.
    if (!std::is_sorted(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return *a < *b; })) {
      std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return *a < *b; });
    }
    for (const CompoundSidecarEntry* e : sorted) {
      // One rejected key abandons the whole index's statistics, not just that key.
      if (!builder->add_key(e->key)) return std::any{};
    }
    // Available, because this runs while the sidecar holding these entries is being written.
    return std::any(std::move(*builder).build(DeclaredIndexRuntimeCoverageState::Available));
  };
  return fns;
}

namespace {

// Maps the reader's outcome to the form the aggregation takes: Loaded with statistics stays
// Loaded, Loaded without statistics and NotRead or Absent become absent, and Unavailable becomes a
// failure carrying its reason.
PlannerStatsReadOutcome outcome_of(const SegmentReader& segment) {
  const PlannerStatsOutcome& o = segment.planner_stats();
  switch (o.state) {
    case PlannerStatsOutcome::State::Loaded:
      if (o.stats) {
        return {
            PlannerStatsReadOutcome::State::Loaded, std::static_pointer_cast<const SegmentPlannerStatsV1>(o.stats), {}};
      }
      return PlannerStatsReadOutcome::absent();
    case PlannerStatsOutcome::State::Unavailable:
      return PlannerStatsReadOutcome::failed(o.reason);
    case PlannerStatsOutcome::State::NotRead:
    case PlannerStatsOutcome::State::Absent:
      break;
  }
  // Also covers any state value outside the listed cases.
  return PlannerStatsReadOutcome::absent();
}

}  // namespace

// Null unless the segment loaded statistics. The cast relies on the stored pointer being
// SegmentPlannerStatsV1, as planner_stats_read_fn stores it.
std::shared_ptr<const SegmentPlannerStatsV1> segment_planner_stats(const SegmentReader& segment) {
  const PlannerStatsOutcome& o = segment.planner_stats();
  if (o.state != PlannerStatsOutcome::State::Loaded || !o.stats) return nullptr;
  return std::static_pointer_cast<const SegmentPlannerStatsV1>(o.stats);
}

// The pointer points into the view's published snapshot and is valid only while that snapshot
// lives; it is null when the view has no snapshot or no aggregate.
const EnginePlannerStats* view_planner_stats(const ReadView& view) {
  const auto& snapshot = view.sources().planner_stats;
  if (!snapshot || !snapshot->aggregate) return nullptr;
  return &snapshot->aggregate->stats;
}

// The same function serves engine opens and the refresh job's reader, so both decode a sidecar the
// same way. Failed becomes Unavailable with its failure text; Absent and unknown states become
// Absent.
PlannerStatsReadFn planner_stats_read_fn() {
  return [](PayloadBytes payload, std::uint64_t segment_id, std::uint64_t node_count, std::uint64_t edge_count) {
    PlannerStatsReadOutcome read = planner_stats_sidecar_read(payload, segment_id, node_count, edge_count);
    switch (read.state) {
      case PlannerStatsReadOutcome::State::Loaded:
        return PlannerStatsOutcome{PlannerStatsOutcome::State::Loaded, std::move(read.stats), {}};
      case PlannerStatsReadOutcome::State::Failed:
        return PlannerStatsOutcome{PlannerStatsOutcome::State::Unavailable, nullptr, std::move(read.failure)};
      case PlannerStatsReadOutcome::State::Absent:
        break;
    }
    return PlannerStatsOutcome{PlannerStatsOutcome::State::Absent, nullptr, {}};
  };
}

void install_planner_stats_extensions(EngineExtensions& extensions) {
  // Reuses a fingerprint already installed, such as by install_index_extensions, which
  // default_engine_extensions runs first, so statistics and index sidecars key on the same
  // fingerprint.
  const DeclarationFingerprintFn fingerprint = extensions.flush_sidecar_hooks.declaration_fingerprint != nullptr
                                                   ? extensions.flush_sidecar_hooks.declaration_fingerprint
                                                   : &secondary_index_declaration_fingerprint;
  // The flush sidecar hooks get the stats functions, so each index sidecar written at flush also
  // yields its statistics section.
  install_index_sidecar_hooks(extensions.flush_sidecar_hooks, fingerprint, index_sidecar_stats_fns());

  // Counts are gathered from the flush snapshot's nodes and edges; the std::any comes back to
  // assemble_encode below.
  extensions.flush_planner_stats_hooks.collect = [](const FlushSnapshot& snapshot,
                                                    std::span<const SecondaryIndexManifestEntry> declarations) {
    return std::any(planner_stats_build_flush(snapshot.nodes, snapshot.edges, declarations));
  };
  extensions.flush_planner_stats_hooks.assemble_encode =
      [](std::any&& collected, std::uint64_t segment_id, std::span<const SecondaryIndexManifestEntry> declarations,
         SidecarOutputs&& index_stats) -> Result<std::optional<std::vector<std::uint8_t>>> {
    auto* collection = std::any_cast<PlannerStatsCollection>(&collected);
    // A missing or foreign collection means no sidecar for this segment, not a failed flush.
    if (collection == nullptr) return std::optional<std::vector<std::uint8_t>>{};
    return assemble_and_encode(segment_id, PlannerStatsBuildKind::Flush, declarations, std::move(*collection),
                               index_stats);
  };

  extensions.planner_stats_read = planner_stats_read_fn();

  // Serves a segment's node count and id sample, or nothing when the segment has no loaded
  // statistics.
  extensions.planner_stats.sample = [](const SegmentReader& segment) -> std::optional<PlannerStatsSample> {
    const std::shared_ptr<const SegmentPlannerStatsV1> stats = segment_planner_stats(segment);
    if (!stats) return std::nullopt;
    // The segment reader keeps the statistics alive as long as it lives.
    return PlannerStatsSample{stats->node_count, std::span<const NodeId>(stats->node_id_sample)};
  };
  // Builds one input per segment in the given order, then merges them with the declarations and
  // per-segment index coverage.
  extensions.planner_stats.aggregate =
      [](std::uint64_t generation, std::span<const std::shared_ptr<const SegmentReader>> segments,
         std::span<const SecondaryIndexManifestEntry> declarations,
         const IndexCoverageMap& coverage) -> std::shared_ptr<const PlannerStatsAggregate> {
    std::vector<PlannerStatsSegmentInput> inputs;
    inputs.reserve(segments.size());
    for (const auto& segment : segments) inputs.push_back({segment->segment_id(), outcome_of(*segment)});
    PlannerStatsIndexCoverage runtime;
    for (const auto& [key, state] : coverage) {
      // The coverage key is recast into the statistics layer's enums, which relies on both layers
      // numbering target tags and kinds the same way.
      runtime.emplace(
          std::make_tuple(key.segment_id, key.index_id, static_cast<PlannerStatsDeclaredIndexTarget>(key.target_tag),
                          static_cast<PlannerStatsDeclaredIndexKind>(key.kind)),
          state);
    }
    auto aggregate = std::make_shared<PlannerStatsAggregate>();
    aggregate->stats = planner_stats_aggregate(generation, inputs, declarations, runtime);
    // The staleness grades the planners read with the merged record, judged as the view rebuild does.
    std::vector<SegmentStalenessInput> staleness;
    staleness.reserve(segments.size());
    // Index i pairs segments[i] with inputs[i], which the loop above built in the same order.
    for (std::size_t i = 0; i < segments.size(); ++i) {
      SegmentStalenessInput input;
      input.segment_id = segments[i]->segment_id();
      // Borrowed pointer into the reader's deleted set; it must outlive the classify call, which
      // the `segments` span guarantees.
      input.deleted_node_ids = &segments[i]->deleted_node_ids();
      // Segments whose statistics did not load are classified with has_stats false and no sample.
      if (const auto& stats = inputs[i].outcome.stats) {
        input.has_stats = true;
        input.node_count = stats->node_count;
        input.node_id_sample = stats->node_id_sample;
      }
      staleness.push_back(input);
    }
    const SegmentStalenessReport report = classify_segment_staleness(staleness);
    // Grades are stored as bytes keyed by segment id, with the worst one kept separately.
    for (const auto& [id, grade] : report.by_segment) {
      aggregate->stats.segment_staleness[id] = static_cast<std::uint8_t>(grade);
    }
    aggregate->stats.worst_staleness = static_cast<std::uint8_t>(report.worst);
    return aggregate;
  };
}

CompactionPlannerStatsHooks compaction_planner_stats_hooks() {
  CompactionPlannerStatsHooks hooks;
  // Compaction streams the output's nodes and edges into the collection instead of materialising
  // them.
  hooks.collect = [](CompactionSegments segments, const CompactionNodeStream& nodes, const CompactionEdgeStream& edges,
                     std::span<const SecondaryIndexManifestEntry> declarations) -> std::any {
    // The nodes go from the output's stream into the collection one at a time, as the edges do.
    const auto feed_nodes = [&](FunctionRef<Status(const PlannerStatsCompactionNode&)> add) -> Status {
      return nodes.for_each([&](const CompactionNodeEntry& e) -> Status {
        const NodeWinner& w = e.winner;
        // The writers index only the list they were given; anything else is not this output's row, and
        // the collection ends without statistics.
        if (w.source_position >= segments.size()) {
          return fail(EngineError::invalid_operation("compaction node names a source outside the inputs"));
        }
        return add(PlannerStatsCompactionNode{.id = w.node_id,
                                              .labels = w.labels,
                                              .updated_at = w.updated_at,
                                              .source_records = segments[w.source_position]->node_records_payload(),
                                              .record_offset = w.record_offset,
                                              .record_size = w.record_length});
      });
    };
    // The edges go straight from the output's stream into the counts: a list of every edge's ends would be
    // the largest thing this job holds.
    const auto feed = [&](FunctionRef<void(const PlannerStatsEdgeEnds&)> add) -> Status {
      return edges.for_each([&](const CompactionEdgeEntry& e) -> Status {
        add(PlannerStatsEdgeEnds{.from = e.row.from, .to = e.row.to, .label_id = e.row.label_id});
        return {};
      });
    };
    // A failed collection yields an empty any, which assemble_encode below turns into "no
    // sidecar".
    auto collection = planner_stats_collect_job(feed_nodes, feed, declarations);
    if (!collection) return std::any{};
    return std::any(std::move(*collection));
  };
  // Identical to the flush hook except that the build kind is Compaction.
  hooks.assemble_encode = [](std::any&& collected, std::uint64_t segment_id,
                             std::span<const SecondaryIndexManifestEntry> declarations,
                             SidecarOutputs&& index_stats) -> Result<std::optional<std::vector<std::uint8_t>>> {
    auto* collection = std::any_cast<PlannerStatsCollection>(&collected);
    if (collection == nullptr) return std::optional<std::vector<std::uint8_t>>{};
    return assemble_and_encode(segment_id, PlannerStatsBuildKind::Compaction, declarations, std::move(*collection),
                               index_stats);
  };
  return hooks;
}

// Order matters: the index hooks go in first so that install_planner_stats_extensions picks up
// their declaration fingerprint.
std::shared_ptr<const EngineExtensions> default_engine_extensions() {
  auto extensions = std::make_shared<EngineExtensions>();
  install_index_extensions(*extensions);
  install_planner_stats_extensions(*extensions);
  install_sparse_vector_extensions(*extensions);
  install_dense_vector_extensions(*extensions);
  return extensions;
}

// Statistics are optional, so every failure returns nullopt instead of an error: a failed
// collection, a failed or empty encoding, or a failed write.
std::optional<SegmentComponentRecord> write_compaction_planner_stats(
    FileSystem& fs, const std::string& segment_dir, std::uint64_t segment_id,
    std::span<const PlannerStatsCompactionNode> nodes, std::span<const PlannerStatsEdgeEnds> edges,
    std::span<const SecondaryIndexManifestEntry> declarations, const SegmentSourceDigests& digests,
    DeclarationFingerprintFn declaration_fingerprint, SidecarOutputs index_stats) {
  // A null fingerprint falls back to the default secondary-index fingerprint.
  if (declaration_fingerprint == nullptr) declaration_fingerprint = &secondary_index_declaration_fingerprint;
  auto collection = planner_stats_collect_job(nodes, edges, declarations);
  if (!collection) return std::nullopt;
  auto sidecar = assemble_and_encode(segment_id, PlannerStatsBuildKind::Compaction, declarations,
                                     std::move(*collection), index_stats);
  // Covers both an encoding error and an encoding that produced no bytes.
  if (!sidecar || !sidecar->has_value()) return std::nullopt;
  // The sidecar is keyed by the segment's source digests and declarations for its dependencies,
  // and by the semantic fingerprint as its build identity.
  auto record = planner_stats_sidecar_write(
      fs, segment_dir, segment_id, planner_stats_index_dependencies(digests, declarations, declaration_fingerprint),
      planner_stats_semantic_fingerprint(declarations, declaration_fingerprint), **sidecar);
  if (!record) {
    // Unlisted, the partial file would be harmless; removing it keeps the directory to what it lists.
    ignore_result(fs.remove_file(
        join_path(segment_dir, std::string(component_fixed_file_name(ComponentKind(ComponentVariant::PlannerStats))))),
                  "best-effort cleanup: an unlisted partial sidecar is harmless");
    return std::nullopt;
  }
  return std::move(*record);
}

namespace {

// The new statistics of the refreshed index in this segment, from the segment's content, with the state
// its sidecar was found in.
PlannerStatsIndexEntry refreshed_index_stats(const std::shared_ptr<const SegmentReader>& segment,
                                             const SecondaryIndexManifestEntry& declaration) {
  // Compound (field) indexes are checked by verifying their sidecar; other indexes by opening it.
  // Contents are collected only when that check returned true.
  const SegmentIndexSidecars sidecars(segment, &secondary_index_declaration_fingerprint);
  const bool compound = declaration.target.is_field_index();
  auto usable =
      compound ? sidecars.compound_sidecar_verify(declaration) : sidecars.open_declared_index_sidecar(declaration);
  std::optional<CollectedSidecar> contents;
  if (usable && *usable) {
    if (auto collected = collect_declared_sidecar(*segment, declaration)) contents = std::move(*collected);
  }
  const bool present = contents.has_value();
  if (compound) {
    auto builder = CompoundStatsBuilder::check(declaration);
    // A declaration the compound builder rejects gets no statistics (monostate).
    if (!builder) return std::monostate{};
    // For example, a check that succeeded with false means Missing, while a failed check, or one
    // that passed but whose contents could not be collected, means Corrupt.
    const auto state = present                ? DeclaredIndexRuntimeCoverageState::Available
                       : (usable && !*usable) ? DeclaredIndexRuntimeCoverageState::Missing
                                              : DeclaredIndexRuntimeCoverageState::Corrupt;
    if (present) {
      auto* entries = std::get_if<std::vector<CompoundSidecarEntry>>(&*contents);
      if (entries == nullptr) return std::monostate{};
      // The contents are copied and sorted because the builder takes keys in ascending order; one
      // rejected key drops the index's statistics.
      std::vector<CompoundSidecarEntry> sorted = *entries;
      std::sort(sorted.begin(), sorted.end());
      for (const CompoundSidecarEntry& e : sorted) {
        if (!builder->add_key(e.key)) return std::monostate{};
      }
    }
    return std::move(*builder).build(state);
  }
  // When the sidecar is absent or holds another shape, the equality stats are built from no
  // groups, with `present` recording whether the sidecar was collected.
  if (declaration.kind == SecondaryIndexKind::Equality) {
    std::vector<EqualityGroupPostings> groups;
    if (present) {
      if (const auto* g = std::get_if<EqualityGroups>(&*contents)) {
        for (const auto& [hash, ids] : *g) groups.push_back({hash, ids.size()});
      }
    }
    return equality_index_stats_from_sidecar(declaration, groups, present);
  }
  // Range indexes follow the same pattern: one key per entry when present, otherwise an empty key
  // list.
  std::vector<PlannerStatsKey> keys;
  if (present) {
    if (const auto* r = std::get_if<std::vector<RangeEntryKey>>(&*contents)) {
      for (const RangeEntryKey& e : *r) keys.push_back(e.key.bytes());
    }
  }
  return range_index_stats_from_sidecar(declaration, std::move(keys), present);
}

// The payload of the segment's current "planner_stats.dat" as its component manifest lists it, checked
// against its identity header only: the statistics themselves are checked by the refresh.
Result<std::optional<ComponentPayload>> current_planner_stats_payload(FileSystem& fs, const std::string& segment_dir,
                                                                      std::uint64_t segment_id) {
  // Only a failed manifest read is an error. The first PlannerStats record is used; a missing
  // record or an unreadable payload returns an empty optional.
  auto manifest = segment_manifest_read(fs, segment_dir);
  if (!manifest) return fail(std::move(manifest.error()));
  for (const SegmentComponentRecord& record : manifest->records) {
    if (record.kind != ComponentKind(ComponentVariant::PlannerStats)) continue;
    auto payload = open_component_payload(fs, segment_dir, segment_id, record);
    if (!payload) return std::optional<ComponentPayload>{};  // unreadable: derived anew
    return std::optional(std::move(*payload));
  }
  return std::optional<ComponentPayload>{};
}

}  // namespace

// Returns 0 when a new sidecar was published, 1 when the merge produced nothing to publish, and 2
// when the declaration is not Ready or not among the Ready declarations. Publication errors are
// passed up.
Result<std::uint8_t> refresh_segment_planner_stats(FileSystem& fs, const std::string& segment_dir,
                                                   const std::shared_ptr<const SegmentReader>& segment,
                                                   const SecondaryIndexManifestEntry& declaration,
                                                   std::span<const SecondaryIndexManifestEntry> declarations) {
  // Only Ready declarations carry statistics; the set is ordered by index_id (stable for equal
  // ids), which is the same order rekey uses when fingerprinting it.
  if (declaration.state != SecondaryIndexState::Ready) return std::uint8_t{2};
  std::vector<SecondaryIndexManifestEntry> ready;
  for (const SecondaryIndexManifestEntry& d : declarations) {
    if (d.state == SecondaryIndexState::Ready) ready.push_back(d);
  }
  std::stable_sort(ready.begin(), ready.end(), [](const auto& a, const auto& b) { return a.index_id < b.index_id; });
  // Listing requires the same id, kind and target, so a declaration reused under another kind or
  // target returns 2.
  const bool listed = std::any_of(ready.begin(), ready.end(), [&](const SecondaryIndexManifestEntry& d) {
    return d.index_id == declaration.index_id && d.kind == declaration.kind && d.target == declaration.target;
  });
  if (!listed) return std::uint8_t{2};

  PlannerStatsIndexEntry index_stats = refreshed_index_stats(segment, declaration);
  auto current = current_planner_stats_payload(fs, segment_dir, segment->segment_id());
  if (!current) return fail(std::move(current.error()));
  // With no current file, the merge starts from an empty byte span.
  const std::span<const std::uint8_t> existing = *current ? (*current)->bytes() : std::span<const std::uint8_t>();
  // The merge combines the segment's existing sidecar bytes with the fresh section for this one
  // index under the Ready set.
  auto sidecar = segment_planner_stats_view(*segment, existing, ready, declaration, std::move(index_stats));
  if (!sidecar) return fail(std::move(sidecar.error()));
  if (!*sidecar) return std::uint8_t{1};

  // The default fingerprint is fixed here, whereas rekey takes its fingerprint as a parameter.
  const DeclarationFingerprintFn fingerprint = &secondary_index_declaration_fingerprint;
  const std::vector<std::uint8_t>& bytes = **sidecar;
  // Publication calls this with the segment's current source digests, so the dependencies match
  // what it publishes against.
  auto dependencies = [&](const SegmentSourceDigests& digests) {
    return planner_stats_index_dependencies(digests, ready, fingerprint);
  };
  auto write_payload = [&](ComponentFileWriter& writer) { return writer.write(bytes); };
  const ComponentKind kind = ComponentVariant::PlannerStats;
  // Readers take the statistics in whole when they open the segment, so the superseded file has no reader
  // left once the new list is published.
  const SidecarPublication publication{.kind = kind,
                                       .relative_base_path = std::string(component_fixed_file_name(kind)),
                                       .build_fingerprint = planner_stats_semantic_fingerprint(ready, fingerprint),
                                       .dependencies = dependencies,
                                       .write_payload = write_payload,
                                       .remove_superseded = true};
  // Callers retry when the error text says the segment changed before optional component
  // publication.
  if (Status published = publish_segment_sidecar(fs, segment_dir, publication); !published) {
    return fail(std::move(published.error()));
  }
  return std::uint8_t{0};
}

// Republishes the existing sidecar bytes unchanged under the build fingerprint of the current
// Ready declarations. Returns 0 when published and 1 when there is no record, the fingerprint
// already matches, or the payload cannot be opened or fails its digest check.
Result<std::uint8_t> rekey_segment_planner_stats(FileSystem& fs, const std::string& segment_dir,
                                                 std::uint64_t segment_id,
                                                 std::span<const SecondaryIndexManifestEntry> declarations,
                                                 DeclarationFingerprintFn fingerprint) {
  std::vector<SecondaryIndexManifestEntry> ready;
  for (const SecondaryIndexManifestEntry& d : declarations) {
    if (d.state == SecondaryIndexState::Ready) ready.push_back(d);
  }
  std::stable_sort(ready.begin(), ready.end(), [](const auto& a, const auto& b) { return a.index_id < b.index_id; });
  const std::uint64_t wanted = planner_stats_semantic_fingerprint(ready, fingerprint);

  auto manifest = segment_manifest_read(fs, segment_dir);
  if (!manifest) return fail(std::move(manifest.error()));
  const auto record = std::find_if(manifest->records.begin(), manifest->records.end(), [](const auto& r) {
    return r.kind == ComponentKind(ComponentVariant::PlannerStats);
  });
  // A matching fingerprint means nothing to do: 1 without touching the file.
  if (record == manifest->records.end() || record->build_fingerprint == wanted) return std::uint8_t{1};
  auto payload = open_component_payload(fs, segment_dir, segment_id, *record);
  if (!payload) return std::uint8_t{1};
  // Bytes that no longer match their digest stay as they are, for the open to refuse.
  if (!verify_component_payload(*record, payload->bytes())) return std::uint8_t{1};

  // The span borrows from `payload`, which stays alive until publication returns.
  const std::span<const std::uint8_t> bytes = payload->bytes();
  auto dependencies = [&](const SegmentSourceDigests& digests) {
    return planner_stats_index_dependencies(digests, ready, fingerprint);
  };
  auto write_payload = [&](ComponentFileWriter& writer) { return writer.write(bytes); };
  const ComponentKind kind = ComponentVariant::PlannerStats;
  const SidecarPublication publication{.kind = kind,
                                       .relative_base_path = std::string(component_fixed_file_name(kind)),
                                       .build_fingerprint = wanted,
                                       .dependencies = dependencies,
                                       .write_payload = write_payload,
                                       .remove_superseded = true};
  if (Status published = publish_segment_sidecar(fs, segment_dir, publication); !published) {
    return fail(std::move(published.error()));
  }
  return std::uint8_t{0};
}

// Takes the segment ids once under the manifest mutex, then rekeys each segment with up to 3
// attempts, checking `stop` before each attempt. It ends entirely if the manifest fails to load or
// is absent.
void rekey_planner_stats_after_drop(const IndexBuildContext& context, const std::atomic<bool>& stop) {
  constexpr int kAttempts = 3;
  std::vector<std::uint64_t> segment_ids;
  {
    std::lock_guard lock(*context.manifest_mutex);
    auto loaded = load_manifest(*context.fs, context.dir);
    if (!loaded || !*loaded) return;
    for (const SegmentInfo& info : (*loaded)->manifest.segments) segment_ids.push_back(info.id);
  }
  // Once `stop` is set, each remaining segment runs zero attempts, so the loop ends without
  // further work.
  for (const std::uint64_t id : segment_ids) {
    for (int attempt = 0; attempt < kAttempts && !stop.load(); ++attempt) {
      std::vector<SecondaryIndexManifestEntry> declarations;
      {
        // The declarations as they stand now: a build that finished meanwhile keys the statistics itself.
        std::lock_guard lock(*context.manifest_mutex);
        auto loaded = load_manifest(*context.fs, context.dir);
        if (!loaded || !*loaded) return;
        const auto& segments = (*loaded)->manifest.segments;
        // A segment no longer listed, for example compacted away, is skipped.
        if (std::none_of(segments.begin(), segments.end(), [&](const SegmentInfo& s) { return s.id == id; })) break;
        declarations = (*loaded)->manifest.secondary_indexes;
      }
      auto rekeyed = rekey_segment_planner_stats(*context.fs, segment_dir_path(context.dir, id), id, declarations,
                                                 &secondary_index_declaration_fingerprint);
      // Only the "changed before publication" error is retried; success, other errors and the 1
      // result move on to the next segment.
      if (!rekeyed &&
          rekeyed.error().display().find("changed before optional component publication") != std::string::npos) {
        continue;
      }
      break;
    }
  }
}

// For each segment, it copies the manifest under the mutex, then opens a reader and publishes
// without holding it, retrying up to 3 times when the segment changed in between.
void refresh_planner_stats_after_index_build(const IndexBuildContext& context, std::uint64_t index_id,
                                             std::span<const std::uint64_t> segment_ids,
                                             const std::atomic<bool>& stop) {
  constexpr int kAttempts = 3;
  for (const std::uint64_t id : segment_ids) {
    for (int attempt = 0; attempt < kAttempts && !stop.load(); ++attempt) {
      std::optional<ManifestState> manifest;
      {
        std::lock_guard lock(*context.manifest_mutex);
        auto loaded = load_manifest(*context.fs, context.dir);
        if (!loaded || !*loaded) return;
        manifest = std::move((*loaded)->manifest);
      }
      const auto declaration = std::find_if(manifest->secondary_indexes.begin(), manifest->secondary_indexes.end(),
                                            [&](const auto& d) { return d.index_id == index_id; });
      const auto info = std::find_if(manifest->segments.begin(), manifest->segments.end(),
                                     [&](const SegmentInfo& s) { return s.id == id; });
      // A dropped index or a segment no longer listed moves on to the next segment.
      if (declaration == manifest->secondary_indexes.end() || info == manifest->segments.end()) break;
      // The reader is opened with the manifest's declarations, dense config and the shared read
      // function, matching how the engine would open it.
      SegmentOpenOptions options;
      options.dense_config = dense_config_fields(manifest->dense_vector);
      options.declarations = manifest->secondary_indexes;
      options.declaration_fingerprint = &secondary_index_declaration_fingerprint;
      options.planner_stats_read = planner_stats_read_fn();
      const std::string segment_dir = segment_dir_path(context.dir, id);
      auto reader = SegmentReader::open(*context.fs, segment_dir, *info, options);
      // A segment that fails to open or whose payloads fail verification is skipped, not retried.
      if (!reader || !(*reader)->verify_payloads()) break;
      auto refreshed =
          refresh_segment_planner_stats(*context.fs, segment_dir, *reader, *declaration, manifest->secondary_indexes);
      // The segment changed between planning and publication: plan again from a fresh manifest.
      if (!refreshed &&
          refreshed.error().display().find("changed before optional component publication") != std::string::npos) {
        continue;
      }
      break;
    }
  }
}

}  // namespace velvaroot
