// The secondary-index sidecars a flush writes into the new segment, plugged into the flush's sidecar build
// through FlushSidecarHooks: the node-side job writes the node declarations' sidecars, the edge-side job the
// edge declarations', each from the frozen memtable's entries.
//
// Every declaration handed in gets its sidecar under its base name (created generation 1), whatever its
// state; only Ready declarations contribute planner statistics. A declaration whose sidecar cannot be
// formed (an equality group of more than 4,294,967,295 ids, a compound key that does not decode) gets no
// file: the segment simply does not list it, and reads cover the segment without the index until the
// background builder settles the declaration. Any other error (I/O, a statistics failure) ends the job and
// so the flush.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/engine_error.hpp"
#include "common/index_declaration.hpp"
#include "index/compound_sidecar_format.hpp"
#include "index/property_sidecar_format.hpp"
#include "segment/flush_sidecars.hpp"

namespace velvaroot {

// The statistics layer's computations, given to the index layer from above. Each is called for Ready
// declarations only; an unset one contributes no statistics. The returned record travels unopened.
struct IndexSidecarStatsFns {
  std::function<Result<std::any>(const SecondaryIndexManifestEntry&, const EqualityGroups&)> equality;
  std::function<Result<std::any>(const SecondaryIndexManifestEntry&, std::span<const RangeEntryKey>)> range;
  std::function<Result<std::any>(const SecondaryIndexManifestEntry&, std::span<const CompoundSidecarEntry>)> compound;
};

// A declaration whose sidecar was not written, with the reason (the flush discards these).
struct SidecarWriteFailure {
  std::uint64_t index_id = 0;
  std::string reason;
};

struct IndexSidecarJobResult {
  SecondarySidecarResult written;
  std::vector<SidecarWriteFailure> failures;
};

// One side's single-property and compound sidecars (node side: NodeProperty and NodeFieldIndex targets
// of the lists; edge side: EdgeProperty and EdgeFieldIndex). Declarations of the other side are skipped.
Result<IndexSidecarJobResult> flush_write_secondary_index_sidecars(
    const FlushSidecarContext& context, IndexTargetSide side,
    std::span<const SecondaryIndexManifestEntry* const> equality,
    std::span<const SecondaryIndexManifestEntry* const> range, DeclarationFingerprintFn declaration_fingerprint,
    const IndexSidecarStatsFns& stats);

// The compound sidecars of the field-list declarations of `declarations` (others are skipped), from the
// flush's compound key snapshot; appends their records to `records` and returns the statistics of the Ready
// ones.
Result<std::vector<IndexPlannerStatsEntry>> flush_write_compound_sidecars(
    const FlushSidecarContext& context, std::span<const SecondaryIndexManifestEntry* const> declarations,
    DeclarationFingerprintFn declaration_fingerprint, const IndexSidecarStatsFns& stats,
    std::vector<SegmentComponentRecord>& records, std::vector<SidecarWriteFailure>& failures);

// Sets node_secondary, edge_secondary and declaration_fingerprint of `hooks`; the other hooks are left as
// they are. `stats` is copied into the hooks.
void install_index_sidecar_hooks(FlushSidecarHooks& hooks, DeclarationFingerprintFn declaration_fingerprint,
                                 IndexSidecarStatsFns stats = {});

}  // namespace velvaroot
