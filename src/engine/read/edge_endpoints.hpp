// Edges as readers see them: an edge is there only while neither of its endpoints is deleted or hidden now
// by a prune policy. A compaction drops exactly such edges for good (it keeps an edge only with both
// endpoints), so every read that hands out edges applies this one rule and shows the same edges before and
// after a compaction.
//
// An endpoint that no source knows at all is not judged here: the write path does not require endpoints to
// exist, and the neighbour walks show such edges too.
//
// The filter binds the view's policies to one clock reading, so one read decides all its edges alike; with
// no policy no clock is read. Endpoints are judged by their node metadata only (labels, updated_at,
// weight), read in bounded batches; without a policy only the ids that some source marks deleted are read.
#pragma once

#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/engine_error.hpp"
#include "common/records.hpp"
#include "engine/read/projected_lookups.hpp"
#include "engine/read/read_pruning.hpp"
#include "engine/read/read_view.hpp"

namespace velvaroot {

class SourceList;

// The rule itself, for one node's newest state: deleted, or found and matched by one of `policies`, hides
// the node's edges; an absent node hides nothing.
bool node_state_hides_edges(const NodeMetadataSlot& slot, std::span<const CompiledPrunePolicy> policies) noexcept;

// Node id to "its edges may be shown", kept by a caller for one verification run so that every endpoint is
// read at most once however many batches of edges name it.
using EndpointVisibilityCache = std::unordered_map<NodeId, bool, IdHash>;

// Enters into `cache` every from and to node of the filled entries that it does not hold yet, judged by
// the rule above with `policies` (compiled by the caller, once per run, so one run decides alike). The new
// ids are read in one node metadata lookup, sorted and without repeats; a failed lookup is returned and
// leaves the cache as it was.
Status check_edge_endpoints_visible(EndpointVisibilityCache& cache, const SourceList& sources,
                                    std::span<const std::optional<EdgeMetadata>> entries,
                                    std::span<const CompiledPrunePolicy> policies);

// Both endpoints of `edge` are in `cache` and visible.
bool edge_endpoints_visible(const EndpointVisibilityCache& cache, const EdgeMetadata& edge) noexcept;

class EdgeEndpointFilter {
 public:
  EdgeEndpointFilter(const ReadView& view, SeqNo read_seq);
  EdgeEndpointFilter(const ReadView& view, SeqNo read_seq, PruneClock clock);

  // False when nothing can be hidden: the view has no policy and no source holds a node deletion. Walks
  // that otherwise read no node metadata use it to skip the lookups.
  bool may_hide() const noexcept { return may_hide_; }

  // The nodes among `ids` (any order, repeats allowed) whose edges readers must not see: deleted at the
  // read sequence, or found and matched by a policy. A failed lookup is returned unchanged.
  Result<IdSet> hidden_endpoints(std::span<const NodeId> ids) const;

  // Empties the slots of edges with a hidden endpoint.
  Status apply(std::vector<std::optional<EdgeRecord>>& slots) const;
  // Removes, keeping order, the edges with a hidden endpoint.
  Status apply(std::vector<EdgeRecord>& records) const;

 private:
  template <class Slots, class Edge>
  Status apply_batched(Slots& slots, Edge edge_of) const;
  // Some source marks the node deleted at the read sequence (a superset of the deleted nodes).
  bool marked_deleted(NodeId id) const;

  const ReadView& view_;
  SeqNo read_seq_ = 0;
  std::vector<CompiledPrunePolicy> policies_;
  bool may_hide_ = true;
};

}  // namespace velvaroot
