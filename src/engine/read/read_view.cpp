/*
 * Builds the state that readers see and publishes it. rebuild_read_state gathers the resolved
 * prune policies, index declarations, per-segment index coverage, planner statistics and the
 * memtables and segments into one PublishedReadSources, and stores it in the runtime only when
 * every step succeeds. build_published_read_sources wraps those sources, a label catalog and a
 * schema snapshot into an immutable ReadView. publish_read_view chooses how much to rebuild for a
 * given level, swaps the new view in, and either drops the old view here or hands it to
 * retired_views_. classify_segment_staleness estimates, from sampled node ids, how far newer
 * segments have replaced or deleted each segment's nodes.
 */
#include "engine/read/read_view.hpp"


#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "engine/engine_state.hpp"
#include "engine/ext/index_runtime.hpp"
#include "memtable/memtable.hpp"
#include "segment/degree_cache.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Clamps at the u64 maximum instead of wrapping.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept { return a > kU64Max - b ? kU64Max : a + b; }

// ceil(a * b / d) in 128 bits, clamped to the u64 range; d > 0.
std::uint64_t ceil_mul_div(std::uint64_t a, std::uint64_t b, std::uint64_t d) noexcept {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  const unsigned __int128 quotient = (product + d - 1) / d;
  return quotient > kU64Max ? kU64Max : static_cast<std::uint64_t>(quotient);
}

SegmentStatsStaleness classify_one(const SegmentStalenessInput& segment, const IdSet& newer_samples,
                                   const IdSet& newer_deleted, bool newer_unknown) {
  const std::uint64_t y = segment.node_count;
  const std::uint64_t n = segment.node_id_sample.size();
  if (y == 0) return SegmentStatsStaleness::Fresh;
  // Fewer samples than min(node_count, 8) gives no estimate. A 3-node segment needs all 3 sampled;
  // a large one needs 8.
  if (n < std::min<std::uint64_t>(y, 8)) return SegmentStatsStaleness::Unknown;

  std::uint64_t in_samples = 0;
  std::uint64_t in_deleted = 0;
  // An id found both among newer samples and among newer deletions is counted twice in m.
  for (const NodeId id : segment.node_id_sample) {
    if (newer_samples.contains(id)) ++in_samples;
    if (newer_deleted.contains(id)) ++in_deleted;
  }
  const std::uint64_t m = saturating_add(in_samples, in_deleted);
  // No overlap seen: Fresh, unless some newer segment lacked stats, whose replacements the samples
  // cannot show.
  if (m == 0) return newer_unknown ? SegmentStatsStaleness::Unknown : SegmentStatsStaleness::Fresh;

  // Estimated replaced or deleted nodes of the whole segment, from the sampled share.
  const std::uint64_t z = std::min(ceil_mul_div(m, y, n), y);
  // Also keeps y - z, the divisor below, above zero.
  if (z >= y) return SegmentStatsStaleness::VeryStale;
  const unsigned __int128 hundred_m = static_cast<unsigned __int128>(m) * 100;
  // p is the overlapping share of the sample as a whole percentage, rounded down.
  const std::uint64_t p = static_cast<std::uint64_t>((hundred_m > kU64Max ? kU64Max : hundred_m) / n);
  // Read amplification of the live part, in units of 1/10000.
  const std::uint64_t r = ceil_mul_div(10000, y, y - z);
  // Example: y=1000, n=100, m=5 gives z=50, p=5 and r=ceil(10000000/950)=10527. That is neither
  // VeryStale nor Fresh (p > 4, r > 10525), so the result is Stale.
  if (p > 24 || r > 13333) return SegmentStatsStaleness::VeryStale;
  if (r <= 10525 && z <= 1023 && p <= 4 && in_deleted == 0) return SegmentStatsStaleness::Fresh;
  return SegmentStatsStaleness::Stale;
}

}  // namespace

// Walks segments newest first, so each segment is compared only with newer ones. A segment without
// stats is Unknown and sets newer_unknown for every older segment. A repeated segment_id keeps the
// last result.
SegmentStalenessReport classify_segment_staleness(std::span<const SegmentStalenessInput> newest_first) {
  SegmentStalenessReport report;
  IdSet newer_samples;
  IdSet newer_deleted;
  bool newer_unknown = false;
  for (const SegmentStalenessInput& segment : newest_first) {
    SegmentStatsStaleness staleness = SegmentStatsStaleness::Unknown;
    if (segment.has_stats) {
      staleness = classify_one(segment, newer_samples, newer_deleted, newer_unknown);
      // Samples are added only after classifying, so a segment never counts against itself.
      newer_samples.insert(segment.node_id_sample.begin(), segment.node_id_sample.end());
    } else {
      newer_unknown = true;
    }
    // Deletions count even from a segment without stats.
    if (segment.deleted_node_ids != nullptr) {
      newer_deleted.insert(segment.deleted_node_ids->begin(), segment.deleted_node_ids->end());
    }
    report.by_segment.insert_or_assign(segment.segment_id, staleness);
  }
  // The worst result is the greatest staleness value over all segments. Empty input leaves
  // report.worst at its default.
  if (!newest_first.empty()) {
    report.worst = SegmentStatsStaleness::Fresh;
    for (const auto& [id, staleness] : report.by_segment) report.worst = std::max(report.worst, staleness);
  }
  return report;
}

std::vector<SecondaryIndexManifestEntry> secondary_index_declarations(const EngineRuntime& runtime) {
  // Returns a copy taken under the shared lock, so later changes to the declarations do not reach
  // the sources built from it.
  std::shared_lock lock(runtime.declarations->mutex);
  return runtime.declarations->declarations;
}

std::shared_ptr<const LabelCatalog> snapshot_label_catalog(const EngineRuntime& runtime) {
  std::shared_lock lock(runtime.labels->mutex);
  // A new catalog object is built from the registry's catalog under the lock, so later registry
  // changes do not alter this snapshot.
  return std::make_shared<const LabelCatalog>(runtime.labels->registry.catalog);
}

Status rebuild_read_state(EngineRuntime& runtime) {
  // The incremented generation is computed up front so the aggregate hook can see it. It is stored
  // in the runtime only at the end.
  const std::uint64_t generation = saturating_add(runtime.read_state_generation, 1);
  auto sources = std::make_shared<PublishedReadSources>();

  // Prune policies first: they are the one way a rebuild fails, and a failed rebuild must leave the
  // previous sources in place.
  {
    std::shared_lock lock(runtime.labels->mutex);
    auto policies = resolve_all_prune_policy_labels(runtime.manifest.prune_policies, runtime.labels->registry);
    if (!policies) return fail(std::move(policies.error()));
    for (auto& [name, policy] : *policies) sources->prune_policies.insert_or_assign(std::move(name), policy);
  }

  sources->declarations = secondary_index_declarations(runtime);
  attach_index_read_state(runtime, *sources);

  // Coverage of every Ready declaration in every open segment, as the segments recorded it.
  auto coverage = std::make_shared<IndexCoverageMap>();
  for (const SecondaryIndexManifestEntry& declaration : sources->declarations) {
    if (declaration.state != SecondaryIndexState::Ready) continue;
    const IndexTargetSide side = declaration.target.is_node() ? IndexTargetSide::Node : IndexTargetSide::Edge;
    // The tag is the index of the alternative the target variant currently holds, so coverage is
    // keyed per target kind.
    const auto tag = static_cast<std::uint8_t>(declaration.target.target.index());
    for (const auto& segment : runtime.segments) {
      const auto state = segment->index_runtime_state(declaration.index_id, side, declaration.kind);
      coverage->insert_or_assign(IndexCoverageKey{segment->segment_id(), declaration.index_id, tag, declaration.kind},
                                 state.value_or(DeclaredIndexRuntimeCoverageState::Unknown));
    }
  }

  std::vector<SegmentStalenessInput> staleness_inputs;
  staleness_inputs.reserve(runtime.segments.size());
  for (const auto& segment : runtime.segments) {
    SegmentStalenessInput input;
    input.segment_id = segment->segment_id();
    // The pointer refers to a set owned by the segment and is used only within this call.
    input.deleted_node_ids = &segment->deleted_node_ids();
    // Without a sample hook, or when the hook returns none, has_stats stays false and the segment
    // classifies as Unknown.
    if (runtime.planner_stats_hooks.sample) {
      if (std::optional<PlannerStatsSample> sample = runtime.planner_stats_hooks.sample(*segment)) {
        input.has_stats = true;
        input.node_count = sample->node_count;
        input.node_id_sample = sample->node_id_sample;
      }
    }
    staleness_inputs.push_back(input);
  }
  auto stats = std::make_shared<PlannerStatsSnapshot>();
  stats->staleness = classify_segment_staleness(staleness_inputs);
  if (runtime.planner_stats_hooks.aggregate) {
    stats->aggregate =
        runtime.planner_stats_hooks.aggregate(generation, runtime.segments, sources->declarations, *coverage);
  }

  sources->index_coverage = std::move(coverage);
  sources->planner_stats = std::move(stats);
  sources->dense_vector = runtime.manifest.dense_vector;
  sources->active_memtable = runtime.active_memtable;
  sources->frozen = runtime.frozen;
  sources->segments = runtime.segments;

  // The only point where the runtime changes; every earlier return leaves the previous generation
  // and sources in place.
  runtime.read_state_generation = generation;
  runtime.published_sources = std::move(sources);
  return {};
}

std::shared_ptr<const ReadView> build_published_read_sources(const EngineRuntime& runtime,
                                                             std::shared_ptr<const LabelCatalog> catalog) {
  if (!runtime.published_sources) internal_fault("published read sources must be initialized before publish");
  auto core = std::make_shared<ReadViewCore>();
  core->sources = runtime.published_sources;
  core->active_degree_cache = runtime.active_degree_cache;
  core->labels = catalog;
  core->published_seq = runtime.published_seq;

  // The catalogue changes only with schema operations, which rebuild the shared snapshot; every other
  // publication (one per commit) reuses it instead of copying every schema entry.
  std::shared_ptr<const ReadViewSchemaSnapshot> schemas = runtime.schema_snapshot;
  // With no shared snapshot, the schemas are copied from the manifest for this view alone and not
  // stored back into the runtime.
  if (!schemas) {
    auto copied = std::make_shared<ReadViewSchemaSnapshot>();
    copied->node_schemas = runtime.manifest.node_schemas;
    copied->edge_schemas = runtime.manifest.edge_schemas;
    copied->next_schema_id = runtime.manifest.next_schema_id;
    schemas = std::move(copied);
  }

  auto view = std::make_shared<ReadView>();
  view->core = std::move(core);
  view->labels = std::move(catalog);
  view->schemas = std::move(schemas);
  view->edge_uniqueness = runtime.edge_uniqueness;
  return view;
}

std::shared_ptr<const ReadView> build_first_read_view(const EngineRuntime& runtime) {
  return build_published_read_sources(runtime, snapshot_label_catalog(runtime));
}

// kNone publishes nothing, but pending segment directories are still removed. A failed rebuild
// returns before both publishing and that removal.
Status DatabaseEngine::publish_read_view(EngineRuntime& runtime, PublicationLevel level) {
  if (level != PublicationLevel::kNone) {
    std::shared_ptr<const LabelCatalog> catalog;
    if (level == PublicationLevel::kReuseCatalog) {
      std::shared_ptr<const ReadView> current = published_view_.load();
      // Reuses the current view's catalog, or takes a fresh snapshot when nothing has been
      // published yet.
      catalog = current ? current->labels : snapshot_label_catalog(runtime);
    } else {
      if (level == PublicationLevel::kRebuildSources) {
        if (Status rebuilt = rebuild_read_state(runtime); !rebuilt) return rebuilt;
      }
      catalog = snapshot_label_catalog(runtime);
    }
    std::shared_ptr<const ReadView> fresh = build_published_read_sources(runtime, std::move(catalog));
    // The core pointer is taken before fresh is moved into the exchange.
    const ReadViewCore* fresh_core = fresh->core.get();
    std::shared_ptr<const ReadView> replaced = published_view_.exchange(std::move(fresh));
    // Sources are compared by pointer, so any rebuild, even one with equal contents, sends the old
    // view to retired_views_.
    if (replaced && replaced->core && replaced->core->sources == fresh_core->sources) {
      // Same sources (a commit's publication): dropping the old view frees a few small objects at most,
      // cheaper here than waking the releasing thread once per write.
      replaced.reset();
    } else {
      retired_views_.release(std::move(replaced));
    }
  }
  remove_pending_segment_dirs(runtime);
  return {};
}

}  // namespace velvaroot
