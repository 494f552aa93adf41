// The secondary-index sidecars of a compaction's output segment, one job per side (nodes, edges).
//
// Each declaration's output sidecar is assembled from the inputs' sidecars when every input has a usable
// one (reuse: each input contributes only the ids whose winning version it holds, so superseded, deleted
// and pruned ids fall away without a record being read), and otherwise rebuilt from the winning records.
// A sidecar that is gone by the time it would be reused (the engine drops, purges and rebuilds sidecars while
// a compaction runs) is rebuilt too, and nobody is blamed for it. A Ready declaration that had to be rebuilt
// because an input's sidecar was incompatible or corrupt is reported with the reason, although the output
// then holds a complete sidecar for it. A Failed declaration
// is always rebuilt and never reported (unless its own sidecar cannot be formed).
#pragma once

#include <span>
#include <string>
#include <vector>

#include "engine/compaction/compaction_merge.hpp"

namespace velvaroot {

struct CompactionSidecarContext {
  FileSystem* fs = nullptr;
  std::string segment_dir;
  std::uint64_t segment_id = 0;
  CompactionSegments segments;
  std::span<const SegmentIndexSidecars* const> segment_sidecars;  // optional, as CompactionWriteInput's
  const SegmentSourceDigests* digests = nullptr;  // the output's source-group digests
  DeclarationFingerprintFn declaration_fingerprint = nullptr;
  const IndexSidecarStatsFns* stats = nullptr;  // null: no statistics
};

struct CompactionSecondaryOutput {
  std::vector<SegmentComponentRecord> records;
  SidecarOutputs stats;
  CompactionSidecarReport report;
};

// The node side: single-property equality sidecars, then range, then the field-list (compound) ones, of
// the node declarations among `equality` and `range` (others are skipped). Errors that end the job: an I/O
// error of a sidecar file, a property that cannot be decoded from a winning record, an input sidecar that
// fails its full check while it is being reused (it is marked corrupt first), a statistics failure.
Result<CompactionSecondaryOutput> compaction_write_node_secondary_sidecars(
    const CompactionSidecarContext& context, std::span<const CompactionNodeEntry> nodes,
    std::span<const SecondaryIndexManifestEntry* const> equality,
    std::span<const SecondaryIndexManifestEntry* const> range);

// The edge side, the same over the edge declarations.
Result<CompactionSecondaryOutput> compaction_write_edge_secondary_sidecars(
    const CompactionSidecarContext& context, std::span<const CompactionEdgeEntry> edges,
    std::span<const SecondaryIndexManifestEntry* const> equality,
    std::span<const SecondaryIndexManifestEntry* const> range);

}  // namespace velvaroot
