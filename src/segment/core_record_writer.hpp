// Writing a flushed memtable's core record components into "segment.core", then driving the rest of the
// segment's components up to the point where the flush driver writes the segment manifest.
//
// Components of the container, in the order written (each starting at a multiple of 8 of the container's
// payload; the zero padding between them belongs to the container alone):
//
//   | order | kind                   | build name                  | dependencies                         |
//   |-------|------------------------|-----------------------------|--------------------------------------|
//   | 1     | NodeRecords            | "flush.nodes"               | none                                 |
//   | 2     | EdgeRecords            | "flush.edges"               | none                                 |
//   | 3     | NodeMetadata           | "flush.node_meta"           | none                                 |
//   | 4     | EdgeMetadata           | "flush.edge_meta"           | none                                 |
//   | 5     | Tombstones             | "flush.tombstones"          | none                                 |
//   | 6     | NodeVectorMetadata     | "flush.node_vector_meta"    | source group 0                       |
//   | 7     | NodeDenseVectorBlob    | "flush.node_dense_vectors"  | source group 0, NodeVectorMetadata   |
//   | 8     | NodeSparseVectorBlob   | "flush.node_sparse_vectors" | source group 0, NodeVectorMetadata   |
//   | 9..   | node and edge index components (flush_sidecars.hpp)                                         |
//
// The vector components exist only when some node has a vector, each blob only when some node has a vector
// of its kind. The segment data digests are computed twice: over the five core components (group 0 of
// that first digest is what the vector components depend on), then over the core and vector components
// (the segment's final digests, which every later component depends on).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/engine_error.hpp"
#include "common/file_io.hpp"
#include "common/index_declaration.hpp"
#include "segment/component_digest.hpp"
#include "segment/flush_sidecars.hpp"
#include "segment/record_components.hpp"
#include "segment/segment_manifest.hpp"

namespace velvaroot {

class CpuThreadPool;
class Memtable;
class PackedCoreContainer;

struct FlushCoreInput {
  FileSystem* fs = nullptr;
  std::string segment_dir;  // the temporary directory of the new segment
  std::uint64_t segment_id = 0;
  const FlushSnapshot* snapshot = nullptr;  // sorted by id
  // The memtable chosen by the flush: its deletions become `Tombstones`; the sidecar jobs read it too.
  const Memtable* memtable = nullptr;
  // Passed through to the sidecar build.
  std::optional<std::span<const DegreeEntry>> degree_entries;
  std::optional<DenseVectorConfigFields> dense_config;
  std::span<const SecondaryIndexManifestEntry> declarations;
  const FlushSidecarHooks* hooks = nullptr;
  // Null: the record payloads are encoded on the calling thread, the rest on the process-wide pool.
  CpuThreadPool* pool = nullptr;
  // Filled with core_records, index_encoding, index_components, sidecar_jobs and core_finish; null: not
  // measured.
  FlushPhaseTimes* phase_times = nullptr;
};

struct FlushCoreOutput {
  // The sidecar build's records, then the packed components in the order written, the container's own
  // record last.
  std::vector<SegmentComponentRecord> records;
  SegmentSourceDigests digests;  // the final segment data digests
  SidecarOutputs stats;          // the index statistics of the sidecar jobs
};

// Creates the container, writes the core and vector components while the node and edge core index
// components are encoded beside them on the pool (encode_flush_index_components), adds those to the
// container while the edge metadata ones are encoded, adds these, runs the sidecar build and finishes the
// container (renamed to "segment.core" and made durable). Errors: a record error first, then the sidecar
// build's, then an index one. The first error ends the write; what was written stays in the temporary
// directory, unpublished, for the caller to remove.
Result<FlushCoreOutput> flush_write_core_components(const FlushCoreInput& input);

struct FlushVectorOutput {
  std::vector<SegmentComponentRecord> records;  // none when no node has a vector
  std::vector<DensePoint> dense_points;         // borrowed from the snapshot, in node order
};

// The vector writer: `NodeVectorMetadata` with one row per node of `node_refs` (the `NodeRecords` order),
// then the blobs that have values. `source_group_0` is the digest the components depend on. A reference
// without a snapshot node is CorruptRecord "node {} not found for vector source".
Result<FlushVectorOutput> flush_write_vector_components(PackedCoreContainer& container,
                                                        std::span<const RecordRef> node_refs,
                                                        const FlushSnapshot& snapshot,
                                                        const Sha256Digest& source_group_0);

// The segment data digests over the five core records (table order) followed by the vector records.
Result<SegmentSourceDigests> flush_segment_data_id(std::uint64_t segment_id, std::uint64_t node_count,
                                                   std::uint64_t edge_count,
                                                   std::span<const SegmentComponentRecord> core_records,
                                                   std::span<const SegmentComponentRecord> vector_records);

// Moves every record of `from` to the end of `into`.
void append_component_records(std::vector<SegmentComponentRecord>& into, std::vector<SegmentComponentRecord>&& from);

}  // namespace velvaroot
