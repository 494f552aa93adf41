// The sidecar build of a flush: every component of a new segment that is not a core record component.
//
// The node and edge index components are encoded from the snapshot while the core record components are
// written (core_record_writer.hpp), since their payloads need nothing else; once the segment data digests
// are known, the build runs its independent jobs side by side on the CPU pool as one fork-join task,
// ((node side, edge side), sparse postings) beside the dense HNSW build, then writes the dense HNSW files
// and adds the encoded index components to "segment.core" on the calling thread. The jobs write external
// files only, each its own; the container has one writer and is touched only after every job has returned.
//
// Jobs of this layer: the edge-side job writes "degree_delta.dat". What the layers above add
// (secondary-index sidecars, sparse postings, the HNSW graph) plugs in through FlushSidecarHooks: each hook
// that is set runs inside the job the build gives it, and an unset hook contributes nothing.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/engine_error.hpp"
#include "common/file_io.hpp"
#include "common/function_ref.hpp"
#include "common/index_declaration.hpp"
#include "common/records.hpp"
#include "memtable/memtable_versions.hpp"
#include "segment/component_digest.hpp"
#include "segment/edge_index_components.hpp"
#include "segment/node_degree_delta.hpp"
#include "segment/node_index_components.hpp"
#include "segment/segment_manifest.hpp"

namespace velvaroot {

class CpuThreadPool;
class ComponentFileWriter;
class Memtable;
class PackedCoreContainer;

// ---- Flush inputs shared by every writer ---------------------------------------------------------

// The frozen memtable's newest records, taken once per flush and shared read-only by all writers: one
// record per id whose newest version is not a deletion, `seq` included, ascending by id. The records stay
// where the memtable keeps them; the snapshot holds pointers, so the memtable must outlive it unwritten.
struct FlushSnapshot {
  std::vector<const NodeRecord*> nodes;
  std::vector<const EdgeRecord*> edges;

  // The newest records of `memtable`, sorted by id (with a pool, both lists side by side, each split on it).
  static FlushSnapshot of(const Memtable& memtable, CpuThreadPool* pool = nullptr);
  // Sorts both lists by id. Ids must be unique (a memtable holds one newest version per id).
  void sort_by_id(CpuThreadPool* pool = nullptr);
  // Binary search; nullptr when the id is not in the snapshot.
  const NodeRecord* find_node(NodeId id) const noexcept;
  const EdgeRecord* find_edge(EdgeId id) const noexcept;
};

// One node's dense vector, borrowed from the snapshot, for the HNSW build.
struct DensePoint {
  NodeId node_id = 0;
  std::span<const float> values;
};

// Wall time of each phase of one flush, for measurement only: a writer given a pointer adds each phase's
// time to its field, and a writer given none reads no clock. The flush never reads the values back.
struct FlushPhaseTimes {
  std::chrono::nanoseconds snapshot{};  // leftovers cleared, newest records sorted, degree entries
  // The core and vector components with their digests, and beside them the encoding of the node and edge
  // core index components.
  std::chrono::nanoseconds core_records{};
  // The encoded index components added to the container, and beside them the encoding of the edge
  // metadata ones (added last).
  std::chrono::nanoseconds index_components{};
  std::chrono::nanoseconds sidecar_jobs{};  // the fork-join jobs, the HNSW files they produce
  std::chrono::nanoseconds core_finish{};   // "segment.core" header, sync, rename, directory sync
  std::chrono::nanoseconds publish{};       // planner statistics, syncs, manifest, rename, read-back
  // The index components' encoding on its own, which runs beside the phases above and so is part of
  // `core_records` and `index_components`; not a phase of its own, and not to be added to the others.
  std::chrono::nanoseconds index_encoding{};
};

// Charges the time since the previous lap (or construction) to one field of `times`; inert when null.
class FlushPhaseClock {
 public:
  explicit FlushPhaseClock(FlushPhaseTimes* times) noexcept : times_(times) {
    if (times_ != nullptr) last_ = std::chrono::steady_clock::now();
  }
  void lap(std::chrono::nanoseconds FlushPhaseTimes::*phase) noexcept {
    if (times_ == nullptr) return;
    const auto now = std::chrono::steady_clock::now();
    times_->*phase += std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_);
    last_ = now;
  }
  // Starts the next lap without charging the time since the last one (a callee charged it).
  void restart() noexcept {
    if (times_ != nullptr) last_ = std::chrono::steady_clock::now();
  }

 private:
  FlushPhaseTimes* times_;
  std::chrono::steady_clock::time_point last_{};
};

// ---- Declarations and statistics ------------------------------------------------------------------

// The declaration list split by side and kind, each list in declaration order.
struct DeclarationPartition {
  std::vector<const SecondaryIndexManifestEntry*> node_equality;
  std::vector<const SecondaryIndexManifestEntry*> node_range;
  std::vector<const SecondaryIndexManifestEntry*> edge_equality;
  std::vector<const SecondaryIndexManifestEntry*> edge_range;
};
DeclarationPartition partition_declarations(std::span<const SecondaryIndexManifestEntry> declarations);

// The planner statistics of one index that a job wrote. The record itself belongs to the statistics
// layer and travels here unopened; this layer only orders entries by index id (and, for compound
// indexes, equality before range).
struct IndexPlannerStatsEntry {
  std::uint64_t index_id = 0;
  SecondaryIndexKind kind = SecondaryIndexKind::Equality;
  std::any stats;
};

struct SidecarOutputs {
  std::vector<IndexPlannerStatsEntry> equality_index_stats;
  std::vector<IndexPlannerStatsEntry> range_index_stats;
  std::vector<IndexPlannerStatsEntry> compound_index_stats;
};

// Stable: equality and range lists by index id, the compound list by (index id, kind).
void sidecar_outputs_sort(SidecarOutputs& outputs);
// Moves the three lists of `from` onto the ends of `into`'s (leaving `from` empty), then sorts `into`.
void sidecar_outputs_append(SidecarOutputs& into, SidecarOutputs& from);

// index id of each compound declaration -> its present (key bytes, record id) pairs in key order. An id
// without present entries in the memtable has no map entry.
using CompoundKeySnapshot = std::map<std::uint64_t, std::vector<FieldEntryKey>>;

// ---- Hooks of the layers above --------------------------------------------------------------------

// What every job may read. All of it is shared read-only between the jobs running at the same time.
struct FlushSidecarContext {
  FileSystem* fs = nullptr;
  std::string segment_dir;
  std::uint64_t segment_id = 0;
  // The memtable chosen by the flush; a job takes its read lock itself for each copy it makes.
  const Memtable* memtable = nullptr;
  const FlushSnapshot* snapshot = nullptr;
  const SegmentSourceDigests* sources = nullptr;
  const CompoundKeySnapshot* compound_keys = nullptr;
  std::span<const SecondaryIndexManifestEntry> declarations;
};

// The component files a secondary-index job wrote and the statistics of the indexes it wrote. Per-index
// problems that do not end the job are not reported: a flush marks no declaration failed, it simply does
// not list the sidecar.
struct SecondarySidecarResult {
  std::vector<SegmentComponentRecord> records;
  SidecarOutputs stats;
};

// A built HNSW graph, opaque to this layer: writes the metadata payload through `meta` and the neighbour
// lists through `graph`.
class DenseHnswGraphPayload {
 public:
  virtual ~DenseHnswGraphPayload() = default;
  virtual Status write(ComponentFileWriter& meta, ComponentFileWriter& graph) const = 0;
};

struct FlushSidecarHooks {
  // Node-side job, after the node index lists: the node single-property and compound sidecars of the two
  // node lists.
  std::function<Result<SecondarySidecarResult>(const FlushSidecarContext&,
                                               std::span<const SecondaryIndexManifestEntry* const> equality,
                                               std::span<const SecondaryIndexManifestEntry* const> range)>
      node_secondary;
  // Edge-side job, after the degree sidecar: the edge single-property and compound sidecars.
  std::function<Result<SecondarySidecarResult>(const FlushSidecarContext&,
                                               std::span<const SecondaryIndexManifestEntry* const> equality,
                                               std::span<const SecondaryIndexManifestEntry* const> range)>
      edge_secondary;
  // Sparse job: "sparse_posting_index.dat" and "sparse_postings.dat" when some node has a sparse vector.
  std::function<Result<std::vector<SegmentComponentRecord>>(const FlushSidecarContext&)> sparse_postings;
  // Dense HNSW job: the serialized graph of the points, or null when there is nothing to build. Called only
  // with a configuration and at least one point.
  std::function<Result<std::unique_ptr<DenseHnswGraphPayload>>(std::span<const DensePoint>,
                                                               const DenseVectorConfigFields&)>
      dense_hnsw;
  // Turns declarations into the fingerprints their dependencies carry; needed by the hooks above, and by
  // the planner statistics of the flush driver.
  DeclarationFingerprintFn declaration_fingerprint = nullptr;
};

// ---- The jobs of this layer -----------------------------------------------------------------------

// The node index lists of the snapshot's nodes: one key and one time entry per (label, node), one label
// group per label with its node ids, in the orders the index writers require. Keys are not checked here:
// the key index writer refuses over-long keys and two nodes under one (label, key).
NodeIndexLists flush_node_index_lists(std::span<const NodeRecord> nodes);
NodeIndexLists flush_node_index_lists(std::span<const NodeRecord* const> nodes);

// The edge index structures of the snapshot's edges: adjacency groups of both directions with their
// postings offsets, edge label groups, triple rows and the sorted weight and time entries.
EdgeIndexInput flush_edge_index_structures(std::span<const EdgeRecord> edges);

// The fields of one edge that its index structures hold; no property.
struct EdgeIndexFields {
  EdgeId id = 0;
  NodeId from = 0;
  NodeId to = 0;
  LabelId label_id = 0;
  float weight = 0.0f;
  std::int64_t updated_at = 0;
  std::int64_t valid_from = 0;
  std::int64_t valid_to = 0;
};
// The same from `count` edges held elsewhere (a compaction's metadata rows), read through `edge_at(i)`, so
// that no record copy of every edge is made just to build them. `count` is the number of edges the caller
// holds in memory.
EdgeIndexInput flush_edge_index_structures(std::size_t count, FunctionRef<EdgeIndexFields(std::size_t)> edge_at);

// Writes the edge index components of `edges` (ascending id) into the container, as
// write_edge_index_sidecars does from flush_edge_index_structures(edges), building each structure only for
// its own components: encode_flush_edge_index_components, then install_index_components.
Status write_flush_edge_index_components(PackedCoreContainer& container, const SegmentSourceDigests& sources,
                                         std::span<const EdgeRecord* const> edges, CpuThreadPool* pool = nullptr);

// The edge index components of `edges` (ascending id), encoded ahead of the container in the order
// write_edge_index_sidecars writes them. With a pool the structures are built and encoded side by side
// (encode_edge_index_components), and the sorts inside each run on it too.
Result<std::vector<EncodedIndexComponent>> encode_flush_edge_index_components(std::span<const EdgeRecord* const> edges,
                                                                              CpuThreadPool* pool = nullptr,
                                                                              EdgeIndexSet set = EdgeIndexSet::All);

// The index components of the snapshot, encoded ahead of the container in the container's order: the
// node index components (write_node_index_sidecars of flush_node_index_lists), then the edge index
// components of `edge_set`; with the edge metadata group alone, no node component (those come first in
// the container). Reads nothing but the snapshot, so it runs beside the record components' writer. With a
// pool the node lists and the edge jobs run side by side. The first error in component order is the result.
Result<std::vector<EncodedIndexComponent>> encode_flush_index_components(const FlushSnapshot& snapshot,
                                                                         CpuThreadPool* pool = nullptr,
                                                                         EdgeIndexSet edge_set = EdgeIndexSet::All);

// Writes "degree_delta.dat" from the sorted, non-zero degree entries (an empty list gives an empty
// sidecar) and returns its record. InvalidOperation for a zero delta or an unordered list; the file
// already created then stays behind for the caller to discard with the directory.
Result<SegmentComponentRecord> flush_write_degree_sidecar(FileSystem& fs, const std::string& segment_dir,
                                                          std::uint64_t segment_id,
                                                          std::span<const DegreeEntry> entries,
                                                          const SegmentSourceDigests& sources);

// Writes "dense_hnsw_meta.dat" and "dense_hnsw_graph.dat" (both depending on source group 6 and the
// configuration's fingerprint) through the graph's writer and returns their records, metadata first.
Result<std::vector<SegmentComponentRecord>> write_dense_hnsw_files(FileSystem& fs, const std::string& segment_dir,
                                                                   std::uint64_t segment_id,
                                                                   const DenseVectorConfigFields& config,
                                                                   const DenseHnswGraphPayload& graph,
                                                                   const SegmentSourceDigests& sources);

// ---- The build ------------------------------------------------------------------------------------

struct FlushSidecarInput {
  FileSystem* fs = nullptr;
  std::string segment_dir;
  std::uint64_t segment_id = 0;
  const Memtable* memtable = nullptr;
  const FlushSnapshot* snapshot = nullptr;
  // Absent: no degree sidecar. Present but empty: an empty one.
  std::optional<std::span<const DegreeEntry>> degree_entries;
  std::optional<DenseVectorConfigFields> dense_config;
  std::span<const DensePoint> dense_points;
  std::span<const SecondaryIndexManifestEntry> declarations;
  const SegmentSourceDigests* sources = nullptr;
  const FlushSidecarHooks* hooks = nullptr;  // null: no hooks
  CpuThreadPool* pool = nullptr;             // null: the process-wide pool
  FlushPhaseTimes* phase_times = nullptr;    // null: not measured
};

struct FlushSidecarResult {
  // The files the jobs wrote; their order means nothing (the manifest sorts records). The packed index
  // components are kept by the container.
  std::vector<SegmentComponentRecord> records;
  SidecarOutputs stats;
};

// Runs the jobs and writes the HNSW files. The first error in the order node side, edge side, sparse, HNSW
// is the result; the files already written stay for the caller to remove with the directory.
Result<FlushSidecarResult> flush_build_sidecars(const FlushSidecarInput& input);

}  // namespace velvaroot
