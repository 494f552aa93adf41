// The flush's core record writer: see core_record_writer.hpp for the component table and the order.
#include "segment/core_record_writer.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <utility>

#include "common/cpu_pool.hpp"
#include "memtable/memtable.hpp"
#include "segment/component_writer.hpp"
#include "segment/edge_record_components.hpp"
#include "segment/node_record_components.hpp"
#include "segment/node_vector_components.hpp"
#include "segment/tombstone_component.hpp"

namespace velvaroot {

namespace {

constexpr std::size_t kMaxInitialReserve = 1 << 16;
// Blob bytes are gathered per node and handed to the container in pieces of about this size.
constexpr std::size_t kBlobChunkBytes = 64 * 1024;

// The container's component writer seen as a payload sink.
class PackedSink final : public PayloadSink {
 public:
  explicit PackedSink(PackedComponentWriter& writer) noexcept : writer_(writer) {}
  Status write(std::span<const std::uint8_t> bytes) override { return writer_.write(bytes); }

 private:
  PackedComponentWriter& writer_;
};

std::uint64_t build_fingerprint(ComponentKind kind) {
  const std::optional<std::uint64_t> fp = component_kind_fingerprint(kind);
  if (!fp) internal_fault("packed record component without a fixed build fingerprint");
  return *fp;
}

// One packed component: begin at the next 8-aligned offset, stream the payload, close with `dependencies`.
template <class WritePayload>
Result<SegmentComponentRecord> write_packed(PackedCoreContainer& container, ComponentKind kind,
                                            std::vector<ComponentDependency> dependencies,
                                            WritePayload&& write_payload) {
  auto writer = container.begin_component(kind, build_fingerprint(kind));
  if (!writer) return fail(std::move(writer.error()));
  PackedSink sink(*writer);
  if (auto written = write_payload(sink); !written) return fail(std::move(written.error()));
  return container.finish_component(std::move(*writer), std::move(dependencies));
}

// Looks records up by id in a snapshot list (ascending id) for a caller that asks in ascending order, as
// the metadata and vector writers do while they walk the record references: the position after the last
// hit is tried first, a binary search only when it misses (a new pass, an id not there).
template <class Record>
class SequentialLookup {
 public:
  explicit SequentialLookup(const std::vector<const Record*>& records) noexcept : records_(records) {}

  const Record* operator()(std::uint64_t id) noexcept {
    if (next_ < records_.size() && records_[next_]->id == id) return records_[next_++];
    const auto it = std::lower_bound(records_.begin(), records_.end(), id,
                                     [](const Record* r, std::uint64_t wanted) { return r->id < wanted; });
    if (it == records_.end() || (*it)->id != id) return nullptr;
    next_ = static_cast<std::size_t>(it - records_.begin()) + 1;
    return *it;
  }

 private:
  const std::vector<const Record*>& records_;
  std::size_t next_ = 0;
};

// A core component encoded away from the container, added with no dependency.
Result<SegmentComponentRecord> add_encoded(PackedCoreContainer& container, ComponentKind kind,
                                           const EncodedPayload& payload) {
  return container.add_encoded_component(kind, build_fingerprint(kind), payload, {});
}

std::vector<TombstoneEntry> tombstone_entries(const DeletionEntries& deletions) {
  std::vector<TombstoneEntry> out;
  out.reserve(std::min(deletions.size(), kMaxInitialReserve));
  for (const auto& [id, marker] : deletions) {
    out.push_back({.id = id, .deleted_at = marker.deleted_at, .seq = marker.seq});
  }
  return out;
}

// Streams one blob: every node with a vector of this kind, in row order, its values back to back.
template <class AppendNode>
Status write_blob(PayloadSink& sink, std::span<const NodeRecord* const> nodes, AppendNode&& append_node) {
  std::vector<std::uint8_t> chunk;
  chunk.reserve(kBlobChunkBytes);
  for (const NodeRecord* node : nodes) {
    append_node(*node, chunk);
    if (chunk.size() >= kBlobChunkBytes) {
      if (auto s = sink.write(chunk); !s) return s;
      chunk.clear();
    }
  }
  if (!chunk.empty()) return sink.write(chunk);
  return {};
}

}  // namespace

void append_component_records(std::vector<SegmentComponentRecord>& into, std::vector<SegmentComponentRecord>&& from) {
  for (SegmentComponentRecord& r : from) into.push_back(std::move(r));
  from.clear();
}

Result<SegmentSourceDigests> flush_segment_data_id(std::uint64_t segment_id, std::uint64_t node_count,
                                                   std::uint64_t edge_count,
                                                   std::span<const SegmentComponentRecord> core_records,
                                                   std::span<const SegmentComponentRecord> vector_records) {
  std::vector<SegmentComponentRecord> all(core_records.begin(), core_records.end());
  all.insert(all.end(), vector_records.begin(), vector_records.end());
  return segment_data_digest(segment_id, node_count, edge_count, all);
}

Result<FlushVectorOutput> flush_write_vector_components(PackedCoreContainer& container,
                                                        std::span<const RecordRef> node_refs,
                                                        const FlushSnapshot& snapshot,
                                                        const Sha256Digest& source_group_0) {
  FlushVectorOutput out;
  std::vector<const NodeRecord*> nodes;
  std::vector<NodeVectorMetadataRow> rows;
  nodes.reserve(std::min(node_refs.size(), kMaxInitialReserve));
  rows.reserve(std::min(node_refs.size(), kMaxInitialReserve));
  NodeVectorLayout layout;
  SequentialLookup<NodeRecord> find_node(snapshot.nodes);
  for (const RecordRef& ref : node_refs) {
    const NodeRecord* node = find_node(ref.id);
    if (node == nullptr) {
      return fail(EngineError::corrupt_record(fmt::format("node {} not found for vector source", ref.id)));
    }
    const std::uint64_t dense = node->dense_vector ? node->dense_vector->size() : 0;
    const std::uint64_t sparse = node->sparse_vector ? node->sparse_vector->size() : 0;
    auto row = layout.next(node->id, dense, sparse);
    if (!row) return fail(std::move(row.error()));
    rows.push_back(*row);
    nodes.push_back(node);
  }
  if (!layout.any_dense() && !layout.any_sparse()) return out;

  auto meta = write_packed(container, ComponentVariant::NodeVectorMetadata,
                           {ComponentDependency::source_group(0, source_group_0)},
                           [&](PayloadSink& sink) { return write_node_vector_metadata_payload(rows, sink); });
  if (!meta) return fail(std::move(meta.error()));
  const Sha256Digest meta_id = meta->component_id;
  out.records.push_back(std::move(*meta));
  const auto blob_dependencies = [&] {
    return std::vector<ComponentDependency>{
        ComponentDependency::source_group(0, source_group_0),
        ComponentDependency::component(ComponentVariant::NodeVectorMetadata, meta_id)};
  };

  if (layout.any_dense()) {
    auto blob = write_packed(container, ComponentVariant::NodeDenseVectorBlob, blob_dependencies(),
                             [&](PayloadSink& sink) {
                               return write_blob(sink, nodes, [](const NodeRecord& n, std::vector<std::uint8_t>& b) {
                                 if (n.dense_vector) append_dense_vector_bytes(*n.dense_vector, b);
                               });
                             });
    if (!blob) return fail(std::move(blob.error()));
    out.records.push_back(std::move(*blob));
    for (const NodeRecord* node : nodes) {
      if (node->dense_vector && !node->dense_vector->empty()) {
        out.dense_points.push_back(DensePoint{.node_id = node->id, .values = *node->dense_vector});
      }
    }
  }
  if (layout.any_sparse()) {
    auto blob = write_packed(container, ComponentVariant::NodeSparseVectorBlob, blob_dependencies(),
                             [&](PayloadSink& sink) {
                               return write_blob(sink, nodes, [](const NodeRecord& n, std::vector<std::uint8_t>& b) {
                                 if (n.sparse_vector) append_sparse_vector_bytes(*n.sparse_vector, b);
                               });
                             });
    if (!blob) return fail(std::move(blob.error()));
    out.records.push_back(std::move(*blob));
  }
  return out;
}

namespace {

struct CoreRecordsOutput {
  std::vector<RecordRef> node_refs;
  FlushVectorOutput vectors;
  SegmentSourceDigests digests;
};

// The five core components, the vector components and the segment data digests, in table order.
Result<CoreRecordsOutput> write_core_and_vector_components(const FlushCoreInput& input, PackedCoreContainer& container,
                                                           CpuThreadPool& pool) {
  const FlushSnapshot& snapshot = *input.snapshot;
  // Core records are collected in table order; only their component ids matter for the digests.
  std::vector<SegmentComponentRecord> core;
  CoreRecordsOutput out;
  std::vector<RecordRef>& node_refs = out.node_refs;
  std::vector<RecordRef> edge_refs;

  {
    // The payload writers order the list they are given; the snapshot's own stays in id order.
    std::vector<const NodeRecord*> nodes(snapshot.nodes.begin(), snapshot.nodes.end());
    auto r = write_packed(container, ComponentVariant::NodeRecords, {}, [&](PayloadSink& sink) {
      return write_node_records_payload(nodes, sink, node_refs, input.pool);
    });
    if (!r) return fail(std::move(r.error()));
    core.push_back(std::move(*r));
  }
  {
    // The node metadata needs only the node references: it is encoded on the pool while this thread writes
    // the edge records, and added after them. The edge records' error comes first, as in table order.
    std::optional<Result<SegmentComponentRecord>> edge_records;
    EncodedPayload node_metadata;
    Status node_metadata_status;
    pool.fork_join(
        [&] {
          std::vector<const EdgeRecord*> edges(snapshot.edges.begin(), snapshot.edges.end());
          edge_records = write_packed(container, ComponentVariant::EdgeRecords, {}, [&](PayloadSink& sink) {
            return write_edge_records_payload(edges, sink, edge_refs, input.pool);
          });
        },
        [&] {
          SequentialLookup<NodeRecord> find_node(snapshot.nodes);
          node_metadata_status = write_node_metadata_payload(
              std::span<const RecordRef>(node_refs), [&](NodeId id) { return find_node(id); }, node_metadata);
          node_metadata.seal();
        });
    if (!*edge_records) return fail(std::move(edge_records->error()));
    core.push_back(std::move(**edge_records));
    if (!node_metadata_status) return fail(std::move(node_metadata_status.error()));
    auto r = add_encoded(container, ComponentVariant::NodeMetadata, node_metadata);
    if (!r) return fail(std::move(r.error()));
    core.push_back(std::move(*r));
  }
  {
    SequentialLookup<EdgeRecord> find_edge(snapshot.edges);
    auto r = write_packed(container, ComponentVariant::EdgeMetadata, {}, [&](PayloadSink& sink) {
      return write_edge_metadata_payload(
          std::span<const RecordRef>(edge_refs), [&](EdgeId id) { return find_edge(id); }, sink);
    });
    if (!r) return fail(std::move(r.error()));
    core.push_back(std::move(*r));
  }
  {
    std::vector<TombstoneEntry> node_deletions = tombstone_entries(input.memtable->node_deletions());
    std::vector<TombstoneEntry> edge_deletions = tombstone_entries(input.memtable->edge_deletions());
    auto r = write_packed(container, ComponentVariant::Tombstones, {}, [&](PayloadSink& sink) {
      return write_tombstones_payload(node_deletions, edge_deletions, sink);
    });
    if (!r) return fail(std::move(r.error()));
    core.push_back(std::move(*r));
  }

  const std::uint64_t node_count = snapshot.nodes.size();
  const std::uint64_t edge_count = snapshot.edges.size();
  auto core_digests = flush_segment_data_id(input.segment_id, node_count, edge_count, core, {});
  if (!core_digests) return fail(std::move(core_digests.error()));

  auto vectors = flush_write_vector_components(container, node_refs, snapshot, core_digests->group(0));
  if (!vectors) return fail(std::move(vectors.error()));
  auto digests = flush_segment_data_id(input.segment_id, node_count, edge_count, core, vectors->records);
  if (!digests) return fail(std::move(digests.error()));
  out.vectors = std::move(*vectors);
  out.digests = *digests;
  return out;
}

}  // namespace

Result<FlushCoreOutput> flush_write_core_components(const FlushCoreInput& input) {
  FlushPhaseClock clock(input.phase_times);
  auto container = PackedCoreContainer::create(*input.fs, input.segment_dir, input.segment_id);
  if (!container) return fail(std::move(container.error()));

  // The index payloads need only the snapshot: those of the node and edge core groups are encoded on the
  // pool while this thread writes the record components, and wait in memory for their place in the
  // container. Both branches run to completion; a record error is reported first, as when the index
  // components followed the records.
  CpuThreadPool& pool = input.pool != nullptr ? *input.pool : cpu_thread_pool();
  std::optional<Result<CoreRecordsOutput>> records;
  std::optional<Result<std::vector<EncodedIndexComponent>>> leading;
  pool.fork_join([&] { records = write_core_and_vector_components(input, *container, pool); },
                 [&] {
                   FlushPhaseClock encoding(input.phase_times);
                   leading = encode_flush_index_components(*input.snapshot, &pool, EdgeIndexSet::Core);
                   encoding.lap(&FlushPhaseTimes::index_encoding);
                 });
  if (!*records) return fail(std::move(records->error()));
  clock.lap(&FlushPhaseTimes::core_records);
  CoreRecordsOutput& written = **records;
  const SegmentSourceDigests& digests = written.digests;

  // The waiting payloads go into the container now, each given back once written, while the pool encodes
  // the edge metadata group, which comes last in the container: the flush never holds every index payload
  // at once, nor any of them during the sidecar jobs. An index error is kept and reported after the jobs'
  // own, the order the build reports in; the jobs run either way.
  Status index_status;
  if (!*leading) {
    index_status = fail(std::move(leading->error()));
  } else {
    Status installed;
    std::optional<Result<std::vector<EncodedIndexComponent>>> trailing;
    pool.fork_join([&] { installed = install_index_components(*container, digests, **leading); },
                   [&] {
                     FlushPhaseClock encoding(input.phase_times);
                     trailing = encode_flush_index_components(*input.snapshot, &pool, EdgeIndexSet::Metadata);
                     encoding.lap(&FlushPhaseTimes::index_encoding);
                   });
    leading->value().clear();
    if (!installed) {
      index_status = std::move(installed);
    } else if (!*trailing) {
      index_status = fail(std::move(trailing->error()));
    } else {
      index_status = install_index_components(*container, digests, **trailing);
    }
  }
  clock.lap(&FlushPhaseTimes::index_components);

  FlushSidecarInput sidecar_input{.fs = input.fs,
                                  .segment_dir = input.segment_dir,
                                  .segment_id = input.segment_id,
                                  .memtable = input.memtable,
                                  .snapshot = input.snapshot,
                                  .degree_entries = input.degree_entries,
                                  .dense_config = input.dense_config,
                                  .dense_points = written.vectors.dense_points,
                                  .declarations = input.declarations,
                                  .sources = &digests,
                                  .hooks = input.hooks,
                                  .pool = input.pool,
                                  .phase_times = input.phase_times};
  auto sidecars = flush_build_sidecars(sidecar_input);
  if (!sidecars) return fail(std::move(sidecars.error()));
  if (!index_status) return fail(std::move(index_status.error()));
  clock.restart();  // the sidecar build charged its own phases

  FlushCoreOutput out;
  out.records = std::move(sidecars->records);
  auto packed = std::move(*container).finish();
  if (!packed) return fail(std::move(packed.error()));
  clock.lap(&FlushPhaseTimes::core_finish);
  append_component_records(out.records, std::move(*packed));
  out.digests = digests;
  out.stats = std::move(sidecars->stats);
  return out;
}

}  // namespace velvaroot
