// Read-time pruning: the view's pruning policies applied to nodes as they are read, so a node that a policy
// matches now is not there for readers whether or not a compaction has dropped it yet.
//
// Policies test nodes only, by their labels, their updated_at (never created_at) and their weight; what a
// read does with the edges of a hidden node is that read's own rule. Deleted and absent nodes are never
// reported hidden: they are simply not there.
//
// Everything here runs on the caller's thread against an immutable view; nothing takes a lock. A compiled
// list binds the policies to one clock reading, so callers that must decide many nodes consistently compile
// once and call prune_policies_match_node per node; the convenience operations read the clock anew on every
// call, and not at all when the view has no policy.
//
// Compaction drops nodes with the same compiled form, compiled here, so that what reads hide and what a
// compaction removes for good are one selection.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/engine_error.hpp"
#include "common/function_ref.hpp"
#include "common/records.hpp"
#include "engine/manifest/catalogue_state.hpp"
#include "engine/read/read_view.hpp"
#include "memtable/memtable_export.hpp"

namespace velvaroot {

// One resolved policy bound to one clock reading. The flags are wide integers so the layout has no padding
// to leave undefined.
struct CompiledPrunePolicy {
  std::uint64_t has_cutoff = 0;
  // now_ms - max_age_ms, wrapping like two's complement; meaningless while has_cutoff is 0.
  std::int64_t cutoff = 0;
  std::uint32_t has_max_weight = 0;
  float max_weight = 0.0f;
  std::uint32_t has_label = 0;
  LabelId label = 0;
  friend bool operator==(const CompiledPrunePolicy&, const CompiledPrunePolicy&) = default;
};

// The wall clock as milliseconds since the Unix epoch (0 before it). Tests pass their own.
using PruneClock = FunctionRef<std::uint64_t()>;

// `policy` bound to the clock reading `now_ms`. None for a policy with neither max_age_ms nor max_weight:
// validation never lets one through, and one read from a damaged manifest must neither hide every node of
// its label nor make a compaction drop them for good, so it matches nothing.
std::optional<CompiledPrunePolicy> compile_prune_policy(const ResolvedPrunePolicy& policy, std::int64_t now_ms);

// One compiled policy per policy that compiles, in the map's (name) order, or in the list's own order (the
// policies a compaction was handed). Cannot fail.
std::vector<CompiledPrunePolicy> compile_prune_policies(const std::map<std::string, ResolvedPrunePolicy>& policies,
                                                        std::int64_t now_ms);
std::vector<CompiledPrunePolicy> compile_prune_policy_list(std::span<const ResolvedPrunePolicy> policies,
                                                           std::int64_t now_ms);

// True when some policy holds all three: its label is among `labels` (or it names none), updated_at is
// strictly before its cutoff (or it has none), and weight is not greater than its max_weight (or it has
// none; a NaN weight is not greater). False for an empty list.
bool prune_policies_match_node(std::span<const CompiledPrunePolicy> policies, const NodeLabelSet& labels,
                               std::int64_t updated_at, float weight) noexcept;

// The ids among `ids` whose newest state at `read_seq` is found and matched now. Reads node metadata only,
// never full records. An empty list or a view without policies returns an empty set without reading the
// clock or any source. A failed lookup is returned unchanged.
Result<IdSet> prune_hidden_node_ids(const ReadView& view, SeqNo read_seq, std::span<const NodeId> ids);
Result<IdSet> prune_hidden_node_ids(const ReadView& view, SeqNo read_seq, std::span<const NodeId> ids,
                                    PruneClock clock);

// True when `node` is matched now; false without a clock reading when the view has no policy.
bool node_hidden_by_prune_policy(const ReadView& view, const NodeRecord& node);
bool node_hidden_by_prune_policy(const ReadView& view, const NodeRecord& node, PruneClock clock);

// One slot per requested id, in request order: the node's newest record at `read_seq`, or none when it is
// deleted, unknown or hidden now. A failed lookup is returned unchanged.
Result<std::vector<std::optional<NodeRecord>>> get_visible_nodes(const ReadView& view, SeqNo read_seq,
                                                                 std::span<const NodeId> ids);
Result<std::vector<std::optional<NodeRecord>>> get_visible_nodes(const ReadView& view, SeqNo read_seq,
                                                                 std::span<const NodeId> ids, PruneClock clock);

}  // namespace velvaroot
