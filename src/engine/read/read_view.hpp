// The published read view: the immutable snapshot every read runs against, and the slot it is published in.
//
// A view has a cheap part, taken afresh at every publication (the active memtable's degree cache, the
// published sequence, the label catalogue, the schemas), and a structural part, PublishedReadSources (which
// memtables and segments exist, index coverage, planner statistics, prune policies), which is rebuilt only
// when that structure changes and is shared by every view until the next rebuild.
//
// Threads: views are built and published only by a thread that holds the engine's runtime mutex, so
// publications are serialized and the slot only moves forward. Readers never lock: they load the slot and
// keep what they loaded alive for as long as they hold it; a later publication never changes it.
// Memtables a view references are still written by the coordinator under their own locks; a view isolates
// its readers from later versions by its published sequence, not by copying.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/index_declaration.hpp"
#include "common/label_names.hpp"
#include "common/records.hpp"
#include "engine/manifest/catalogue_state.hpp"
#include "engine/manifest/manifest_records.hpp"
#include "engine/ext/vector_validation.hpp"
#include "memtable/memtable_export.hpp"

namespace velvaroot {

class DegreeCache;
class Memtable;
class SegmentReader;
// Engine-wide planner statistics and the runtime index registry belong to the statistics and index
// layers; a view carries them opaquely.
struct PlannerStatsAggregate;
class SecondaryIndexRegistry;
// Available, Missing, Corrupt, Unknown (0 to 3): the values are the segment reader's.
enum class DeclaredIndexRuntimeCoverageState : std::uint8_t;

// How much of the view a publication renews. Writers that collected several needs publish once, at the
// highest of them.
enum class PublicationLevel : std::uint8_t {
  // Nothing is published; only the pending segment-directory removals are retried.
  kNone = 0,
  // A new view around the current label catalogue.
  kReuseCatalog = 1,
  // A new view with a fresh label catalogue (tokens registered since the last one become visible).
  kNewCatalog = 2,
  // The sources are rebuilt first (index coverage, statistics, prune policies), then a fresh catalogue.
  kRebuildSources = 3,
};

constexpr PublicationLevel max_level(PublicationLevel a, PublicationLevel b) noexcept { return a < b ? b : a; }

// One frozen memtable waiting to become a segment. Views copy the list; the memtable and its degree cache
// are shared, not copied.
struct FlushEpoch {
  std::shared_ptr<Memtable> memtable;
  std::shared_ptr<const DegreeCache> degree_cache;
  // Equal to the log generation that holds the memtable's writes.
  std::uint64_t epoch_id = 0;
  std::uint64_t wal_generation_id = 0;
  // Handed to the flush worker and not yet answered.
  bool in_flight = false;
};

struct IndexCoverageKey {
  std::uint64_t segment_id = 0;
  std::uint64_t index_id = 0;
  // Position of the target's variant (node property, edge property, node field index, edge field index).
  std::uint8_t target_tag = 0;
  SecondaryIndexKind kind = SecondaryIndexKind::Equality;
  friend auto operator<=>(const IndexCoverageKey&, const IndexCoverageKey&) = default;
};

using IndexCoverageMap = std::map<IndexCoverageKey, DeclaredIndexRuntimeCoverageState>;

// How much of a segment's nodes newer segments have replaced or deleted, estimated from its planner
// statistics sample. Ordered from best to worst; the worst over all segments is the largest.
enum class SegmentStatsStaleness : std::uint8_t { Fresh = 0, Stale = 1, VeryStale = 2, Unknown = 3 };

// What the staleness estimate reads of one open segment.
struct SegmentStalenessInput {
  std::uint64_t segment_id = 0;
  // False when the segment has no planner statistics.
  bool has_stats = false;
  std::uint64_t node_count = 0;
  // The statistics' node id sample (at most 1024 ids).
  std::span<const NodeId> node_id_sample;
  // The node ids the segment's tombstones delete; null for none.
  const IdSet* deleted_node_ids = nullptr;
};

struct SegmentStalenessReport {
  std::map<std::uint64_t, SegmentStatsStaleness> by_segment;
  // Unknown when there is no segment.
  SegmentStatsStaleness worst = SegmentStatsStaleness::Unknown;
};

// Classifies every segment, newest first. A segment is judged by how many of its sampled node ids reappear
// in newer segments' samples or are deleted by their tombstones; a segment without statistics is Unknown
// and makes every older segment whose sample meets nothing Unknown too.
SegmentStalenessReport classify_segment_staleness(std::span<const SegmentStalenessInput> newest_first);

struct PlannerStatsSnapshot {
  // Null until the statistics layer aggregates segment statistics.
  std::shared_ptr<const PlannerStatsAggregate> aggregate;
  SegmentStalenessReport staleness;
};

// The structural part of a view, rebuilt by DatabaseEngine::rebuild_read_state and shared by all views
// until the next rebuild. Everything in it is immutable once published.
struct PublishedReadSources {
  // Null until the index layer provides the runtime registry.
  std::shared_ptr<const SecondaryIndexRegistry> index_registry;
  std::vector<SecondaryIndexManifestEntry> declarations;
  std::shared_ptr<const IndexCoverageMap> index_coverage;
  std::shared_ptr<const PlannerStatsSnapshot> planner_stats;
  std::map<std::string, ResolvedPrunePolicy> prune_policies;
  std::optional<DenseVectorConfig> dense_vector;
  std::shared_ptr<Memtable> active_memtable;
  // Newest first.
  std::vector<FlushEpoch> frozen;
  // Newest first.
  std::vector<std::shared_ptr<const SegmentReader>> segments;
};

// The schemas as the manifest held them at publication.
struct ReadViewSchemaSnapshot {
  std::vector<NodeSchemaManifestEntry> node_schemas;
  std::vector<EdgeSchemaManifestEntry> edge_schemas;
  std::uint64_t next_schema_id = 1;
};

struct ReadViewCore {
  std::shared_ptr<const PublishedReadSources> sources;
  std::shared_ptr<const DegreeCache> active_degree_cache;
  std::shared_ptr<const LabelCatalog> labels;
  // Memtable versions up to this engine sequence are visible to the view.
  SeqNo published_seq = 0;
};

// The published snapshot. Never changes after it is built.
struct ReadView {
  std::shared_ptr<const ReadViewCore> core;
  // The same catalogue as the core's.
  std::shared_ptr<const LabelCatalog> labels;
  std::shared_ptr<const ReadViewSchemaSnapshot> schemas;
  bool edge_uniqueness = false;

  const PublishedReadSources& sources() const noexcept { return *core->sources; }
  SeqNo published_seq() const noexcept { return core->published_seq; }
};

// The slot holding the current view. Loading and swapping are atomic: a reader gets the old view or the
// new one, never a mix, and a swap never waits for readers to finish with the old view.
//
// A spin flag guards only the copy of one shared pointer (one reference-count increment), and the view a
// store replaces is released after the flag is cleared, so no destructor ever runs inside it.
// std::atomic<std::shared_ptr> does the same internally, but the library this builds with releases its
// internal lock after a load with relaxed ordering, which leaves the load's pointer read unordered with the
// next store's write.
class PublishedViewSlot {
 public:
  PublishedViewSlot() = default;
  PublishedViewSlot(const PublishedViewSlot&) = delete;
  PublishedViewSlot& operator=(const PublishedViewSlot&) = delete;

  std::shared_ptr<const ReadView> load() const noexcept {
    lock();
    std::shared_ptr<const ReadView> view = view_;
    unlock();
    return view;
  }

  // Callers hold the runtime mutex, so stores are serialized.
  void store(std::shared_ptr<const ReadView> view) noexcept {
    // The replaced view is released here, outside the flag.
    exchange(std::move(view));
  }

  // Installs `view` and returns the view it replaces, for the caller to release where it chooses.
  std::shared_ptr<const ReadView> exchange(std::shared_ptr<const ReadView> view) noexcept {
    lock();
    view_.swap(view);
    unlock();
    return view;
  }

 private:
  void lock() const noexcept {
    while (busy_.test_and_set(std::memory_order_acquire)) {
      while (busy_.test(std::memory_order_relaxed)) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      }
    }
  }
  void unlock() const noexcept { busy_.clear(std::memory_order_release); }

  mutable std::atomic_flag busy_;
  std::shared_ptr<const ReadView> view_;
};

}  // namespace velvaroot
